/*
 * Tests the CGI parameter lookups id_param, id_param_count and id_param_copy, and the
 * client-address lookup id_client_ip. Any case that reads a request body runs in a child process
 * through run_in_child. The child gets the body on stdin and the environment from set_environment,
 * then writes a report that is compared with an expected string. Most cases are table rows:
 * RequestCase rows for the suite, built by hand or through the post and json_post helpers. Cases
 * that read only the query string, and the client-address cases, set variables with ScopedEnv in
 * the test process itself.
 */
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "identity_common.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

// The body is read once per process, so every request runs in its own child, as
// it would under a web server.
struct RequestCase {
  // Names the generated test, through the suite's name generator, so each label must be unique and
  // a valid test-name identifier.
  const char* label;
  std::vector<std::string> env;
  std::string body;  // on stdin
  std::vector<const char*> names;
  std::string want;  // the values joined with "|", then "|" and the unread stdin
};

// The length is the body's exact byte count, so "a=1" gives CONTENT_LENGTH=3.
std::string form_post(const std::string& body) { return "CONTENT_LENGTH=" + std::to_string(body.size()); }

RequestCase post(const char* label, const std::string& body, std::vector<const char*> names, std::string want,
                 std::vector<std::string> env = {}) {
  // The caller's extra variables come first and the method and length are appended after them. For
  // example, post with env {"QUERY_STRING=a=&b=2"} ends with three variables.
  env.push_back("REQUEST_METHOD=POST");
  env.push_back(form_post(body));
  return {label, env, body, std::move(names), std::move(want)};
}

RequestCase json_post(const char* label, const std::string& body, std::vector<const char*> names,
                      std::string want) {
  // Adds only the JSON content type; post still supplies the method and the length.
  return post(label, body, std::move(names), std::move(want), {"CONTENT_TYPE=application/json"});
}

// Lets gtest print a failing parameter as its label rather than as raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.label; }

class Request : public testing::TestWithParam<RequestCase> {};

TEST_P(Request, LooksUpQueryThenBody) {
  const RequestCase& c = GetParam();
  ProgramResult r = run_in_child(
      [&] {
        set_environment(c.env);
        std::string report;
        // Each name adds its value and then "|". The cases expect an absent name to give an empty
        // string, so it adds just "|".
        for (const char* name : c.names) report += std::string(id_param(name)) + "|";
        char rest[4096];
        ssize_t n;
        while ((n = ::read(0, rest, sizeof rest)) > 0) report.append(rest, static_cast<size_t>(n));
        std::fwrite(report.data(), 1, report.size(), stdout);
        return 0;
      },
      c.body);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, c.want);
}

// Longer than any buffer a value was ever cut to (4095 bytes).
const std::string kLong(9000, 'y');

INSTANTIATE_TEST_SUITE_P(
    Param, Request,
    testing::ValuesIn(std::vector<RequestCase>{
        {"GetLeavesBodyUnread", {"REQUEST_METHOD=GET", "CONTENT_LENGTH=3"}, "a=1", {"a"}, "|a=1"},
        {"NoMethodLeavesBodyUnread", {"CONTENT_LENGTH=3"}, "a=1", {"a"}, "|a=1"},
        {"PutLeavesBodyUnread", {"REQUEST_METHOD=PUT", "CONTENT_LENGTH=3"}, "a=1", {"a"}, "|a=1"},
        {"QueryFirst", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=3", "QUERY_STRING=a=q"}, "a=1", {"a"}, "q|a=1"},
        post("EmptyQueryValueUsesBody", "a=1", {"a"}, "1|", {"QUERY_STRING=a=&b=2"}),
        post("BodyReadOnce", "a=1&b=x%20y&a=3", {"a", "b", "a", "c"}, "1|x y|1||"),
        post("AnyMethodStartingWithPO", "a=1", {"a"}, "1|", {"REQUEST_METHOD=POX"}),
        post("FormBodyValueWhole", "v=" + kLong, {"v"}, kLong + "|"),
        post("QueryValueWhole", "v=b", {"v"}, kLong + "|v=b", {"QUERY_STRING=v=" + kLong}),
        post("FormKeysNotDecoded", "a%62=1&ab=2", {"ab"}, "2|"),
        post("EmptyName", "=1", {"", nullptr}, "||=1"),
        json_post("JsonString", R"({"state":"x","n":5})", {"state", "n"}, "x||"),
        json_post("JsonFirstMemberCounts", R"({"s":"first","s":"second"})", {"s"}, "first|"),
        json_post("JsonFirstMemberNotAString", R"({"s":5,"s":"second"})", {"s"}, "|"),
        json_post("JsonNonStringFallsToForm", R"({"n":5,"x":"&n=7"})", {"n"}, "7\"}|"),
        json_post("JsonObjectMemberFallsToForm", R"({"s":{"a":"b"}})", {"s"}, "|"),
        json_post("JsonEscapes", R"({"s":"a\u00e9\"b\/"})", {"s"}, "a\xc3\xa9\"b/|"),
        json_post("JsonStringWhole", "{\"s\":\"" + kLong + "\"}", {"s"}, kLong + "|"),
        json_post("JsonRootArray", R"(["s","x"])", {"s"}, "|"),
        json_post("FormBodyUnderJsonType", "state=abc&x=1", {"state", "x"}, "abc|1|"),
        post("JsonWithCharset", R"({"s":"x"})", {"s"}, "x|", {"CONTENT_TYPE=application/json; charset=utf-8"}),
        post("JsonTypeIsCaseSensitive", R"({"s":"x"})", {"s"}, "|", {"CONTENT_TYPE=Application/JSON"}),
        post("JsonBodyWithoutJsonType", R"({"s":"x"})", {"s"}, "|"),
        {"ZeroLength", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=0"}, "a=1", {"a"}, "|a=1"},
        {"NegativeLength", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=-1"}, "a=1", {"a"}, "|a=1"},
        {"NoLength", {"REQUEST_METHOD=POST"}, "a=1", {"a"}, "|a=1"},
        {"LengthAboveBound", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=2000000"}, "a=1", {"a"}, "|a=1"},
        {"ShortLength", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=3"}, "a=123", {"a"}, "1|23"},
    }),
    [](const testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.label); });

// The pointer from the first lookup reads "1" through the eighth body lookup. The ninth lookup
// overwrites the same storage, so the pointer then reads "2".
TEST(Param, NinthBodyLookupReusesTheFirstBuffer) {
  ProgramResult r = run_in_child(
      [] {
        set_environment({"REQUEST_METHOD=POST", "CONTENT_LENGTH=7"});
        const char* first = id_param("a");
        for (int i = 0; i < 7; ++i) id_param("b");
        std::printf("%s|", first);
        id_param("b");
        std::printf("%s", first);
        return 0;
      },
      "a=1&b=2");
  EXPECT_EQ(r.out, "1|2");
}

TEST(Param, CountsEveryAppearanceAndTellsTheWholeLength) {
  const struct {
    const char* what;
    std::vector<std::string> env;
    std::string body;
    std::string want;  // for a, b, n, z: "count/length" joined with " "
  } cases[] = {
      {"query and form", {"QUERY_STRING=a=q&b=1&b=2", "REQUEST_METHOD=POST"}, "a=1&a=2&n=x%00y",
       "3/1 2/1 1/3 0/0"},
      {"an empty query value is still one", {"QUERY_STRING=a=&a", "REQUEST_METHOD=POST"}, "z=%00",
       "2/0 0/0 0/0 1/1"},
      {"JSON member counts once", {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/json"},
       R"({"a":"x\u0000y","a":"z"})", "1/3 0/0 0/0 0/0"},
      {"a GET body is not read", {"QUERY_STRING=n=1", "REQUEST_METHOD=GET"}, "a=1", "0/0 0/0 1/1 0/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramResult r = run_in_child(
        [&] {
          // CONTENT_LENGTH is derived here from the body, so the table rows need not carry it.
          std::vector<std::string> env = c.env;
          env.push_back("CONTENT_LENGTH=" + std::to_string(c.body.size()));
          set_environment(env);
          std::string report;
          for (const char* name : {"a", "b", "n", "z"}) {
            // Starts at 99 so that a lookup which leaves len untouched would show up. Absent names
            // are expected to report 0/0.
            size_t len = 99;
            int count = id_param_count(name, &len);
            // For example, query "a=q&b=1&b=2" with body "a=1&a=2" counts a three times, each
            // value one byte long: "3/1".
            report += (report.empty() ? "" : " ") + std::to_string(count) + "/" + std::to_string(len);
          }
          std::fwrite(report.data(), 1, report.size(), stdout);
          return 0;
        },
        c.body);
    EXPECT_EQ(r.out, c.want);
  }
}

// A query value needs no body, so these run in this process.
TEST(ParamCopy, CopiesOnlyWhatFitsWhole) {
  // A GET with a query string only, so no stdin is involved.
  ScopedEnv method("REQUEST_METHOD", "GET");
  ScopedEnv query("QUERY_STRING", "v=abcd&e=");
  const struct {
    const char* name;
    size_t cap;
    int want;
    const char* text;  // null: the buffer is left as it was
  } cases[] = {
      {"v", 5, 0, "abcd"},  {"v", 64, 0, "abcd"}, {"v", 4, -1, nullptr}, {"v", 1, -1, nullptr},
      {"v", 0, -1, nullptr}, {"e", 1, 0, ""},      {"none", 1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " cap " << c.cap);
    char buf[65];
    // The '#' fill shows both a write on failure and a write past cap.
    std::memset(buf, '#', sizeof buf);
    // cap counts the terminator: "abcd" needs 5 bytes, so cap 4, 1 or 0 returns -1.
    EXPECT_EQ(id_param_copy(c.name, buf, c.cap), c.want);
    if (c.text) {
      EXPECT_STREQ(buf, c.text);
    } else {
      EXPECT_EQ(std::string(buf, c.cap), std::string(c.cap, '#'));
    }
    // buf has 65 bytes, so buf[cap] is in bounds even for cap 64. It must stay '#'.
    EXPECT_EQ(buf[c.cap], '#');
  }
  EXPECT_EQ(id_param_copy("v", nullptr, 64), -1);
}

TEST(ClientIp, AddressSources) {
  using Env = std::optional<std::string>;
  const std::string long_fwd(100, '7');
  std::string accented;  // 80 bytes of 2-byte characters
  // Forty two-byte UTF-8 sequences, 80 bytes in all.
  for (int i = 0; i < 40; ++i) accented += "\xC3\xA9";
  struct Case {
    // An absent variable (nullopt) and an empty one are separate cases. An empty REMOTE_ADDR falls
    // through to the forwarded list, while no usable value at all yields "?".
    Env remote, forwarded;
    size_t cap;
    std::string want;
  } cases[] = {
      {"10.0.0.1", "1.2.3.4", 64, "10.0.0.1"},
      {std::nullopt, "1.2.3.4, 5.6.7.8", 64, "1.2.3.4"},
      {"", " 1.2.3.4 \t,x", 64, " 1.2.3.4"},
      {std::nullopt, std::nullopt, 64, "?"},
      {std::nullopt, "", 64, "?"},
      {"10.0.0.1", std::nullopt, 5, "10.0"},
      {std::nullopt, long_fwd, 80, std::string(63, '7')},  // the first entry is cut to 63 bytes
      // Cuts fall between characters: the address is stored in audit events.
      {std::nullopt, accented, 80, accented.substr(0, 62)},
      {accented, std::nullopt, 6, accented.substr(0, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv remote("REMOTE_ADDR", c.remote);
    ScopedEnv forwarded("HTTP_X_FORWARDED_FOR", c.forwarded);
    // 81 bytes so that out[cap] stays in bounds at the largest cap, 80.
    char out[81];
    memset(out, 'M', sizeof out);
    // Expected results: cap 5 leaves room for 4 bytes, giving "10.0". With cap 6 the accented text
    // has room for 5 bytes but is cut to 4 so it stays between characters. A forwarded entry is
    // held to 63 bytes, which becomes 62 when 63 would split a character.
    id_client_ip(out, c.cap);
    EXPECT_EQ(std::string(out), c.want);
    EXPECT_EQ(out[c.cap], 'M');
  }
  id_client_ip(nullptr, 10);  // must not crash
}

}  // namespace
