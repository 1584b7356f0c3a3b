// The comparison of secrets: equal only for the same bytes over the same length,
// wherever two inputs part and whatever their lengths.
#include <gtest/gtest.h>

#include <string>

#include "crypto.h"

namespace {

// One pair of inputs and the answer zeb_ct_equal must give for them; what labels the pair in the
// failure trace.
struct Case {
  const char* what;
  std::string a, b;
  bool equal;
};

// Returns a copy with the lowest bit of the byte at index at toggled, so exactly one byte differs:
// '0' (0x30) becomes '1' (0x31); at must be less than s.size().
std::string flip(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

TEST(CtEqual, EqualOnlyForTheSameBytesOverTheSameLength) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  const std::string long_text(100000, '\xA5');
  // Built with an explicit length of 5 so the NUL and the bytes after it stay in the string; a
  // plain C-string would end after "ab".
  const std::string with_nul("ab\0cd", 5);
  const Case cases[] = {
      {"equal", secret, secret, true},
      {"both empty", "", "", true},
      {"differ at the first byte", secret, flip(secret, 0), false},
      {"differ in the middle", secret, flip(secret, secret.size() / 2), false},
      {"differ at the last byte", secret, flip(secret, secret.size() - 1), false},
      {"differ in the top bit only", "\x80", std::string(1, '\0'), false},
      {"one empty", secret, "", false},
      {"a prefix", secret, secret.substr(0, secret.size() - 1), false},
      {"a zero byte appended", secret, secret + std::string(1, '\0'), false},
      {"a NUL is compared like any byte", with_nul, std::string("ab\0ce", 5), false},
      {"equal with a NUL inside", with_nul, with_nul, true},
      {"long and equal", long_text, long_text, true},
      {"long, differing at the first byte", long_text, flip(long_text, 0), false},
      {"long, differing at the last byte", long_text, flip(long_text, long_text.size() - 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both argument orders are checked, so the answer cannot depend on which side is longer or
    // which holds the flipped byte.
    EXPECT_EQ(zeb_ct_equal(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.equal);
    EXPECT_EQ(zeb_ct_equal(c.b.data(), c.b.size(), c.a.data(), c.a.size()), c.equal);
  }
}

}  // namespace
