// Replies, the JSON builder and the password read shared by every handler.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "admin.h"

namespace admin {

// A missing option gives null. A flag given without a value gives "". The pointer stays valid only
// while that entry is neither changed nor removed.
const char* Args::get(const char* name) const {
  auto it = values.find(name);
  return it == values.end() ? nullptr : it->second.c_str();
}

// Blanks every stored value, including secrets read from stdin, before the map releases it.
Args::~Args() {
  for (auto& [name, value] : values) std::fill(value.begin(), value.end(), '\0');
}

int64_t Args::num(const char* name, int64_t fallback) const {
  const char* v = get(name);
  // The parser has checked the digits and the range already.
  return v ? std::strtoll(v, nullptr, 10) : fallback;
}

Reply refused(std::string message) { return {kRefused, std::move(message)}; }
Reply usage(std::string message) { return {kUsage, std::move(message)}; }
Reply ok() { return Json().boolean("ok", true).reply(); }

// Takes ownership of a malloc'd text: it is copied into the reply, then freed. A null text becomes
// a refusal carrying why.
Reply listing(char* text, const char* why) {
  if (!text) return refused(why);
  Reply r{kDone, text};
  std::free(text);
  return r;
}

// A non-empty core message wins. Otherwise the first pair whose code equals rc gives the text;
// with no match, rc -3 becomes "failed with result -3".
Reply failed(int rc, const char* core_msg,
             std::initializer_list<std::pair<int, const char*>> meanings) {
  if (core_msg && *core_msg) return refused(core_msg);
  for (const auto& [code, meaning] : meanings) {
    if (code == rc) return refused(meaning);
  }
  return refused("failed with result " + std::to_string(rc));
}

// ok_ starts false if the document or root failed to allocate. Every builder then short-circuits
// on ok_, so after the first failure later calls do nothing and reply() refuses.
Json::Json() : doc_(yyjson_mut_doc_new(nullptr)), root_(doc_ ? yyjson_mut_obj(doc_) : nullptr) {
  if (root_) yyjson_mut_doc_set_root(doc_, root_);
  ok_ = root_ != nullptr;
}

Json::~Json() { yyjson_mut_doc_free(doc_); }

Json& Json::str(const char* key, const char* value) {
  ok_ = ok_ && yyjson_mut_obj_add_strcpy(doc_, root_, key, value ? value : "");
  return *this;
}

Json& Json::boolean(const char* key, bool value) {
  ok_ = ok_ && yyjson_mut_obj_add_bool(doc_, root_, key, value);
  return *this;
}

Json& Json::integer(const char* key, int64_t value) {
  ok_ = ok_ && yyjson_mut_obj_add_sint(doc_, root_, key, value);
  return *this;
}

// Reads count entries, each a fixed 256-byte array. One failed add drops the whole array and
// clears ok_.
Json& Json::strings(const char* key, const char (*values)[256], int count) {
  yyjson_mut_val* arr = ok_ ? yyjson_mut_arr(doc_) : nullptr;
  for (int i = 0; arr && i < count; ++i) {
    if (!yyjson_mut_arr_add_strcpy(doc_, arr, values[i])) arr = nullptr;
  }
  ok_ = arr && yyjson_mut_obj_add_val(doc_, root_, key, arr);
  return *this;
}

// The parsed text is deep-copied into this document before it is freed. A null or unparsable json
// clears ok_.
Json& Json::raw(const char* key, const char* json) {
  yyjson_doc* parsed = ok_ && json ? yyjson_read(json, std::strlen(json), 0) : nullptr;
  yyjson_mut_val* copy = parsed ? yyjson_val_mut_copy(doc_, yyjson_doc_get_root(parsed)) : nullptr;
  yyjson_doc_free(parsed);
  ok_ = copy && yyjson_mut_obj_add_val(doc_, root_, key, copy);
  return *this;
}

// The written text is copied into the reply; the unique_ptr frees the yyjson buffer on both paths.
Reply Json::reply() {
  std::unique_ptr<char, decltype(&std::free)> text(
      ok_ ? yyjson_mut_write(doc_, 0, nullptr) : nullptr, &std::free);
  if (!text) return refused("could not build the result");
  return {kDone, text.get()};
}

namespace {

// The terminal's settings while echo is off, for the signal handler: an
// interrupted prompt must not leave the operator's terminal silent.
termios g_saved_tty;

// Restores the saved settings, then re-raises with the default action, so the process still ends
// as that signal would end it.
void restore_and_reraise(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Echo stays off only while the line is read; the old settings come back on
// every path out.
class EchoOff {
 public:
  // If tcgetattr fails, on_ stays false and no handlers are installed. TCSAFLUSH discards input
  // typed before the prompt appeared.
  EchoOff() : on_(tcgetattr(STDIN_FILENO, &old_) == 0) {
    if (!on_) return;
    g_saved_tty = old_;
    for (int sig : kStopSignals) std::signal(sig, restore_and_reraise);
    termios quiet = old_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    on_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  // Resets the four signals to the default action, not to whatever they were before.
  ~EchoOff() {
    if (on_) tcsetattr(STDIN_FILENO, TCSANOW, &old_);
    for (int sig : kStopSignals) std::signal(sig, SIG_DFL);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios old_{};
  bool on_;
};

constexpr size_t kMaxPasswordRead = 1024;

}  // namespace

// Reads one line, up to a newline or EOF, keeping at most max bytes and consuming the rest. The
// prompt and the closing newline go to stderr only on a terminal.
bool read_secret(const char* prompt, size_t max, std::string& out) {
  out.clear();
  bool tty = isatty(STDIN_FILENO) == 1;
  std::unique_ptr<EchoOff> quiet;
  if (tty) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    quiet = std::make_unique<EchoOff>();
  }
  int c;
  bool any = false;
  while ((c = std::getchar()) != EOF && c != '\n') {
    // Past max the text is one the core refuses either way.
    if (out.size() < max) out.push_back(static_cast<char>(c));
    any = true;
  }
  // A bare newline counts as an answer with empty text. Only EOF before any byte returns false.
  any = any || c == '\n';
  if (tty) std::fputc('\n', stderr);
  return any;
}

bool read_password(std::string& out) { return read_secret("Password: ", kMaxPasswordRead, out); }

}  // namespace admin
