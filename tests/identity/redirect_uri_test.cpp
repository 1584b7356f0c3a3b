/*
 * Tests id_redirect_uri_check, which refuses a redirect URI with one of five fixed messages and
 * returns -3, and id_client_validate_redirect_uri, which matches a URI against a client's
 * registered list. Each table row runs twice, once with a message buffer and once without, and
 * both runs must return the same code.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "identity_common.h"

namespace {

// The tests compare these texts whole, so a reworded message in the checker fails every row that
// expects it.
constexpr const char* kAbsolute = "redirect_uri must be an absolute http:// or https:// URL";
constexpr const char* kWhitespace = "redirect_uri must not contain whitespace";
constexpr const char* kFragment = "redirect_uri must not contain a fragment (#...)";
constexpr const char* kTooLong = "redirect_uri too long (max 255 bytes)";
constexpr const char* kNotAscii =
    "redirect_uri must name its host in ASCII: write a host of other scripts in its xn-- (punycode) form";
// The prefix is 19 bytes, so 19 + 236 = 255, the longest length accepted; kOneMore at 256 bytes is
// the shortest refused.
const std::string kLongest = "https://rp.example/" + std::string(236, 'p');  // 255 bytes
const std::string kOneMore = kLongest + "p";
const std::string kFarTooLong = "https://rp.example/" + std::string(2000, 'p');

struct CheckCase {
  const char* uri;
  const char* refusal;  // null: accepted
};

const CheckCase kCheckCases[] = {
    {"https://example.com/cb", nullptr},
    {"HTTPS://example.com/cb", nullptr},
    {"hTtP://localhost:8080/cb?x=1", nullptr},
    {"http://127.0.0.1", nullptr},
    {"http://[::1]:8080/", nullptr},
    {"https://example.com/caf\xC3\xA9/\xE2\x82\xAC", nullptr},
    {nullptr, kAbsolute},
    {"", kAbsolute},
    {"ftp://x", kAbsolute},
    {"http:/x", kAbsolute},
    {"http:x", kAbsolute},
    {"htt://x", kAbsolute},
    {"httpss://x", kAbsolute},
    {"https//x", kAbsolute},
    {" http://x", kAbsolute},
    {"http://", kAbsolute},
    {"https://", kAbsolute},
    {"http:///path", kAbsolute},
    {"http://:80/", kAbsolute},
    {"http://?q", kAbsolute},
    {"http://a b", kWhitespace},
    {"http://a b#frag", kWhitespace},
    {"http://a\tb", kWhitespace},
    {"http://a/\r\n", kWhitespace},
    {"http://a/\x01", kWhitespace},
    {"http://a/\x7F", kWhitespace},
    {"http:// ", kWhitespace},
    {"http://a/#frag", kFragment},
    {"http://a#", kFragment},
    {"http://#x", kFragment},
    // A host of other scripts only in its ASCII form; the path may hold UTF-8.
    {"https://b\xC3\xBC" "cher.example/cb", kNotAscii},
    {"https://xn--bcher-kva.example/cb", nullptr},
    {"https://\xE4\xBE\x8B\xE3\x81\x88.test", kNotAscii},
    {"https://rp.test:44\xC3\xA9/cb", kNotAscii},
    {"https://user@b\xC3\xBC" "cher.example/cb", kNotAscii},
    {"https://rp.test?q=\xC3\xA9", nullptr},
    {kLongest.c_str(), nullptr},
    {kOneMore.c_str(), kTooLong},
    {kFarTooLong.c_str(), kTooLong},
};

// The 'x' fill makes a missing terminator show as trailing x's, so accepted URIs must still get an
// empty message.
TEST(RedirectUriCheck, CaseTable) {
  for (const CheckCase& c : kCheckCases) {
    // Traces are cut to 40 characters with the byte count added, so a failure on the 2019-byte URI
    // stays readable.
    SCOPED_TRACE(c.uri ? std::string(c.uri).substr(0, 40) + " (" + std::to_string(std::strlen(c.uri)) + " bytes)"
                       : "(null)");
    char msg[128];
    std::memset(msg, 'x', sizeof msg);
    int rc = id_redirect_uri_check(c.uri, msg, sizeof msg);
    EXPECT_EQ(rc, c.refusal ? -3 : 0);
    EXPECT_STREQ(msg, c.refusal ? c.refusal : "");
    EXPECT_EQ(id_redirect_uri_check(c.uri, nullptr, 0), rc);
  }
}

// With capacity 10, the first 9 message bytes and a terminator land in indexes 0 to 9, and index
// 10 keeps its '#'.
TEST(RedirectUriCheck, MessageIsCutToCapacityAndLeavesTheRestAlone) {
  char msg[16];
  std::memset(msg, '#', sizeof msg);
  EXPECT_EQ(id_redirect_uri_check("ftp://x", msg, 10), -3);
  EXPECT_EQ(std::string(msg), std::string(kAbsolute, 9));
  EXPECT_EQ(msg[10], '#');

  // A capacity of 0 means no message buffer at all.
  std::memset(msg, '#', sizeof msg);
  EXPECT_EQ(id_redirect_uri_check("ftp://x", msg, 0), -3);
  EXPECT_EQ(msg[0], '#');
}

// Callers pass no more URIs than id_client has slots, each short enough for a slot, since strcpy
// copies the whole string.
id_client client_with(std::initializer_list<const char*> uris) {
  id_client c{};
  for (const char* u : uris) std::strcpy(c.redirect_uris[c.redirect_uri_count++], u);
  return c;
}

// Matching is byte for byte, so letter case, a trailing slash, a query, a shorter prefix or an
// empty fragment all miss. A null URI or null client is refused.
TEST(ValidateRedirectUri, MatchesOnlyExactRegisteredUris) {
  id_client c = client_with({"https://rp.example/cb", "http://localhost:9000/logout"});
  struct {
    const char* uri;
    bool ok;
  } cases[] = {
      {"https://rp.example/cb", true},
      {"http://localhost:9000/logout", true},
      {"https://RP.example/cb", false},
      {"HTTPS://rp.example/cb", false},
      {"https://rp.example/cb/", false},
      {"https://rp.example/cb?x=1", false},
      {"https://rp.example/c", false},
      {"https://rp.example/cb#", false},
      {" https://rp.example/cb", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.uri ? k.uri : "(null)");
    EXPECT_EQ(id_client_validate_redirect_uri(&c, k.uri), k.ok);
  }
  EXPECT_FALSE(id_client_validate_redirect_uri(nullptr, "https://rp.example/cb"));
}

// Only slots below the count are searched. A count of 1000 is clamped rather than rejected, so
// slot 7 is still reached, while empty slots never match an empty URI.
TEST(ValidateRedirectUri, LooksOnlyAtFilledSlots) {
  id_client c = client_with({"https://a/", "https://b/"});
  c.redirect_uri_count = 1;
  EXPECT_TRUE(id_client_validate_redirect_uri(&c, "https://a/"));
  EXPECT_FALSE(id_client_validate_redirect_uri(&c, "https://b/"));

  // An empty slot never matches, and a count beyond the slots is not trusted.
  id_client empty{};
  empty.redirect_uri_count = 1000;
  std::strcpy(empty.redirect_uris[7], "https://last/");
  EXPECT_FALSE(id_client_validate_redirect_uri(&empty, ""));
  EXPECT_TRUE(id_client_validate_redirect_uri(&empty, "https://last/"));
}

}  // namespace
