// Hostile and odd tokens around one claim set, with the result id_jwt_verify must
// give for each. Shared by the token tests and the sign-out program's tests, which
// use the same tokens as ID token hints.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "crypto.h"
#include "keys_fixture.h"
#include "rsa_key.h"

namespace hostile_tokens {

struct Case {
  const char* name;
  std::string token;
  int result;
  // The result holds only while the clock reads `now` (an expiry one second
  // ahead or at the current second); a program run later may see -3.
  bool pinned_to_now = false;
};

// The claim set `claims` (a JSON object text) with one more member.
inline std::string with_member(const std::string& claims, const std::string& member) {
  size_t close = claims.rfind('}');
  bool empty = claims.find_first_not_of(" {", 0) == close;
  return claims.substr(0, close) + (empty ? "" : ",") + member + claims.substr(close);
}

inline std::string rs256_header(const std::string& kid) {
  return "{\"alg\":\"RS256\",\"typ\":\"JWT\",\"kid\":\"" + kid + "\"}";
}

// Signs an arbitrary signing input, so that odd headers and claim sets get good
// signatures.
inline std::string sign_input(const std::string& input, const id_key_entry& key) {
  unsigned char hash[32], sig[256];
  zeb_sha256(input.data(), input.size(), hash);
  EXPECT_EQ(br_rsa_i31_pkcs1_sign(BR_HASH_OID_SHA256, hash, 32, br_skey_decoder_get_rsa(&key.decoder), sig), 1u);
  return input + "." + keys_test::b64url(sig, sizeof sig);
}

inline std::string token_of(const std::string& header, const std::string& claims, const id_key_entry& key) {
  return sign_input(keys_test::b64url(header) + "." + keys_test::b64url(claims), key);
}

// An HS256 token whose signature is the first mac_len bytes of the MAC followed
// by `more`.
inline std::string hs256_token(const std::string& header, const std::string& claims, const void* key,
                               size_t key_len, size_t mac_len = 32, const std::string& more = "") {
  std::string input = keys_test::b64url(header) + "." + keys_test::b64url(claims);
  unsigned char mac[32];
  zeb_hmac_sha256(key, key_len, input.data(), input.size(), mac);
  return input + "." + keys_test::b64url(std::string(reinterpret_cast<char*>(mac), mac_len) + more);
}

// The same bytes in the standard base64 alphabet.
inline std::string standard_alphabet(std::string text) {
  for (char& ch : text) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  return text;
}

// The same bytes with the lowest spare bit of the last character set; text must
// end in a part group (its length 2 or 3 past a multiple of 4).
inline std::string spare_bit_set(std::string text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  EXPECT_GE(text.size() % 4, 2u);
  char& last = text.back();
  last = alphabet[alphabet.find(last) | 1];
  return text;
}

// The claim set with a filler member that brings its size to r past a multiple of
// 3, so that its encoding ends as the case needs.
inline std::string claims_sized(const std::string& claims, size_t r) {
  for (std::string fill;; fill += 'x') {
    std::string out = with_member(claims, "\"fill\":\"" + fill + "\"");
    if (out.size() % 3 == r) return out;
  }
}

// The standard SubjectPublicKeyInfo of a key: ours with the AlgorithmIdentifier
// SEQUENCE put back. What an attacker would use as an HMAC key.
inline std::string standard_spki(const id_key_entry& k) {
  br_rsa_public_key pk{const_cast<unsigned char*>(k.n), k.n_len, const_cast<unsigned char*>(k.e), k.e_len};
  unsigned char ours[kSpkiMax];
  size_t len = id_spki_encode(ours, &pk);
  std::string der = "\x30\x82\x01\x22\x30\x0d";
  der.append(reinterpret_cast<char*>(ours) + 4, len - 4);
  EXPECT_EQ(der.size(), 294u);
  return der;
}

inline std::string pem(const std::string& der) {
  std::string b64 = standard_alphabet(keys_test::b64url(der));
  while (b64.size() % 4) b64 += '=';
  std::string out = "-----BEGIN PUBLIC KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END PUBLIC KEY-----\n";
}

// The tokens, for a verifier whose active key is `active`, which also knows the
// retired key `retired`, whose HS256 secret is the 32 bytes at `secret`, and whose
// clock reads `now`. `claims` is a claim set without "exp"; each token carries it
// (with an expiry or a filler member where the case says so), so that only the
// hostile part can make it fail.
inline std::vector<Case> cases(const id_key_entry& active, const id_key_entry& retired, const std::string& claims,
                               int64_t now, const unsigned char* secret) {
  using keys_test::b64url;
  using keys_test::b64url_decode;
  auto exp = [&](const std::string& value) { return with_member(claims, "\"exp\":" + value); };
  auto rs = [&](const std::string& c) { return token_of(rs256_header(active.kid), c, active); };
  const std::string good = rs(exp(std::to_string(now + 1)));
  const std::string other = rs(with_member(claims, "\"other\":true"));
  const std::string h = b64url(rs256_header(active.kid));
  const std::string body = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  const std::string sig_text = good.substr(good.rfind('.') + 1);
  const std::string sig = b64url_decode(sig_text);
  std::string flipped = sig;
  flipped[100] ^= 0x01;
  auto with_alg = [&](const std::string& alg_member) {
    return token_of("{" + alg_member + "\"typ\":\"JWT\",\"kid\":\"" + active.kid + "\"}", claims, active);
  };
  const std::string spki = standard_spki(active);
  const std::string spki_pem = pem(spki);
  const std::string expired = rs(exp("1"));  // a bad signature is named before expiry
  const std::string hs_header = "{\"alg\":\"HS256\",\"typ\":\"JWT\",\"kid\":\"" + std::string(active.kid) + "\"}";
  const std::string changed = b64url(with_member(exp(std::to_string(now + 1)), "\"changed\":1"));
  // Another spelling of the good token's signature, of its header or of its claims
  // (these signed as spelt), for the canonical-encoding rule.
  const std::string unsigned_good = good.substr(0, good.rfind('.'));
  const std::string retired_token = token_of(rs256_header(retired.kid), claims, retired);
  const std::string retired_sig = retired_token.substr(retired_token.rfind('.') + 1);
  const std::string body_dashed = b64url(with_member(claims, "\"t\":\"~~~~~~\""));  // "~~~" is "fn5-"
  const std::string body_whole = b64url(claims_sized(claims, 0));
  const std::string body_part = b64url(claims_sized(claims, 1));
  auto hs_alg = [](const std::string& alg) { return "{\"alg\":\"" + alg + "\",\"typ\":\"JWT\"}"; };
  auto hs = [&](const std::string& header, size_t mac_len = 32, const std::string& more = "") {
    return hs256_token(header, claims, secret, 32, mac_len, more);
  };

  return {
      {"good", good, 0, true},
      {"signed by a retired key", token_of(rs256_header(retired.kid), claims, retired), 0},
      {"empty", "", -1},
      {"alg none, no signature", b64url("{\"alg\":\"none\"}") + "." + body + ".", -1},
      {"alg none, signed", with_alg("\"alg\":\"none\","), -1},
      {"alg None", with_alg("\"alg\":\"None\","), -1},
      {"alg empty", with_alg("\"alg\":\"\","), -1},
      {"alg rs256", with_alg("\"alg\":\"rs256\","), -1},
      {"alg RS384", with_alg("\"alg\":\"RS384\","), -1},
      {"alg HS512", with_alg("\"alg\":\"HS512\","), -1},
      {"alg a number", with_alg("\"alg\":256,"), -1},
      {"alg missing", with_alg(""), -1},
      {"alg RS256 and more", with_alg("\"alg\":\"RS256RS256RS256RS256\","), -1},
      {"HS256 keyed with the public key DER", hs256_token(hs_header, claims, spki.data(), spki.size()), -2},
      {"HS256 keyed with the public key PEM", hs256_token(hs_header, claims, spki_pem.data(), spki_pem.size()), -2},
      {"HS256 of 31 bytes", hs256_token(hs_header, claims, spki.data(), spki.size(), 31), -1},
      {"unknown kid", token_of(rs256_header("AAAAAAAAAAAAAAAA"), claims, active), -2},
      {"no kid", token_of("{\"alg\":\"RS256\"}", claims, active), -2},
      {"empty kid", token_of(rs256_header(""), claims, active), -2},
      {"kid too long", token_of(rs256_header(std::string(active.kid) + "0123456789"), claims, active), -2},
      {"kid not a string", token_of("{\"alg\":\"RS256\",\"kid\":16}", claims, active), -2},
      {"kid of the other key", token_of(rs256_header(retired.kid), claims, active), -2},
      {"signature of 255 bytes", h + "." + body + "." + b64url(sig.substr(0, 255)), -1},
      {"signature of 257 bytes", h + "." + body + "." + b64url(sig + "\x01"), -1},
      {"signature of another token", h + "." + body + other.substr(other.rfind('.')), -2},
      {"signature with one bit changed", h + "." + body + "." + b64url(flipped), -2},
      {"claims changed", h + "." + changed + "." + sig_text, -2},
      {"expired and badly signed", expired.substr(0, expired.rfind('.') + 1) + b64url(flipped), -2},
      {"two segments", h + "." + body, -1},
      {"four segments", good + ".x", -1},
      {"five segments", good + ".x.y", -1},
      {"header bad base64url", "%%." + body + "." + sig_text, -1},
      {"signature bad base64url", h + "." + body + "." + sig_text.substr(0, 300) + "*", -1},
      {"claims bad base64url", sign_input(h + ".e30*", active), -1},
      {"empty header", sign_input("." + body, active), -1},
      {"header not an object", token_of("[\"RS256\"]", claims, active), -1},
      {"header not JSON", token_of("{alg:RS256}", claims, active), -1},
      {"header too long", token_of(rs256_header(active.kid) + std::string(600, ' '), claims, active), -1},
      {"claims an array", rs("[]"), -1},
      {"claims a string", rs("\"sub\""), -1},
      {"claims null", rs("null"), -1},
      {"claims not JSON", rs(claims.substr(0, claims.size() - 1) + ","), -1},
      {"claims with a comment", rs(with_member(claims, "/*x*/\"c\":1")), -1},
      {"claims too long", rs(with_member(claims, "\"a\":\"" + std::string(12300, 'a') + "\"")), -1},
      {"claims empty", rs(""), -1},
      {"exp a string", rs(exp("\"1\"")), 0},
      {"exp a fraction", rs(exp("1.5")), 0},
      {"exp 0", rs(exp("0")), 0},
      {"exp negative", rs(exp("-1")), -3},
      {"exp one second past", rs(exp(std::to_string(now - 1))), -3},
      {"exp the current second", rs(exp(std::to_string(now))), 0, true},
      {"exp beyond 2038", rs(exp("4102444800")), 0},
      {"exp beyond 64 bits", rs(exp("18446744073709551615")), 0},
      {"no exp, however old", rs(with_member(claims, "\"iat\":1")), 0},
      {"signature followed by more text", good + "==A===.anything.at.all", -1},
      {"signature padded", good + "==", -1},
      {"signature with one padding mark", good + "=", -1},
      {"signature in the standard alphabet", retired_token.substr(0, retired_token.rfind('.') + 1) +
                                                  standard_alphabet(retired_sig), -1},
      {"signature with a spare bit set", unsigned_good + "." + spare_bit_set(sig_text), -1},
      {"signature broken by CR LF", unsigned_good + "." + sig_text.substr(0, 100) + "\r\n" + sig_text.substr(100), -1},
      {"signature with a blank inside", unsigned_good + "." + sig_text.substr(0, 100) + " " + sig_text.substr(100), -1},
      {"header padded, signed", sign_input(h + "=." + body, active), -1},
      {"claims padded, signed", sign_input(h + "." + body + "==", active), -1},
      {"claims with a line break, signed", sign_input(h + "." + body.substr(0, 4) + "\n" + body.substr(4), active), -1},
      {"claims in the standard alphabet, signed", sign_input(h + "." + standard_alphabet(body_dashed), active), -1},
      {"claims of one character more, signed", sign_input(h + "." + body_whole + "A", active), -1},
      {"claims with a spare bit set, signed", sign_input(h + "." + spare_bit_set(body_part), active), -1},
      {"claims in the URL alphabet, signed", sign_input(h + "." + body_dashed, active), 0},
      {"claims ending in a part group, signed", sign_input(h + "." + body_part, active), 0},
      {"alg RS25", with_alg("\"alg\":\"RS25\","), -1},
      {"alg RS256 with a NUL and more", with_alg("\"alg\":\"RS256\\u0000x\","), -1},
      {"kid with a NUL and more", token_of(rs256_header(std::string(active.kid) + "\\u0000x"), claims, active), -2},
      {"HS256 with the secret", hs(hs_alg("HS256")), 0},
      {"HS256 of 33 bytes, the first 32 right", hs(hs_alg("HS256"), 32, std::string(1, '\0')), -1},
      {"HS256 of 64 bytes, the first 32 right", hs(hs_alg("HS256"), 32, std::string(32, 'Z')), -1},
      {"HS256 of 31 bytes of the right MAC", hs(hs_alg("HS256"), 31), -1},
      {"alg HS512 with an HS256 MAC", hs(hs_alg("HS512")), -1},
      {"alg HS25 with an HS256 MAC", hs(hs_alg("HS25")), -1},
      {"alg HS256HS256 with an HS256 MAC", hs(hs_alg("HS256HS256")), -1},
      {"alg HS256 with a NUL and more, HS256 MAC", hs(hs_alg("HS256\\u0000x")), -1},
      {"alg hs256 with an HS256 MAC", hs(hs_alg("hs256")), -1},
  };
}

}  // namespace hostile_tokens
