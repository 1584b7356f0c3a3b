// identity-admin: the operator's command line over the identity core. One table of
// subcommands (commands.cpp), one option parser, one way to print: a JSON document
// on stdout, or one "identity-admin: <message>" line on stderr. Exit 0 done,
// 1 refused, 2 usage error.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "admin.h"
#include "identity_common.h"
#include "platform.h"

namespace {

using admin::Command;
using admin::kCommandCount;
using admin::kCommands;

constexpr char kProgram[] = "identity-admin";
constexpr char kUsageHead[] = "usage: identity-admin [--data-dir DIR] ";
// Longer than any token, code or identifier the core makes or accepts.
constexpr size_t kMaxSecretRead = 16384;

struct OptSpec {
  std::string name;
  bool required = false;
  bool flag = false;
  char number = 0;  // '#' count, '@' time, 0 text
};

std::vector<OptSpec> option_specs(const Command& c) {
  std::vector<OptSpec> specs;
  const char* p = c.options;
  while (*p) {
    while (*p == ' ') ++p;
    OptSpec o;
    while (*p && *p != ' ') {
      char ch = *p++;
      if (ch == '!')
        o.required = true;
      else if (ch == '?')
        o.flag = true;
      else if (ch == '#' || ch == '@')
        o.number = ch;
      else
        o.name.push_back(ch);
    }
    if (!o.name.empty()) specs.push_back(o);
  }
  return specs;
}

// The command's secrets that are in use.
std::vector<const admin::Secret*> secrets_of(const Command& c) {
  std::vector<const admin::Secret*> out;
  for (const admin::Secret& s : c.secrets) {
    if (s.option) out.push_back(&s);
  }
  return out;
}

const admin::Secret* secret_named(const Command& c, const std::string& name) {
  for (const admin::Secret* s : secrets_of(c)) {
    if (name == s->option) return s;
  }
  return nullptr;
}

std::string synopsis(const Command& c) {
  std::string s = std::string(c.area) + " " + c.verb;
  std::vector<OptSpec> specs = option_specs(c);
  for (const admin::Secret* secret : secrets_of(c)) {
    if (!secret->required) specs.push_back(OptSpec{secret->option, false, true});
  }
  for (const OptSpec& o : specs) {
    std::string one = "--" + o.name;
    if (o.number == '#')
      one += " N";
    else if (o.number == '@')
      one += " TIME";
    else if (!o.flag) {
      std::string meta = o.name;
      for (char& ch : meta) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(ch));
      one += " " + meta;
    }
    s += o.required ? " " + one : " [" + one + "]";
  }
  return s;
}

// What the command reads from stdin, in order: "the refresh token", "the
// authorization code, then the PKCE verifier (with --verifier)"; "" for nothing.
std::string stdin_line(const Command& c) {
  std::string line;
  for (const admin::Secret* secret : secrets_of(c)) {
    line += (line.empty() ? "the " : ", then the ") + std::string(secret->what);
    if (!secret->required) line += std::string(" (with --") + secret->option + ")";
  }
  return line;
}

// The synopsis after lead, then the help and the stdin line, each after indent.
void print_command(const Command& c, const char* lead, const char* indent) {
  std::printf("%s%s\n%s%s\n", lead, synopsis(c).c_str(), indent, c.help);
  std::string in = stdin_line(c);
  if (!in.empty()) std::printf("%sstdin: %s\n", indent, in.c_str());
}

// Lists the commands of area (null: all of them) on stdout.
int print_help(const char* head, const char* area) {
  std::printf("%s%s\n", kUsageHead, head);
  std::printf(
      "Passwords are read from the first line of standard input, never from the command line.\n");
  std::printf(
      "So are tokens, codes, verifiers and session ids, one a line in the order of the command's\n"
      "\"stdin:\" line; on a terminal each is prompted for without echo.\n");
  std::printf("Results are JSON on stdout; exit 0 done, 1 refused, 2 usage error.\n\n");
  for (size_t i = 0; i < kCommandCount; ++i) {
    const Command& c = kCommands[i];
    if (area && std::strcmp(area, c.area) != 0) continue;
    print_command(c, "  ", "      ");
  }
  return 0;
}

int print_command_help(const Command& c) {
  print_command(c, kUsageHead, "  ");
  return 0;
}

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return status;
}

bool is_help(const std::string& s) { return s == "--help" || s == "-h"; }

// Digits only, within the range its mark allows.
bool parse_number(const std::string& text, char mark) {
  if (text.empty() || text.size() > 19) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != 0) return false;
  return mark == '@' || v <= 2147483647LL;
}

// Whether word is one of the command's options (a secret's also in the form
// --name=...), as opposed to a value.
bool names_option(const Command& c, const std::vector<OptSpec>& specs, const std::string& word) {
  if (word.rfind("--", 0) != 0) return false;
  const std::string name = word.substr(2);
  for (const OptSpec& o : specs) {
    if (o.name == name) return true;
  }
  return secret_named(c, name.substr(0, name.find('='))) != nullptr;
}

// Reads the command's secrets from stdin into args, in order: every required one,
// and each optional one whose switch was given.
admin::Reply read_secrets(const Command& c, admin::Args& args) {
  for (const admin::Secret* secret : secrets_of(c)) {
    if (!secret->required && !args.has(secret->option)) continue;
    std::string prompt = secret->what;
    prompt[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(prompt[0])));
    prompt += ": ";
    std::string& value = args.values[secret->option];
    if (!admin::read_secret(prompt.c_str(), kMaxSecretRead, value))
      return admin::refused(std::string("no ") + secret->what + " on standard input");
  }
  return {};
}

// Fills args from the words after the verb, or returns the usage error.
admin::Reply parse_options(const Command& c, const std::vector<std::string>& words, size_t i,
                           admin::Args& args) {
  const std::string where = std::string(" for ") + c.area + " " + c.verb;
  std::vector<OptSpec> specs = option_specs(c);
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.rfind("--", 0) != 0) return admin::usage("unexpected argument " + w);
    std::string name = w.substr(2);
    // The word may carry the secret itself (--token=...): it is never echoed.
    const size_t eq = name.find('=');
    if (const admin::Secret* secret = secret_named(c, name.substr(0, eq))) {
      const std::string how = std::string("give the ") + secret->what + " on standard input";
      const std::string option = std::string("--") + secret->option;
      if (secret->required || eq != std::string::npos)
        return admin::usage(option + " is not taken on the command line: " + how);
      if (args.has(secret->option)) return admin::usage("option " + w + " given twice");
      args.values[secret->option] = "";
      if (i + 1 < words.size() && !names_option(c, specs, words[i + 1]))
        return admin::usage(w + " takes no value: " + how);
      continue;
    }
    const OptSpec* spec = nullptr;
    for (const OptSpec& o : specs) {
      if (o.name == name) spec = &o;
    }
    if (!spec) return admin::usage("unknown option " + w + where);
    if (args.has(name.c_str())) return admin::usage("option " + w + " given twice");
    if (spec->flag) {
      args.values[name] = "";
      continue;
    }
    if (i + 1 >= words.size()) return admin::usage("missing value for " + w);
    const std::string& value = words[++i];
    if (spec->number && !parse_number(value, spec->number))
      return admin::usage("bad number for " + w + ": " + value);
    args.values[name] = value;
  }
  for (const OptSpec& o : specs) {
    if (o.required && !args.has(o.name.c_str()))
      return admin::usage("missing required option --" + o.name + where);
  }
  return {};
}

int print_reply(const admin::Reply& r) {
  if (r.status != admin::kDone) return fail(r.status, r.text);
  std::fwrite(r.text.data(), 1, r.text.size(), stdout);
  std::fputc('\n', stdout);
  // The change may be done, but an answer that was lost must not look delivered.
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    return fail(admin::kRefused, "cannot write the result");
  return admin::kDone;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  size_t i = 0;
  while (i < words.size() && words[i].rfind("-", 0) == 0) {
    if (is_help(words[i])) return print_help("<area> <verb> [--option value ...]", nullptr);
    if (words[i] != "--data-dir") return fail(admin::kUsage, "unknown option " + words[i]);
    if (i + 1 >= words.size() || words[i + 1].empty())
      return fail(admin::kUsage, "missing value for --data-dir");
    setenv("IDENTITY_DATA_DIR", words[i + 1].c_str(), 1);
    i += 2;
  }
  if (i >= words.size()) return fail(admin::kUsage, "missing area (see --help)");
  const std::string area = words[i++];
  bool known_area = false;
  for (size_t k = 0; k < kCommandCount; ++k) known_area = known_area || area == kCommands[k].area;
  if (!known_area) return fail(admin::kUsage, "unknown area " + area);
  if (i >= words.size()) return fail(admin::kUsage, "missing verb for " + area);
  if (is_help(words[i]))
    return print_help((area + " <verb> [--option value ...]").c_str(), area.c_str());
  const std::string verb = words[i++];
  const Command* cmd = nullptr;
  for (size_t k = 0; k < kCommandCount; ++k) {
    if (area == kCommands[k].area && verb == kCommands[k].verb) cmd = &kCommands[k];
  }
  if (!cmd) return fail(admin::kUsage, "unknown verb " + verb + " for " + area);
  for (size_t k = i; k < words.size(); ++k) {
    if (is_help(words[k])) return print_command_help(*cmd);
  }
  admin::Args args;
  admin::Reply bad = parse_options(*cmd, words, i, args);
  if (bad.status == admin::kDone) bad = read_secrets(*cmd, args);
  if (bad.status != admin::kDone) return print_reply(bad);
  // An operator runs this as root against a data directory that the web server's
  // user owns: act as that user, so that every file written stays readable by the
  // CGI programs and none of them is left owned by root.
  // The sealing key lives beside the configuration, not in the data directory: it
  // is made by the caller, who gives it the owner of config.json.
  id_config cfg;
  id_get_config(&cfg);
  if (std::strcmp(cmd->area, "mfa") != 0 && zeb_become_owner_of(cfg.data_dir) != 0)
    return fail(admin::kRefused, std::string("cannot act as the owner of the data directory ") +
                                     cfg.data_dir + ": " + std::strerror(errno));
  admin::Reply unreadable = admin::unreadable_store(cmd->area);
  if (unreadable.status != admin::kDone) return print_reply(unreadable);
  return print_reply(cmd->run(args));
}
