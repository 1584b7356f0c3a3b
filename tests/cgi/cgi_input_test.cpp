/*
 * Tests the CGI request readers: environment lookups, the POST check, query-string lookup and
 * decoding, form-body search and decoding, and reading a POST body from stdin or a body file.
 * Table-driven tests set environment variables one case at a time, and SCOPED_TRACE names the
 * failing case. The query tests also fix how long a returned pointer lasts, since lookups reuse a
 * set of buffers. cgi_read_post runs in a child process so that each case gets its own environment
 * and stdin, and the unread rest of stdin can be reported.
 */
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run_program.h"
#include "temp_dir.h"
#include "zeb_cgi.h"

namespace {

// Empty and unset give the same result: the first two rows expect the default, and cgi_method and
// cgi_path_info fall back to GET and "/". With a null default, cgi_env returns "" rather than
// null.
TEST(Env, EmptyCountsAsUnset) {
  const struct {
    std::optional<std::string> value;
    const char* env;
    const char* method;
    const char* path_info;
  } cases[] = {
      {std::nullopt, "dflt", "GET", "/"},
      {"", "dflt", "GET", "/"},
      {"PUT", "PUT", "PUT", "PUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
    // All three variables get the same value, so one row covers cgi_env, cgi_method and
    // cgi_path_info together.
    ScopedEnv a("ZEB_TEST_VAR", c.value), m("REQUEST_METHOD", c.value), p("PATH_INFO", c.value);
    EXPECT_STREQ(cgi_env("ZEB_TEST_VAR", "dflt"), c.env);
    EXPECT_STREQ(cgi_env("ZEB_TEST_VAR", nullptr), c.value ? c.value->c_str() : "");
    EXPECT_STREQ(cgi_method(), c.method);
    EXPECT_STREQ(cgi_path_info(), c.path_info);
  }
}

// The check is case-sensitive and needs "PO" at the front, so "POX" counts as POST while "post"
// and a lone "P" do not.
TEST(IsPost, LooksAtTheFirstTwoLettersOnly) {
  const struct {
    std::optional<std::string> method;
    int want;
  } cases[] = {
      {"POST", 1}, {"PO", 1},  {"POX", 1},  {"PUT", 0},          {"post", 0},
      {"pOST", 0}, {"P", 0},   {"GET", 0},  {"", 0},             {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method.value_or("unset"));
    ScopedEnv m("REQUEST_METHOD", c.method);
    EXPECT_EQ(cgi_is_post(), c.want);
  }
}

// One query row: the raw QUERY_STRING (nullopt leaves it unset), the key, which may be null, and
// the decoded value expected.
struct QueryCase {
  std::optional<std::string> query;
  const char* name;
  std::string want;
};

// Keys match exactly and undecoded, and only the first "=" splits. A "%" without two hex digits is
// copied as is, so "v=%4a%4A%4g" gives "JJ%4g". A decoded %00 ends the C string, so "a%00b" reads
// as "a".
TEST(Query, FindsAndDecodesTheFirstMatchingKey) {
  const QueryCase cases[] = {
      {"a=1&b=2&a=3", "a", "1"},
      {"a=1&b=2&a=3", "b", "2"},
      {"a&b=2", "a", ""},
      {"a&b=2", "b", "2"},
      {"a%62=1", "ab", ""},     // keys are not decoded
      {"a%62=1", "a%62", "1"},
      {"ab=1", "a", ""},
      {"a=1", "ab", ""},
      {"A=1", "a", ""},
      {"=1", "a", ""},
      {"&&a=1&", "a", "1"},
      {"a=&a=2", "a", ""},
      {"a=x=y", "a", "x=y"},
      {"v=x+y%2Bz", "v", "x y+z"},
      {"v=abc%", "v", "abc%"},
      {"v=%zz1", "v", "%zz1"},
      {"v=%4", "v", "%4"},
      {"v=%4&w=1", "v", "%4"},
      {"v=%41", "v", "A"},
      {"v=%4a%4A%4g", "v", "JJ%4g"},
      {"v=%%41", "v", "%A"},
      {"v=a%00b", "v", "a"},
      {"v=%C3%A9", "v", "\xc3\xa9"},
      {"", "a", ""},
      {std::nullopt, "a", ""},
      {"a=1", "", ""},
      {"=1", "", ""},
      {"a=1", nullptr, ""},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.query.value_or("unset") << " / " << (c.name ? c.name : "(null)"));
    ScopedEnv q("QUERY_STRING", c.query);
    const char* v = cgi_query(c.name);
    // A missing key, an unset variable and a null or empty name all give an empty string, never
    // null.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v, c.want);
  }
}

// Values are not cut at any fixed size: lengths near 4096 and far beyond come back whole.
TEST(Query, ValuesComeWhole) {
  for (size_t len : {4095u, 4096u, 100000u}) {
    SCOPED_TRACE(len);
    ScopedEnv q("QUERY_STRING", "v=" + std::string(len, 'x') + "&w=1");
    EXPECT_EQ(std::strlen(cgi_query("v")), len);
  }
  ScopedEnv q("QUERY_STRING", "v=" + std::string(5000, '+'));
  EXPECT_EQ(std::string(cgi_query("v")), std::string(5000, ' '));
  std::string encoded, raw;
  for (int i = 0; i < 2100; ++i) {
    encoded += "%C3%A9";
    raw += "\xC3\xA9";
  }
  // The percent-encoded and the raw UTF-8 form of the same text must both decode to the raw bytes.
  for (const std::string& value : {encoded, raw}) {
    ScopedEnv utf8("QUERY_STRING", "v=" + value);
    EXPECT_EQ(std::string(cgi_query("v")), raw);
  }
}

// The first lookup and seven more use eight buffers, and the empty and null names use none. So the
// next lookup is the ninth, and it overwrites first's buffer, turning "1" into "2".
TEST(Query, NinthLookupReusesTheFirstBuffer) {
  ScopedEnv q("QUERY_STRING", "a=1&b=2");
  const char* first = cgi_query("a");
  for (int i = 0; i < 7; ++i) cgi_query("b");
  cgi_query("");  // an empty name does not take a buffer
  cgi_query(nullptr);
  EXPECT_STREQ(first, "1");
  cgi_query("b");
  EXPECT_STREQ(first, "2");
}

// The search runs to len, not to the first NUL: the embedded NUL after "x" does not hide "v". It
// returns 1 if the key is present, even with no value. It writes at most cap - 1 bytes plus a NUL
// and never touches bytes past cap.
TEST(FormValue, WalksTheWholeLengthAndKeepsTheOutBufferContract) {
  const char body[] = "x\0y&v=1&w=abcdef";
  const size_t len = sizeof body - 1;
  char out[8];
  EXPECT_EQ(cgi_form_value(body, len, "v", out, sizeof out), 1);
  EXPECT_STREQ(out, "1");
  EXPECT_EQ(cgi_form_value(body, 3, "v", out, sizeof out), 0);  // stops at the length
  EXPECT_STREQ(out, "");
  EXPECT_EQ(cgi_form_value("a&b", 3, "a", out, sizeof out), 1);
  EXPECT_STREQ(out, "");

  char small[5];
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(cgi_form_value(body, len, "w", small, 4), 1);
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(small[4], '#');
  // With capacity 0 it returns 0 and writes nothing, so small[0] still holds the "a" from the
  // previous call.
  EXPECT_EQ(cgi_form_value(body, len, "w", small, 0), 0);
  EXPECT_EQ(small[0], 'a');
  std::memset(small, '#', sizeof small);
  // Capacity 4 fits three bytes, but the third would start the second two-byte character, so only
  // the first character is kept.
  EXPECT_EQ(cgi_form_value("w=%C3%A9%C3%A9", 14, "w", small, 4), 1);
  EXPECT_STREQ(small, "\xC3\xA9");  // cut between characters
  EXPECT_EQ(small[4], '#');
}

// The count includes a bare trailing "a" but not "ab". The out pointer and length describe the
// first match's value; on no match, or a first match without "=", they describe an empty value.
TEST(FormFind, CountsEveryMatchAndPointsAtTheFirstValue) {
  const char body[] = "a=1&b=2&a=3&ab=4&a";
  const char* v = nullptr;
  size_t n = 99;
  EXPECT_EQ(cgi_form_find(body, sizeof body - 1, "a", &v, &n), 3);
  EXPECT_EQ(std::string(v, n), "1");
  EXPECT_EQ(cgi_form_find(body, sizeof body - 1, "ab", &v, &n), 1);
  EXPECT_EQ(std::string(v, n), "4");
  EXPECT_EQ(cgi_form_find(body, sizeof body - 1, "c", &v, &n), 0);
  EXPECT_EQ(std::string(v, n), "");
  EXPECT_EQ(cgi_form_find("c&c=5", 5, "c", &v, &n), 2);  // the first has no "="
  EXPECT_EQ(std::string(v, n), "");
  EXPECT_EQ(cgi_form_find(body, sizeof body - 1, "b", nullptr, nullptr), 1);
}

// The returned length includes any decoded NUL bytes, and out[n] is always a terminating NUL.
TEST(FormDecode, DecodesInPlaceAndCountsNulBytes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a+b%20c", "a b c"},     {"%41%4a%zz%4", "AJ%zz%4"}, {"100%", "100%"},
      {"x%00y", std::string("x\0y", 3)}, {"%3A%2B", ":+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char out[32];
    std::memset(out, '#', sizeof out);
    size_t n = cgi_form_decode(c.in.data(), c.in.size(), out, sizeof out);
    EXPECT_EQ(std::string(out, n), c.out);
    EXPECT_EQ(out[n], '\0');
    std::string same = c.in;
    // In-place decoding gets size + 1 capacity so that the NUL fits even when nothing shrinks, as
    // with "100%".
    n = cgi_form_decode(same.data(), same.size(), same.data(), same.size() + 1);
    EXPECT_EQ(same.substr(0, n), c.out);
  }
  char small[4];
  std::memset(small, '#', sizeof small);
  // Capacity 3 holds two bytes plus the NUL. The return counts bytes written, not the six the
  // input holds.
  EXPECT_EQ(cgi_form_decode("abcdef", 6, small, 3), 2u);
  EXPECT_STREQ(small, "ab");
  EXPECT_EQ(small[3], '#');
}

// Runs cgi_read_post in a child with env and stdin and reports "null", or the
// body's length and bytes, followed by whatever stdin still held.
std::string read_post_in_child(const std::vector<std::string>& env, const std::string& stdin_data) {
  // len starts at 99, so a null result that leaves len set is reported. Draining stdin afterwards
  // shows exactly how many bytes were consumed.
  ProgramResult r = run_in_child(
      [&] {
        set_environment(env);
        size_t len = 99;
        char* body = cgi_read_post(&len);
        std::string report = body ? std::to_string(len) + ":" + std::string(body, len) : "null";
        if (!body && len != 0) report += " len not cleared";
        std::free(body);
        char rest[4096];
        ssize_t n;
        report += "|";
        while ((n = ::read(0, rest, sizeof rest)) > 0) report.append(rest, static_cast<size_t>(n));
        std::fwrite(report.data(), 1, report.size(), stdout);
        return 0;
      },
      stdin_data);
  EXPECT_EQ(r.exit_code, 0);
  return r.out;
}

// CONTENT_LENGTH must be a positive decimal of at most 1048576. Anything else gives null and
// leaves stdin unread. At most the declared bytes are read, and a shorter stdin yields what
// arrived: "20" over "short" gives 5 bytes.
TEST(ReadPost, ReadsExactlyTheDeclaredLengthFromStdin) {
  const struct {
    std::optional<std::string> content_length;
    std::string stdin_data;
    std::string want;
  } cases[] = {
      {std::nullopt, "a=1", "null|a=1"},
      {"", "a=1", "null|a=1"},
      {"0", "a=1", "null|a=1"},
      {"-3", "a=1", "null|a=1"},
      {"abc", "a=1", "null|a=1"},
      {"3abc", "a=1", "null|a=1"},
      {"1048577", "a=1", "null|a=1"},          // above 1 MiB counts as no body
      {"99999999999999999999", "a=1", "null|a=1"},
      {"3", "a=1", "3:a=1|"},
      {"5", "hello world", "5:hello| world"},  // never reads past the declared length
      {"20", "short", "5:short|"},
      {"3", std::string("a\0b", 3), std::string("3:a\0b|", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_length.value_or("unset"));
    std::vector<std::string> env;
    if (c.content_length) env.push_back("CONTENT_LENGTH=" + *c.content_length);
    EXPECT_EQ(read_post_in_child(env, c.stdin_data), c.want);
  }
  // Exactly 1048576 is accepted, and the four bytes after it stay in stdin.
  std::string mib(1048576, 'q');
  EXPECT_EQ(read_post_in_child({"CONTENT_LENGTH=1048576"}, mib + "tail"), "1048576:" + mib + "|tail");
}

// A body file that opens replaces stdin and ignores CONTENT_LENGTH, leaving "a=1" unread. A
// missing or empty path falls back to stdin.
TEST(ReadPost, BodyFileWinsOverStdinWhenItOpens) {
  TempDataDir dir;
  TempDataDir::write_file(dir.path("body"), "from=file");
  EXPECT_EQ(read_post_in_child({"POST_BODY_FILE=" + dir.path("body"), "CONTENT_LENGTH=3"}, "a=1"),
            "9:from=file|a=1");
  EXPECT_EQ(read_post_in_child({"POST_BODY_FILE=" + dir.path("missing"), "CONTENT_LENGTH=3"}, "a=1"),
            "3:a=1|");
  EXPECT_EQ(read_post_in_child({"POST_BODY_FILE=", "CONTENT_LENGTH=3"}, "a=1"), "3:a=1|");
}

// The body file may be a regular file (sized by seeking) or a pipe (read in
// growing chunks); both keep the 1 MiB bound.
TEST(ReadPost, BodyFileOfAnySizeUpToTheBound) {
  TempDataDir dir;
  const std::string fifo = dir.path("fifo");
  // A named pipe lets the same bytes be served through a path that cannot be sized by seeking.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader that gives up on an oversized body closes the pipe under the writer.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // The sizes sit on both sides of the 1 MiB limit. 1048577 and 3000000 must be refused for both
  // the file and the pipe.
  for (size_t size : {0u, 1u, 8191u, 8192u, 65536u, 65537u, 200000u, 1048576u, 1048577u, 3000000u}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    const bool fits = size <= 1048576;
    TempDataDir::write_file(dir.path("body"), data);
    for (const std::string& path : {dir.path("body"), fifo}) {
      SCOPED_TRACE(testing::Message() << path << " size " << size);
      ScopedEnv file("POST_BODY_FILE", path);
      std::thread writer;
      if (path == fifo) {
        // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own
        // thread while cgi_read_post reads on this one.
        writer = std::thread([&] {
          FILE* f = std::fopen(fifo.c_str(), "wb");
          if (!f) return;
          std::fwrite(data.data(), 1, data.size(), f);
          std::fclose(f);
        });
      }
      size_t len = 99;
      char* body = cgi_read_post(&len);
      // The join comes before the checks so that data is not rebuilt while the writer still uses
      // it.
      if (writer.joinable()) writer.join();
      if (fits) {
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(len, size);
        EXPECT_TRUE(std::string(body, len) == data);
        // A returned body carries a NUL one past its length.
        EXPECT_EQ(body[len], '\0');
      } else {
        EXPECT_EQ(body, nullptr);
        EXPECT_EQ(len, 0u);
      }
      std::free(body);
    }
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
