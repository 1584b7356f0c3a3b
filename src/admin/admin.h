// The admin program's pieces shared by its files: the command table, the parsed
// options a handler sees, and the reply it hands back for printing.
#pragma once
#include <yyjson.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

namespace admin {

enum Status { kDone = 0, kRefused = 1, kUsage = 2 };

// A handler's answer: on kDone the JSON text for stdout, otherwise the message
// for the one stderr line.
struct Reply {
  Status status = kDone;
  std::string text;
};

// The options of one call, checked against the command's option list before the
// handler runs: required ones are there, numbers are numbers.
struct Args {
  Args() = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  ~Args();  // wipes every value: some were secrets read from stdin
  std::map<std::string, std::string> values;
  const char* get(const char* name) const;  // null when not given
  bool has(const char* name) const { return values.count(name) != 0; }
  int64_t num(const char* name, int64_t fallback) const;
};

using Handler = Reply (*)(const Args&);

// A value that would give away a credential to whoever can read the process's
// command line (a token, code, verifier or session id). It is never taken as an
// argument: its option, given with a value, is a usage error. The command reads it
// from standard input instead, one line each in the order of the command's list
// (prompted for without echo on a terminal), and hands it to the handler under the
// option's name. A required one is always read; an optional one only when its
// option is given, as a switch without value.
struct Secret {
  const char* option;  // null: no secret
  const char* what;    // "refresh token", for prompts and messages
  bool required;
};
constexpr size_t kMaxSecrets = 2;

// Options: space-separated names, each taking a value unless marked. Marks after
// the name: '!' required, '?' a flag without value, '#' a count (0 to 2^31-1),
// '@' a time in seconds (0 to 2^63-1).
struct Command {
  const char* area;
  const char* verb;
  const char* options;
  const char* help;
  Handler run;
  Secret secrets[kMaxSecrets] = {};
};

// The verbs of "store" (store_commands.cpp).
Reply store_init(const Args& a);
Reply store_copy(const Args& a);

extern const Command kCommands[];
extern const size_t kCommandCount;

// Refuses every verb of an area whose store exists but cannot be read (users,
// clients), before it runs: nothing is listed as empty or created over it. A
// reply of kDone (empty) lets the verb run.
Reply unreadable_store(const char* area);

Reply refused(std::string message);
Reply usage(std::string message);
Reply ok();
// Takes a listing text of the core (freed here); null is refused with why.
Reply listing(char* text, const char* why = "out of memory");
// The core's message when it gave one, else the meaning of rc from the table.
Reply failed(int rc, const char* core_msg,
             std::initializer_list<std::pair<int, const char*>> meanings);

// Builds one compact JSON object; texts are copied.
class Json {
 public:
  Json();
  ~Json();
  Json(const Json&) = delete;
  Json& operator=(const Json&) = delete;
  Json& str(const char* key, const char* value);
  Json& boolean(const char* key, bool value);
  Json& integer(const char* key, int64_t value);
  Json& strings(const char* key, const char (*values)[256], int count);
  // Embeds a JSON text (a listing of the core); a text that does not parse, or
  // null, makes the whole reply a refusal.
  Json& raw(const char* key, const char* json);
  Reply reply();

 private:
  yyjson_mut_doc* doc_;
  yyjson_mut_val* root_;
  bool ok_ = true;
};

// One line of stdin without its line feed, at most max bytes of it kept; prompted
// for on stderr with echo off when stdin is a terminal. False when nothing could
// be read.
bool read_secret(const char* prompt, size_t max, std::string& out);
// The password: read_secret with the prompt "Password: ".
bool read_password(std::string& out);

}  // namespace admin
