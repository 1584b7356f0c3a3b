// One-time codes: base32 (RFC 4648), HOTP truncation (RFC 4226) over the 30-second
// time steps of RFC 6238 with HMAC-SHA-1, and the otpauth URI that authenticator
// apps read.
#include <bearssl.h>

#include <cstring>
#include <string>

#include "crypto.h"
#include "identity_common.h"
#include "zeb_cgi.h"

namespace {

// Alphabet index is the 5-bit value: 0 to 25 are the letters A to Z, 26 to 31 are the digits 2 to
// 7.
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Lowercase is folded to uppercase first, so decoding accepts either case; -1 marks any character
// outside the alphabet.
int base32_value(unsigned char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

extern "C" {

int id_base32_encode(const void* data, size_t len, char* out, size_t cap) {
  // Unpadded length is ceil(len*8/5); for example, 1 byte needs (8+4)/5 = 2 characters and 10
  // bytes need 16, and cap must also fit the NUL.
  size_t need = (len * 8 + 4) / 5;
  if (!out || cap < need + 1 || (len && !data)) return -1;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t bits = 0;
  int have = 0;
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    bits = (bits << 8) | p[i];
    have += 8;
    while (have >= 5) {
      have -= 5;
      out[n++] = kBase32[(bits >> have) & 31];
    }
  }
  // Leftover bits are shifted up and zero-filled; one byte leaves 3 bits after its first
  // character, and they form the second.
  if (have > 0) out[n++] = kBase32[(bits << (5 - have)) & 31];
  out[n] = '\0';
  return static_cast<int>(n);
}

int id_base32_decode(const char* text, unsigned char* out, size_t cap, size_t* out_len) {
  if (!text || (!out && cap)) return -1;
  uint32_t bits = 0;
  int have = 0;
  size_t n = 0, chars = 0;
  const char* p = text;
  for (; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Spaces and hyphens are skipped anywhere, so grouped text decodes the same as ungrouped.
    if (c == ' ' || c == '-') continue;  // as apps and people group the text
    if (c == '=') break;
    int v = base32_value(c);
    if (v < 0) return -1;
    ++chars;
    bits = (bits << 5) | static_cast<uint32_t>(v);
    have += 5;
    if (have >= 8) {
      have -= 8;
      // A full buffer fails the call, though bytes already written to out stay there.
      if (n == cap) return -1;
      out[n++] = static_cast<unsigned char>(bits >> have);
    }
  }
  // Padding only at the end.
  for (; *p; ++p) {
    if (*p != '=') return -1;
  }
  // A group of 8 characters ends after 2, 4, 5 or 7 of them, with the spare bits 0.
  size_t rest = chars % 8;
  // A remainder of 3 characters gives 15 bits, which is one byte plus 7 spare bits; no encoder
  // produces that, so such text is rejected.
  if (rest == 1 || rest == 3 || rest == 6) return -1;
  // At this point have is below 8, and those unused low bits must all be zero.
  if ((bits & ((1u << have) - 1)) != 0) return -1;
  if (out_len) *out_len = n;
  return 0;
}

int id_hotp_code(const void* key, size_t key_len, uint64_t counter, int digits, char* out,
                 size_t cap) {
  if (!key || digits < 6 || digits > 8 || !out || cap < static_cast<size_t>(digits) + 1) return -1;
  unsigned char msg[8];
  // Counter goes into msg as 8 big-endian bytes.
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = static_cast<unsigned char>(counter);
  br_hmac_key_context kc;
  br_hmac_key_init(&kc, &br_sha1_vtable, key, key_len);
  br_hmac_context hc;
  br_hmac_init(&hc, &kc, 0);
  br_hmac_update(&hc, msg, sizeof msg);
  unsigned char mac[20];
  br_hmac_out(&hc, mac);
  // RFC 4226's dynamic truncation: 31 bits from the offset the last nibble names.
  int off = mac[19] & 0x0F;
  // Offset is at most 15, so off+3 stays within the 20-byte SHA-1 MAC; the 0x7F mask clears the
  // top bit.
  uint32_t v = (static_cast<uint32_t>(mac[off] & 0x7F) << 24) | (static_cast<uint32_t>(mac[off + 1]) << 16) |
               (static_cast<uint32_t>(mac[off + 2]) << 8) | mac[off + 3];
  uint32_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  v %= mod;
  // Digits are written from the right, so v = 1234 with 6 digits gives "001234".
  for (int i = digits - 1; i >= 0; --i, v /= 10) out[i] = static_cast<char>('0' + v % 10);
  out[digits] = '\0';
  zeb_wipe(&kc, sizeof kc);
  zeb_wipe(&hc, sizeof hc);
  zeb_wipe(mac, sizeof mac);
  return 0;
}

int id_totp_code(const void* key, size_t key_len, int64_t time, int digits, char* out, size_t cap) {
  // Negative time is rejected before dividing by the period.
  if (time < 0) return -1;
  return id_hotp_code(key, key_len, static_cast<uint64_t>(time / ID_TOTP_PERIOD), digits, out, cap);
}

int id_totp_uri(const char* issuer, const char* account, const char* secret, char* out,
                size_t cap) {
  if (!issuer || !*issuer || !account || !*account || !secret || !*secret || !out || !cap)
    return -1;
  std::string is = zeb::url_encoded(issuer);
  std::string uri = "otpauth://totp/" + is + ":" + zeb::url_encoded(account) +
                    "?secret=" + zeb::url_encoded(secret) + "&issuer=" + is +
                    "&algorithm=SHA1&digits=6&period=30";
  // Equality also fails, because the copy includes the terminating NUL.
  if (uri.size() >= cap) return -1;
  std::memcpy(out, uri.c_str(), uri.size() + 1);
  return 0;
}

}  // extern "C"
