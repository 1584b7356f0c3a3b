// Base32, HOTP/TOTP and the otpauth URI against the RFCs' own vectors.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "identity_common.h"

namespace {

// The 20 ASCII bytes of this string, passed with length 20 so the NUL is not part of the key.
const char kRfcKey[] = "12345678901234567890";

// RFC 6238 appendix B, the SHA-1 rows.
TEST(TotpTest, Rfc6238Sha1Rows) {
  const struct {
    int64_t time;
    const char* code;
  } rows[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
              {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
  // Each time is checked at 8 digits and at 6; the 6-digit code is the 8-digit one mod 10^6, hence
  // row.code + 2, e.g. 94287082 gives 287082. The time 20000000000 needs more than 32 bits.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.time);
    char out[16];
    // Filling with x first makes STREQ prove that the code is NUL-terminated.
    std::memset(out, 'x', sizeof out);
    ASSERT_EQ(id_totp_code(kRfcKey, 20, row.time, 8, out, sizeof out), 0);
    EXPECT_STREQ(out, row.code);
    ASSERT_EQ(id_totp_code(kRfcKey, 20, row.time, 6, out, sizeof out), 0);
    EXPECT_STREQ(out, row.code + 2);
  }
}

// RFC 4226 appendix D: the counter reaches every offset of the truncation.
TEST(TotpTest, Rfc4226HotpValues) {
  const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  for (uint64_t counter = 0; counter < 10; ++counter) {
    SCOPED_TRACE(counter);
    char out[8];
    ASSERT_EQ(id_hotp_code(kRfcKey, 20, counter, 6, out, sizeof out), 0);
    EXPECT_STREQ(out, want[counter]);
  }
}

// Lengths 6 and 8 succeed above. Here 5 and 9 fail, as do a buffer with no room for the NUL, a
// null key and a negative time, and none of them writes to out.
TEST(TotpTest, BadArgumentsLeaveTheOutputAlone) {
  char out[16] = "untouched";
  EXPECT_EQ(id_hotp_code(kRfcKey, 20, 0, 5, out, sizeof out), -1);
  EXPECT_EQ(id_hotp_code(kRfcKey, 20, 0, 9, out, sizeof out), -1);
  EXPECT_EQ(id_hotp_code(kRfcKey, 20, 0, 6, out, 6), -1);  // no room for the NUL
  EXPECT_EQ(id_hotp_code(nullptr, 0, 0, 6, out, sizeof out), -1);
  EXPECT_EQ(id_totp_code(kRfcKey, 20, -1, 6, out, sizeof out), -1);
  EXPECT_STREQ(out, "untouched");
}

// RFC 4648 section 10, without padding; decoding takes either case and padding.
TEST(TotpTest, Base32Rfc4648Vectors) {
  const struct {
    const char* bytes;
    const char* text;
  } rows[] = {{"", ""},           {"f", "MY"},          {"fo", "MZXQ"},        {"foo", "MZXW6"},
              {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    size_t n = std::strlen(row.bytes);
    char text[32];
    std::memset(text, 'x', sizeof text);
    // The encoder adds no padding and returns the text length, e.g. foo gives MZXW6 and 5.
    ASSERT_EQ(id_base32_encode(row.bytes, n, text, sizeof text), static_cast<int>(std::strlen(row.text)));
    EXPECT_STREQ(text, row.text);
    std::string padded = row.text;
    while (padded.size() % 8) padded += '=';
    std::string lower = row.text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Decoding must give the same bytes from the text as encoded, from the text padded with = to a
    // multiple of 8 (MY becomes MY======), and from lower case.
    for (const std::string& in : {std::string(row.text), padded, lower}) {
      unsigned char out[16];
      // len starts at 99, so the check proves that decode sets it.
      size_t len = 99;
      ASSERT_EQ(id_base32_decode(in.c_str(), out, sizeof out, &len), 0) << in;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), row.bytes) << in;
    }
  }
}

TEST(TotpTest, Base32RoundTripsEveryLengthAndRefusesTooSmallBuffers) {
  unsigned char data[41];
  // i * 37 + 11 wraps past 255, giving varied byte values.
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<unsigned char>(i * 37 + 11);
  for (size_t n = 0; n <= sizeof data; ++n) {
    SCOPED_TRACE(n);
    char text[80];
    int len = id_base32_encode(data, n, text, sizeof text);
    // Unpadded length is ceil(8n / 5): n = 1 gives 12 / 5 = 2, and n = 41 gives 332 / 5 = 66,
    // within text's 80.
    ASSERT_EQ(len, static_cast<int>((n * 8 + 4) / 5));
    unsigned char back[64];
    size_t got = 0;
    ASSERT_EQ(id_base32_decode(text, back, sizeof back, &got), 0);
    ASSERT_EQ(got, n);
    EXPECT_EQ(std::memcmp(back, data, n), 0);
    // Skipped for 0, where n - 1 would wrap around.
    if (n == 0) continue;
    char small[80];
    std::memset(small, '#', sizeof small);
    // A buffer of exactly len characters leaves no room for the NUL; the # still in small[0] shows
    // nothing was written.
    EXPECT_EQ(id_base32_encode(data, n, small, static_cast<size_t>(len)), -1);
    EXPECT_EQ(small[0], '#');
    EXPECT_EQ(id_base32_decode(text, back, n - 1, &got), -1);
  }
}

TEST(TotpTest, Base32RefusesWhatIsNotBase32) {
  const char* bad[] = {
      "M",          // a group cannot end after 1, 3 or 6 characters
      "MZX",    "MZXW6Y",
      "MZ",         // spare bits that are not 0
      "MY=A",       // padding inside
      "MY1",    "MY8",   "MY0", "MY!", "MY\t",  // outside the alphabet
      "MZXW6YTB\xc3\x89",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    unsigned char out[16];
    EXPECT_EQ(id_base32_decode(text, out, sizeof out, nullptr), -1);
  }
  unsigned char out[16];
  size_t len = 0;
  // Spaces and hyphens are skipped, so grouped text decodes to the same bytes.
  ASSERT_EQ(id_base32_decode("MZXW 6YTB-OI", out, sizeof out, &len), 0);  // as apps group it
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "foobar");
  EXPECT_EQ(id_base32_decode(nullptr, out, sizeof out, &len), -1);
}

TEST(TotpTest, OtpauthUriEncodesIssuerAndAccount) {
  char uri[256];
  // Issuer and account are percent-encoded in the label and in the issuer parameter, while
  // algorithm, digits and period are fixed text.
  ASSERT_EQ(id_totp_uri("Zeb Identity", "alice@example.org", "JBFHX9CSUMMI2IFV", uri, sizeof uri), 0);
  const std::string want =
      "otpauth://totp/Zeb%20Identity:alice%40example.org?secret=JBFHX9CSUMMI2IFV"
      "&issuer=Zeb%20Identity&algorithm=SHA1&digits=6&period=30";
  EXPECT_EQ(uri, want);
  // Reserved characters are encoded too, the colon as %3A, so it is not confused with the label's
  // issuer:account separator.
  ASSERT_EQ(id_totp_uri("a:b&c", "x?y#z/", "AA", uri, sizeof uri), 0);
  EXPECT_STREQ(uri, "otpauth://totp/a%3Ab%26c:x%3Fy%23z%2F?secret=AA&issuer=a%3Ab%26c"
                    "&algorithm=SHA1&digits=6&period=30");
  char small[32] = "untouched";
  // 32 bytes are too few for the full URI, and the buffer is left as it was.
  EXPECT_EQ(id_totp_uri("Zeb Identity", "alice", "JBFHX9CSUMMI2IFV", small, sizeof small), -1);
  EXPECT_STREQ(small, "untouched");
  // A null or empty issuer, account or secret is refused.
  for (const char* missing : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ(id_totp_uri(missing, "alice", "AA", uri, sizeof uri), -1);
    EXPECT_EQ(id_totp_uri("Zeb", missing, "AA", uri, sizeof uri), -1);
    EXPECT_EQ(id_totp_uri("Zeb", "alice", missing, uri, sizeof uri), -1);
  }
}

}  // namespace
