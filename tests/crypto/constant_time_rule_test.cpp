// A source rule: a secret, tag, hash, token, form token, verifier or digest is
// compared with zeb_ct_equal, whose time does not tell how much of it matched.
// The test reads every source file under src/ and finds each comparison (memcmp,
// strcmp, strncmp, the case-blind compares, zeb::same, std::equal, == and !=)
// that names such a value; each must be on the reviewed list below, which says
// why it may take the short way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A reviewed comparison: the file (relative to src/) and a piece of its text.
struct Reviewed {
  const char* file;
  const char* text;
  const char* why;
};

const Reviewed kReviewed[] = {
    {"identity/consent.cpp", "t != token", "a scope token, no secret"},
    {"identity/user.cpp", "same(found, token)", "a scope token, no secret"},
    {"oauth/oauth.cpp", "same(c.token_use, \"access\")", "the kind of a verified token"},
    {"end_session/end_session.cpp", "same(claims.token_use, \"id\")", "the kind of a verified token"},
    {"web/authorization.cpp", "same(hint.token_use, \"id\")", "the kind of a verified token"},
};

// The source text with comments and the contents of string and character
// literals blanked (their quotes kept), so that neither is read as code; line
// breaks stay where they were.
std::string code_only(const std::string& s, std::string* with_strings) {
  std::string out = s, keep = s;
  enum { Code, Line, Block, Str, Chr } st = Code;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i], n = i + 1 < s.size() ? s[i + 1] : '\0';
    switch (st) {
      case Code:
        if (c == '/' && n == '/') st = Line, out[i] = keep[i] = ' ';
        else if (c == '/' && n == '*') st = Block, out[i] = keep[i] = ' ';
        else if (c == '"') st = Str;
        else if (c == '\'') st = Chr;
        break;
      case Line:
        if (c == '\n') st = Code;
        else out[i] = keep[i] = ' ';
        break;
      case Block:
        if (c == '*' && n == '/') st = Code, out[i + 1] = keep[i + 1] = ' ';
        if (c != '\n') out[i] = keep[i] = ' ';
        if (st == Code) ++i;
        break;
      case Str:
      case Chr:
        if (c == '\\') {
          out[i] = ' ';
          if (i + 1 < s.size()) out[++i] = ' ';
        } else if (c == (st == Str ? '"' : '\'')) {
          st = Code;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
    }
  }
  *with_strings = keep;
  return out;
}

// Names that stand for a secret or for something checked like one.
const std::regex kSecretName(R"(\w*(secret|tag|hash|token|csrf|verifier|digest|mac|seal|signature)\w*)",
                             std::regex::icase);
// A comparison call; its arguments run to the matching parenthesis.
const std::regex kCompareCall(R"(\b(memcmp|strcmp|strncmp|strcasecmp|zeb_ascii_casecmp|zeb_ascii_casecmp_n|same|equal)\s*\()");
// An equality test of two values; pointer tests against null and tests of lengths,
// counts and results are left out below.
const std::regex kEquality(
    R"re(([\w.\->\[\]]+(?:\(\))?)\s*(==|!=)\s*('[^']*'|"[^"]*"|[\w.\->\[\]]+(?:\(\))?))re");

struct Finding {
  std::string file;
  int line;
  std::string text;
};

// Lengths, counts, results and null pointers, which say nothing about contents.
bool harmless_operand(const std::string& v) {
  static const std::regex plain(
      R"(^(nullptr|NULL|\w*npos|true|false|'[^']*'|-?\d+\w*|n|rc|\w*(len|size|count|result|kind)\w*(\(\))?|[\w.\->\[\]]*\.(size|length|empty)\(\)|\w+\.end\(\)|end\(\))$)",
      std::regex::icase);
  return std::regex_match(v, plain);
}

std::vector<Finding> scan() {
  std::vector<Finding> found;
  const fs::path root = fs::path(ZEB_SOURCE_DIR) / "src";
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    std::ifstream in(entry.path());
    std::stringstream buf;
    buf << in.rdbuf();
    std::string text;
    const std::string code = code_only(buf.str(), &text);
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    auto add = [&](size_t at, size_t len) {
      int line = 1 + static_cast<int>(std::count(code.begin(), code.begin() + static_cast<long>(at), '\n'));
      std::string shown = text.substr(at, len);
      std::replace(shown.begin(), shown.end(), '\n', ' ');
      found.push_back({rel, line, shown});
    };
    for (auto it = std::sregex_iterator(code.begin(), code.end(), kCompareCall); it != std::sregex_iterator(); ++it) {
      size_t open = static_cast<size_t>(it->position() + it->length()) - 1;
      int depth = 0;
      size_t close = open;
      for (; close < code.size(); ++close) {
        if (code[close] == '(') ++depth;
        if (code[close] == ')' && --depth == 0) break;
      }
      std::string args = code.substr(open, close - open + 1);
      // The definition of a compare itself, and zeb_ct_equal, are not uses.
      std::string name = (*it)[1];
      size_t at = static_cast<size_t>(it->position());
      if (name == "equal" && (at < 5 || code.compare(at - 5, 5, "std::") != 0)) continue;
      if (std::regex_search(args, kSecretName)) add(at, close + 1 - at);
    }
    for (auto it = std::sregex_iterator(code.begin(), code.end(), kEquality); it != std::sregex_iterator(); ++it) {
      std::string lhs = (*it)[1], rhs = (*it)[3];
      if (harmless_operand(lhs) || harmless_operand(rhs)) continue;
      if (std::regex_search(lhs, kSecretName) || std::regex_search(rhs, kSecretName))
        add(static_cast<size_t>(it->position()), static_cast<size_t>(it->length()));
    }
  }
  return found;
}

bool reviewed(const Finding& f) {
  for (const Reviewed& r : kReviewed)
    if (f.file == r.file && f.text.find(r.text) != std::string::npos) return true;
  return false;
}

TEST(ConstantTimeRule, SecretsAreComparedOnlyByZebCtEqual) {
  std::vector<Finding> found = scan();
  for (const Finding& f : found) {
    EXPECT_TRUE(reviewed(f)) << "src/" << f.file << ":" << f.line << ": " << f.text
                             << "\n  compare secrets, tags, hashes and tokens with zeb_ct_equal, or add the "
                                "comparison to kReviewed with the reason it may take the short way";
  }
}

// The rule sees what it is meant to see: each way of comparing a secret that it
// must refuse, in a source of its own making.
TEST(ConstantTimeRule, TheScannerFindsEachFormOfComparison) {
  const std::string samples[] = {
      "if (std::memcmp(mac, expected, 32) == 0) ok();",
      "return strcmp(stored_secret, presented) == 0;",
      "bool b = zeb::same(json_str(e, \"token\"), token);",
      "if (csrf_cookie == posted) ok();",
      "if (digest != want) fail();",
      "if (std::equal(tag, tag + 16, other)) ok();",
  };
  for (const std::string& s : samples) {
    SCOPED_TRACE(s);
    std::string text;
    std::string code = code_only(s, &text);
    bool call = false;
    for (auto it = std::sregex_iterator(code.begin(), code.end(), kCompareCall); it != std::sregex_iterator(); ++it)
      call |= std::regex_search(code.substr(static_cast<size_t>(it->position())), kSecretName);
    bool eq = false;
    for (auto it = std::sregex_iterator(code.begin(), code.end(), kEquality); it != std::sregex_iterator(); ++it) {
      std::string lhs = (*it)[1], rhs = (*it)[3];
      eq |= !harmless_operand(lhs) && !harmless_operand(rhs) &&
            (std::regex_search(lhs, kSecretName) || std::regex_search(rhs, kSecretName));
    }
    EXPECT_TRUE(call || eq);
  }
  // Comments and texts are no code.
  std::string text;
  std::string code = code_only("// strcmp(secret, x)\nf(\"memcmp(token, a)\");", &text);
  EXPECT_FALSE(std::regex_search(code, kCompareCall));
}

}  // namespace
