/*
 * Tests the string helpers that write into caller buffers, streams or new allocations: HTML, JSON
 * and URL escaping, bounded copy and formatting, UTF-8-aware cutting, trimming, validation and
 * path joining. Bounded writers run through with_buffer. It fills the buffer with a marker, puts a
 * canary one byte past the capacity, and fails if the canary changes or no NUL lands within the
 * capacity. Stream writers run through written, which captures their output in a memory stream.
 * UTF-8 texts are listed as whole characters, so cut_to computes the expected result for any byte
 * limit instead of hand-written strings.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zeb_cgi.h"

namespace {

// Bytes the writer leaves alone keep this value.
constexpr char kMarker = '#';
// Sits one past the capacity; any change means an overrun.
constexpr char kCanary = '@';

// Calls fill(out, cap) on a buffer poisoned with a marker and followed by a canary
// byte; checks that nothing was written past cap and that the text ends inside it.
std::string with_buffer(size_t cap, const std::function<void(char*, size_t)>& fill) {
  // The extra byte holds the canary, so even a one-byte overrun is caught.
  std::vector<char> buf(cap + 1, kMarker);
  buf[cap] = kCanary;
  fill(buf.data(), cap);
  EXPECT_EQ(buf[cap], kCanary) << "wrote past the capacity";
  // The search for the NUL stops at cap, so a writer that terminates nothing fails here instead of
  // reading into the canary.
  const char* end = static_cast<const char*>(std::memchr(buf.data(), 0, cap));
  if (!end) {
    ADD_FAILURE() << "no NUL within the capacity";
    return "";
  }
  return std::string(buf.data(), static_cast<size_t>(end - buf.data()));
}

// Everything fn writes to a memory stream.
std::string written(const std::function<void(FILE*)>& fn) {
  char* data = nullptr;
  size_t size = 0;
  // open_memstream grows data as fn writes. data and size are valid only after fclose flushes, so
  // the string is built after closing, and the buffer is freed here.
  FILE* f = open_memstream(&data, &size);
  fn(f);
  std::fclose(f);
  std::string s(data, size);
  std::free(data);
  return s;
}

// src may be null to test null input; want is the text expected within cap bytes.
struct BufferCase {
  const char* src;
  size_t cap;
  const char* want;
};

// Runs fn(src, out, cap) for every case under the out-buffer checks.
template <size_t N>
void check_cases(const BufferCase (&cases)[N], void (*fn)(const char*, char*, size_t)) {
  for (const BufferCase& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.src ? c.src : "(null)") << " cap " << c.cap);
    EXPECT_EQ(with_buffer(c.cap, [&](char* out, size_t cap) { fn(c.src, out, cap); }), c.want);
  }
}

// html_escape stops once the output is within eight bytes of cap, so entities are never cut. With
// cap 10, "a&lt;" is already 5 bytes and 5 + 8 is not below 10, so "b" is dropped. "abc" in 9
// keeps only "a", since 1 + 8 is not below 9.
TEST(HtmlEscape, EscapesFiveCharactersAndKeepsAnEightByteReserve) {
  const BufferCase cases[] = {
      {"a<b", 16, "a&lt;b"},
      {"a<b", 8, ""},
      {"a<b", 10, "a&lt;"},  // "<" passes 1 + 8 < 10 and takes four bytes
      {"abc", 9, "a"},
      {"&<>\"'", 64, "&amp;&lt;&gt;&quot;&#39;"},
      {"caf\xc3\xa9", 16, "caf\xc3\xa9"},
      {nullptr, 16, ""},
      {"", 16, ""},
  };
  check_cases(cases, html_escape);
}

// The stream and allocating variants have no capacity, so 300 escaped "<" come out whole.
// html_escape_dup returns non-null even for null or empty input and matches the stream output
// exactly.
TEST(HtmlEscape, StreamAndDupGiveTheWholeText) {
  const std::string long_text = std::string(300, '<') + "Tom & Jerry's \"x\"";
  std::string want;
  for (int i = 0; i < 300; ++i) want += "&lt;";
  want += "Tom &amp; Jerry&#39;s &quot;x&quot;";

  EXPECT_EQ(written([&](FILE* f) { html_escape_f(f, long_text.c_str()); }), want);
  EXPECT_EQ(written([](FILE* f) { html_escape_f(f, nullptr); }), "");

  for (const char* src : {"Tom & Jerry", long_text.c_str(), "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(src ? src : "(null)");
    char* dup = html_escape_dup(src);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(std::string(dup), written([&](FILE* f) { html_escape_f(f, src); }));
    std::free(dup);
  }
  char* dup = html_escape_dup("Tom & Jerry");
  EXPECT_STREQ(dup, "Tom &amp; Jerry");
  std::free(dup);
}

// Only the quote, backslash and bytes below 0x20 are escaped. Newline, carriage return and tab get
// short escapes, and other control bytes get a six-character escape with lowercase hex. DEL, high
// bytes and HTML-sensitive characters pass unchanged.
TEST(JsonEscape, EscapesQuotesBackslashesAndControlBytes) {
  const struct {
    const char* src;
    const char* want;
  } cases[] = {
      {"say \"hi\"", "say \\\"hi\\\""},
      {"a\\b", "a\\\\b"},
      {"l\nr\rt\t", "l\\nr\\rt\\t"},
      {"\x01", "\\u0001"},
      {"\x08\x0c\x1f", "\\u0008\\u000c\\u001f"},
      {" \x7f", " \x7f"},
      {"\xc3\xa9\xff", "\xc3\xa9\xff"},
      {"/<>&'", "/<>&'"},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(written([&](FILE* f) { json_escape_f(f, c.src); }), c.want);
  }
}

// Letters, digits and "-._~" pass through; every other byte becomes "%" and two uppercase hex
// digits. Writing stops once fewer than four bytes stay free: with cap 7, the first "%20" starts
// at 0, but the second would start at 3, and 3 + 4 is not below 7.
TEST(UrlEncode, KeepsUnreservedBytesAndAFourByteReserve) {
  const BufferCase cases[] = {
      {"a b/c", 64, "a%20b%2Fc"},
      {"a b/c", 4, ""},
      {"a b", 5, "a"},
      {"  ", 7, "%20"},
      {"AZaz09-._~", 64, "AZaz09-._~"},
      {"+&=?%", 64, "%2B%26%3D%3F%25"},
      {"\xc3\xa9", 64, "%C3%A9"},
      {nullptr, 8, ""},
  };
  check_cases(cases, url_encode);
}

// Cap 1 leaves room only for the NUL, and a null source gives an empty string.
TEST(Strlcpy, CopiesAtMostCapMinusOneBytes) {
  const BufferCase cases[] = {
      {"0123456789", 4, "012"},
      {"0123456789", 11, "0123456789"},
      {"0123456789", 10, "012345678"},
      {"x", 1, ""},
      {nullptr, 4, ""},
  };
  check_cases(cases, [](const char* src, char* out, size_t cap) { zeb_strlcpy(out, src, cap); });
}

// A text of whole characters and the byte offsets at which it may be cut.
struct Utf8Text {
  const char* what;
  // Each entry is one whole character, so the boundaries between entries are the only valid cut
  // points.
  std::vector<std::string> chars;
  std::string text() const {
    std::string t;
    for (const std::string& c : chars) t += c;
    return t;
  }
  // The longest start of the text of at most n bytes that ends between characters.
  std::string cut_to(size_t n) const {
    std::string t;
    for (const std::string& c : chars) {
      // Stops before the first character that would pass n, so n = 2 over "a" plus a two-byte
      // character keeps only "a".
      if (t.size() + c.size() > n) break;
      t += c;
    }
    return t;
  }
};

// One character of each length, each between ASCII and next to itself, so that a
// cut falls at every offset inside each of them.
const Utf8Text kUtf8Texts[] = {
    {"2-byte", {"a", "\xC3\xA9", "b", "\xC3\xA9", "\xC3\xA9", "c"}},
    {"3-byte", {"a", "\xE2\x82\xAC", "b", "\xE2\x82\xAC", "\xE2\x82\xAC", "c"}},
    {"4-byte", {"a", "\xF0\x9F\x98\x80", "b", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "c"}},
    {"all three", {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xE2\x82\xAC", "\xC3\xA9"}},
    {"ASCII", {"a", "b", "c", "d"}},
};

// zeb_utf8_cut(text, n) returns how many of the first n bytes to keep so that the kept part ends
// on a character boundary.
TEST(Utf8Cut, CutsBetweenCharactersAtEveryOffset) {
  for (const Utf8Text& t : kUtf8Texts) {
    const std::string text = t.text();
    for (size_t n = 0; n <= text.size(); ++n) {
      SCOPED_TRACE(testing::Message() << t.what << " at " << n);
      EXPECT_EQ(zeb_utf8_cut(text.data(), n), t.cut_to(n).size());
    }
  }
}

// Bytes that are not UTF-8 are kept: only a lead byte with fewer continuation
// bytes than it announces is taken off, with them.
TEST(Utf8Cut, LeavesBytesThatAreNotUtf8) {
  // A trailing lead byte with too few followers is dropped: "caf\xE9" keeps 3 of 4, while
  // "caf\xE9s" keeps all 5 because the lead is not at the end. Stray continuation bytes stay.
  const struct {
    const char* what;
    std::string text;
    size_t n, keep;
  } cases[] = {
      {"lone lead at the end", "ab\xC3", 3, 2},
      {"4-byte lead and two of three", "a\xF0\x9F\x98", 4, 1},
      {"continuation bytes alone", "\x80\x80\x80\x80", 4, 4},
      {"continuation bytes after ASCII", "a\x80\x80", 3, 3},
      {"four continuation bytes after a lead", "\xC3\x80\x80\x80\x80", 5, 5},
      {"a 2-byte lead with more than it needs", "\xC3\xA9\xA9", 3, 3},
      {"Latin-1 letter before ASCII", "caf\xE9s", 5, 5},
      {"Latin-1 letter at the end", "caf\xE9", 4, 3},
      {"byte 0xFF at the end", "ab\xFF", 3, 2},
      {"nothing", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zeb_utf8_cut(c.text.data(), c.n), c.keep);
  }
}

// Every bounded writer cuts between characters, at every capacity.
TEST(Utf8Cut, BoundedWritersNeverEndInsideACharacter) {
  // At every capacity, zeb_strlcpy and zeb_snprintf keep cut_to(cap - 1), one byte going to the
  // NUL, and zeb_snprintf still returns the full source length.
  for (const Utf8Text& t : kUtf8Texts) {
    const std::string text = t.text();
    for (size_t cap = 1; cap <= text.size() + 2; ++cap) {
      SCOPED_TRACE(testing::Message() << t.what << " cap " << cap);
      EXPECT_EQ(with_buffer(cap, [&](char* out, size_t c) { zeb_strlcpy(out, text.c_str(), c); }),
                t.cut_to(cap - 1));
      int r = 0;
      EXPECT_EQ(with_buffer(cap, [&](char* out, size_t c) { r = zeb_snprintf(out, c, "%s", text.c_str()); }),
                t.cut_to(cap - 1));
      EXPECT_EQ(r, static_cast<int>(text.size()));
      // html_escape keeps an 8-byte reserve; these texts need no entity.
      EXPECT_EQ(with_buffer(cap, [&](char* out, size_t c) { html_escape(text.c_str(), out, c); }),
                cap > 8 ? t.cut_to(cap - 8) : "");
    }
  }
}

// For std::string the length counts, so a text with an embedded NUL differs from its shorter
// prefix. Each pair is checked in both orders to confirm that same is symmetric.
TEST(TextHelpers, SameComparesWholeTextsAndOrEmptyReadsNullAsEmpty) {
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"abc", "abc", true},
      {"", "", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ABC", "abc", false},
      {std::string("ab\0c", 4), "ab", false},  // a std::string's NUL counts
      {std::string("ab\0c", 4), std::string("ab\0c", 4), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(zeb::same(c.a, c.b), c.same);
    EXPECT_EQ(zeb::same(c.b, c.a), c.same);
  }
  EXPECT_TRUE(zeb::same("ab\0c", "ab"));  // a C string ends at its NUL
  // or_empty maps null to "" and otherwise returns the same pointer, not a copy.
  EXPECT_STREQ(zeb::or_empty(nullptr), "");
  const char* text = "x";
  EXPECT_EQ(zeb::or_empty(text), text);
}

// Like snprintf, it returns the length the full output needs, not the bytes written: "12-abc"
// needs 6 though cap 4 keeps "12-". A null buffer or zero capacity returns -1 and writes nothing.
TEST(Snprintf, TerminatesAndReturnsTheFullLength) {
  int r = 0;
  EXPECT_EQ(with_buffer(4, [&](char* out, size_t cap) { r = zeb_snprintf(out, cap, "%d-%s", 12, "abc"); }),
            "12-");
  EXPECT_EQ(r, 6);
  EXPECT_EQ(with_buffer(16, [&](char* out, size_t cap) { r = zeb_snprintf(out, cap, "%d-%s", 12, "abc"); }),
            "12-abc");
  EXPECT_EQ(r, 6);
  EXPECT_EQ(zeb_snprintf(nullptr, 16, "x"), -1);
  char one = kCanary;
  EXPECT_EQ(zeb_snprintf(&one, 0, "x"), -1);
  EXPECT_EQ(one, kCanary);
}

// Only trailing space, tab, carriage return and newline go. Vertical tab, form feed and leading
// blanks stay, and a null pointer is accepted.
TEST(Rtrim, RemovesOnlyBlanksTabsAndLineEnds) {
  const struct {
    const char* src;
    const char* want;
  } cases[] = {
      {"x \t\n", "x"}, {"x\r\n", "x"}, {" x ", " x"}, {"x\v", "x\v"},
      {"x\f", "x\f"},  {" \t ", ""},   {"", ""},      {"a b", "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    std::string s = c.src;
    zeb_rtrim(s.data());
    EXPECT_STREQ(s.c_str(), c.want);
  }
  zeb_rtrim(nullptr);
}

// "/" and ":" appear only in accepted refs. Both checks reject "..", spaces, backslashes,
// non-ASCII bytes, and empty or null input. A lone "." passes both.
TEST(Validators, AllowOnlyTheirByteSetsAndNoDoubleDot) {
  const struct {
    const char* text;
    int repo_name;
    int ref;
  } cases[] = {
      {"my-repo.b2", 1, 1},
      {"refs/heads/main", 0, 1},
      {"tag:v1_0", 0, 1},
      {"a/b", 0, 1},
      {"a..b", 0, 0},
      {"refs/../x", 0, 0},
      {"a b", 0, 0},
      {"a\\b", 0, 0},
      {"caf\xc3\xa9", 0, 0},
      {".", 1, 1},
      {"", 0, 0},
      {nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(zeb_valid_repo_name(c.text), c.repo_name);
    EXPECT_EQ(zeb_valid_ref(c.text), c.ref);
  }
}

// A "/" is added only when dir is non-empty and does not already end in "/" or "\". A null or
// empty dir gives file alone, and a null file gives dir plus the separator. The result is cut to
// cap - 1 bytes, so cap 8 gives "data/us".
TEST(PathJoin, AddsOneSeparatorAndCutsToFit) {
  const struct {
    const char* dir;
    const char* file;
    size_t cap;
    const char* want;
  } cases[] = {
      {"data", "users.json", 64, "data/users.json"},
      {"data/", "users.json", 64, "data/users.json"},
      {"data\\", "users.json", 64, "data\\users.json"},
      {"", "users.json", 64, "users.json"},
      {nullptr, "users.json", 64, "users.json"},
      {"data", nullptr, 64, "data/"},
      {"data", "../x", 64, "data/../x"},
      {"data", "users.json", 8, "data/us"},
      {"data", "users.json", 6, "data/"},
      {"data", "users.json", 5, "data"},
      {"data", "users.json", 3, "da"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.dir ? c.dir : "(null)") << " + " << (c.file ? c.file : "(null)")
                                    << " cap " << c.cap);
    EXPECT_EQ(with_buffer(c.cap, [&](char* out, size_t cap) { zeb_path_join(out, cap, c.dir, c.file); }),
              c.want);
  }
}

// With capacity 0 no writer touches the byte. With a null buffer each call must simply return
// without writing.
TEST(OutBuffers, NullOrZeroCapacityIsLeftAlone) {
  char byte = kCanary;
  html_escape("a", &byte, 0);
  url_encode("a", &byte, 0);
  zeb_strlcpy(&byte, "a", 0);
  zeb_path_join(&byte, 0, "d", "f");
  EXPECT_EQ(byte, kCanary);
  html_escape("a", nullptr, 8);
  url_encode("a", nullptr, 8);
  zeb_strlcpy(nullptr, "a", 8);
  zeb_path_join(nullptr, 8, "d", "f");
}

}  // namespace
