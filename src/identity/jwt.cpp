// Signed tokens: verification of RS256 and HS256 tokens, RS256 signing and the
// three kinds of token the provider mints.
#include <yyjson.h>

#include <cstring>
#include <sstream>
#include <string>

#include "crypto.h"
#include "identity_common.h"
#include "platform.h"
#include "rsa_key.h"
#include "store.h"
#include "tokens.h"
#include "zeb_cgi.h"

using zeb::DocPtr;
using zeb::JsonText;
using zeb::MutDocPtr;

namespace {

constexpr size_t kHeaderMax = 511;
// Room for an ID token that carries a nonce of 2047 bytes whole, even with every
// byte of it written as a six-character JSON escape in the worst case of a few.
constexpr size_t kClaimsMax = 12287;
constexpr size_t kRsaSigLen = kKeyBits / 8;
constexpr size_t kHmacLen = 32;
constexpr size_t kHashLen = 32;
constexpr size_t kHeaderTextCap = 256;   // encoded header
constexpr size_t kClaimsTextCap = 16384;  // encoded claim set and its NUL
constexpr uint32_t kDefaultLifetime = 3600;

// Decodes a segment of at most limit bytes into buf (limit + 2 bytes), NUL-
// terminated. Decoding one byte more than the limit makes a longer part fail
// instead of being cut to a prefix that might still check. Only the canonical
// encoding is taken: any other spelling of the same bytes (padding, white space,
// the other alphabet, stray bits, text after the end) would let the same token
// pass in many forms. Returns the length, or -1.
long decode_part(const char* text, size_t len, unsigned char* buf, size_t limit) {
  size_t n = 0;
  if (zeb_base64url_decode_canonical(text, len, buf, limit + 1, &n) != 0 || n > limit) return -1;
  buf[n] = '\0';
  return static_cast<long>(n);
}

DocPtr parse_object(const unsigned char* text, size_t len) {
  DocPtr doc(yyjson_read(reinterpret_cast<const char*>(text), len, YYJSON_READ_NOFLAG));
  if (doc && !yyjson_is_obj(yyjson_doc_get_root(doc.get()))) doc.reset();
  return doc;
}

// A JSON integer that fits in signed 64 bits; false for anything else.
bool int_member(yyjson_val* obj, const char* name, int64_t* out) {
  yyjson_val* v = zeb::json_member(obj, name);
  if (yyjson_is_sint(v)) {
    *out = yyjson_get_sint(v);
    return true;
  }
  if (yyjson_is_uint(v) && yyjson_get_uint(v) <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(yyjson_get_uint(v));
    return true;
  }
  return false;
}

int check_hs256(const char* input, size_t input_len, const unsigned char* sig, size_t sig_len) {
  if (sig_len != kHmacLen) return -1;
  unsigned char secret[32];
  if (id_get_secret_key(secret) != 0) return -1;
  unsigned char mac[kHmacLen];
  zeb_hmac_sha256(secret, sizeof secret, input, input_len, mac);
  zeb_wipe(secret, sizeof secret);
  return zeb_ct_equal(mac, kHmacLen, sig, kHmacLen) ? 0 : -2;
}

int check_rs256(const char* input, size_t input_len, const unsigned char* sig, size_t sig_len,
                const char* kid) {
  if (sig_len != kRsaSigLen) return -1;
  const id_rsa_public_key* pk = nullptr;
  if (kid[0] == '\0' || id_keys_find(kid, nullptr, &pk) != 0) return -2;
  unsigned char hash[kHashLen];
  zeb_sha256(input, input_len, hash);
  // The check only recovers the hash that the signature carries; it proves nothing
  // about this token until that hash is compared with the token's own.
  unsigned char signed_hash[kHashLen];
  if (id_rsa_vrfy_engine()(sig, sig_len, BR_HASH_OID_SHA256, kHashLen, &pk->key, signed_hash) != 1) {
    return -2;
  }
  return zeb_ct_equal(hash, kHashLen, signed_hash, kHashLen) ? 0 : -2;
}

void fill_claims(yyjson_val* c, id_jwt_claims* out) {
  std::memset(out, 0, sizeof *out);
  zeb_strlcpy(out->iss, zeb::json_str(c, "iss"), sizeof out->iss);
  zeb_strlcpy(out->sub, zeb::json_str(c, "sub"), sizeof out->sub);
  const char* user = zeb::json_member(c, "username") ? "username" : "preferred_username";
  zeb_strlcpy(out->username, zeb::json_str(c, user), sizeof out->username);
  zeb_strlcpy(out->email, zeb::json_str(c, "email"), sizeof out->email);
  zeb_strlcpy(out->aud, zeb::json_str(c, "aud"), sizeof out->aud);
  zeb_strlcpy(out->scope, zeb::json_str(c, "scope"), sizeof out->scope);
  zeb_strlcpy(out->jti, zeb::json_str(c, "jti"), sizeof out->jti);
  zeb_strlcpy(out->token_use, zeb::json_str(c, "token_use"), sizeof out->token_use);
  if (!int_member(c, "exp", &out->exp)) out->exp = 0;
  if (!int_member(c, "iat", &out->iat)) out->iat = 0;
}

// A claim set under construction in a document of its own: claims are added in
// call order, and a claim that cannot be added makes the whole set fail rather
// than be signed incomplete.
struct ClaimSet {
  MutDocPtr doc{yyjson_mut_doc_new(nullptr)};
  zeb::RecordBuilder claims{doc.get()};

  // Signs the compact text of the set into out. Returns 0 or -1.
  int sign(char* out, size_t cap) {
    yyjson_mut_val* root = claims.done();
    if (!root) return -1;
    yyjson_mut_doc_set_root(doc.get(), root);
    JsonText json(yyjson_mut_write(doc.get(), YYJSON_WRITE_NOFLAG, nullptr), &std::free);
    if (!json) return -1;
    return id_jwt_sign_rs256(json.get(), out, cap);
  }
};

// The leading claims of both forms of ID token; sub is left out when null.
void add_id_claims(zeb::RecordBuilder& c, const char* iss, const char* sub, const char* username,
                   const char* email, const char* aud, const char* nonce) {
  c.str_given("iss", iss)
      .str_given("sub", sub)
      .str("aud", zeb::or_empty(aud))
      .str("preferred_username", zeb::or_empty(username))
      .str_nonempty("email", email)
      .str_nonempty("nonce", nonce);
}

void add_times(zeb::RecordBuilder& c, int64_t now, uint32_t lifetime) {
  c.sint("iat", now).sint("exp", now + static_cast<int64_t>(lifetime ? lifetime : kDefaultLifetime));
}

// The closing claims of an ID token with token_use: auth_time when > 0, at_hash of
// access_token when given, token_use, iat and exp.
int sign_id_token(ClaimSet& set, const char* access_token, int64_t auth_time, uint32_t lifetime,
                  char* out, size_t cap, const char* amr = nullptr, const char* acr = nullptr) {
  zeb::RecordBuilder& c = set.claims;
  if (auth_time > 0) c.sint("auth_time", auth_time);
  if (amr && *amr) {
    yyjson_mut_val* list = yyjson_mut_arr(set.doc.get());
    std::istringstream words(amr);
    for (std::string w; words >> w;) {
      if (!list || !yyjson_mut_arr_add_strcpy(set.doc.get(), list, w.c_str())) c.fail();
    }
    c.val("amr", list);
  }
  c.str_nonempty("acr", acr);
  if (access_token && access_token[0]) {
    unsigned char digest[kHashLen];
    zeb_sha256(access_token, std::strlen(access_token), digest);
    char at_hash[32];
    if (zeb_base64url_encode(digest, kHashLen / 2, at_hash, sizeof at_hash) < 0) c.fail();
    else c.str("at_hash", at_hash);
  }
  c.str("token_use", "id");
  add_times(c, zeb_time_now(), lifetime);
  return set.sign(out, cap);
}

}  // namespace

namespace {

// id_jwt_verify; with expired_ok, an expired token fills *claims too (and still
// answers -3).
int verify(const char* token, id_jwt_claims* claims, bool expired_ok) {
  if (token == nullptr || token[0] == '\0') return -1;
  const char* dot1 = std::strchr(token, '.');
  const char* dot2 = dot1 ? std::strchr(dot1 + 1, '.') : nullptr;
  if (dot2 == nullptr || std::strchr(dot2 + 1, '.') != nullptr) return -1;

  unsigned char header[kHeaderMax + 2];
  long header_len = decode_part(token, static_cast<size_t>(dot1 - token), header, kHeaderMax);
  DocPtr hdoc = header_len < 0 ? nullptr : parse_object(header, static_cast<size_t>(header_len));
  if (!hdoc) return -1;
  yyjson_val* h = yyjson_doc_get_root(hdoc.get());
  // Names are compared whole, over their stored length: "HS256x" or "HS256" with
  // a NUL and more is no algorithm, and a kid that does not fit names no key.
  yyjson_val* alg = zeb::json_member(h, "alg");
  yyjson_val* kid_member = zeb::json_member(h, "kid");
  const char* kid_text = zeb::json_str(h, "kid");
  size_t kid_len = yyjson_is_str(kid_member) ? yyjson_get_len(kid_member) : 0;
  char kid[24] = "";
  if (kid_len < sizeof kid && std::strlen(kid_text) == kid_len) std::memcpy(kid, kid_text, kid_len + 1);

  unsigned char sig[kRsaSigLen + 2];
  long sig_len = decode_part(dot2 + 1, std::strlen(dot2 + 1), sig, kRsaSigLen);
  if (sig_len < 0) return -1;
  size_t input_len = static_cast<size_t>(dot2 - token);
  int rc;
  if (yyjson_equals_str(alg, "HS256")) {
    rc = check_hs256(token, input_len, sig, static_cast<size_t>(sig_len));
  } else if (yyjson_equals_str(alg, "RS256")) {
    rc = check_rs256(token, input_len, sig, static_cast<size_t>(sig_len), kid);
  } else {
    return -1;  // an unsecured token too
  }
  if (rc != 0) return rc;

  unsigned char body[kClaimsMax + 2];
  long body_len = decode_part(dot1 + 1, static_cast<size_t>(dot2 - dot1 - 1), body, kClaimsMax);
  DocPtr cdoc = body_len < 0 ? nullptr : parse_object(body, static_cast<size_t>(body_len));
  if (!cdoc) return -1;
  yyjson_val* c = yyjson_doc_get_root(cdoc.get());
  int64_t exp = 0;
  bool expired = int_member(c, "exp", &exp) && exp != 0 && exp < zeb_time_now();
  if (claims && (!expired || expired_ok)) fill_claims(c, claims);
  return expired ? -3 : 0;
}

}  // namespace

extern "C" int id_jwt_verify(const char* token, id_jwt_claims* claims) {
  return verify(token, claims, false);
}

extern "C" int id_jwt_verify_hint(const char* token, id_jwt_claims* claims) {
  return verify(token, claims, true);
}

extern "C" int id_jwt_sign_rs256(const char* claims, char* out, size_t cap) {
  if (claims == nullptr || out == nullptr) return -1;
  const id_rsa_private_key* sk = nullptr;
  char kid[24];
  if (id_keys_get_active(&sk, nullptr, kid, sizeof kid) != 0) return -1;
  char header[128];
  int header_len = zeb_snprintf(header, sizeof header, "{\"alg\":\"RS256\",\"typ\":\"JWT\",\"kid\":\"%s\"}", kid);
  if (header_len < 0 || static_cast<size_t>(header_len) >= sizeof header) return -1;

  // The signing input is built in place: encoded header, ".", encoded claim set.
  char input[kHeaderTextCap + kClaimsTextCap];
  int h64 = zeb_base64url_encode(header, static_cast<size_t>(header_len), input, kHeaderTextCap);
  if (h64 < 0) return -1;
  input[h64] = '.';
  int c64 = zeb_base64url_encode(claims, std::strlen(claims), input + h64 + 1, kClaimsTextCap);
  if (c64 < 0) return -1;
  size_t input_len = static_cast<size_t>(h64) + 1 + static_cast<size_t>(c64);

  unsigned char hash[kHashLen];
  zeb_sha256(input, input_len, hash);
  unsigned char sig[kRsaSigLen];
  if ((sk->key.n_bitlen + 7) / 8 != kRsaSigLen ||
      id_rsa_sign_engine()(BR_HASH_OID_SHA256, hash, kHashLen, &sk->key, sig) != 1) {
    return -1;
  }
  if (input_len + 1 >= cap) return -1;
  std::memcpy(out, input, input_len);
  out[input_len] = '.';
  return zeb_base64url_encode(sig, sizeof sig, out + input_len + 1, cap - input_len - 1) < 0 ? -1 : 0;
}

extern "C" int id_jwt_mint_access_token(const char* iss, const char* sub, const char* username,
                                        const char* email, const char* client_id,
                                        const char* scope, uint32_t lifetime, char* out,
                                        size_t cap) {
  return id_jwt_mint_access_token_jti(iss, sub, username, email, client_id, scope, lifetime, nullptr,
                                      out, cap);
}

extern "C" int id_jwt_mint_access_token_jti(const char* iss, const char* sub, const char* username,
                                            const char* email, const char* client_id,
                                            const char* scope, uint32_t lifetime,
                                            const char* given_jti, char* out, size_t cap) {
  int64_t now = zeb_time_now();
  char jti[32] = "";
  ClaimSet set;
  zeb::RecordBuilder& c = set.claims;
  // A failed random source fails the token instead of giving it an unfilled jti.
  if (given_jti && *given_jti) zeb_strlcpy(jti, given_jti, sizeof jti);
  else if (zeb::random_id(zeb::kAccessTokenId, jti, sizeof jti) != 0) c.fail();
  c.str_given("iss", iss)
      .str_given("sub", sub)
      .str("username", zeb::or_empty(username))
      .str("preferred_username", zeb::or_empty(username))
      .str_nonempty("email", email)
      .str_nonempty("client_id", client_id)
      .str_nonempty("aud", client_id)
      .str("scope", scope && scope[0] ? scope : "openid profile")
      .str("jti", jti)
      .str("token_use", "access");
  add_times(c, now, lifetime);
  return set.sign(out, cap);
}

extern "C" int id_jwt_mint_id_token(const char* iss, const char* sub, const char* username,
                                    const char* email, const char* aud, const char* nonce,
                                    uint32_t lifetime, char* out, size_t cap) {
  int64_t now = zeb_time_now();
  ClaimSet set;
  add_id_claims(set.claims, iss, sub, username, email, aud, nonce);
  add_times(set.claims, now, lifetime);
  return set.sign(out, cap);
}

extern "C" int id_jwt_mint_id_token_v2(const char* iss, const char* sub, const char* username,
                                       const char* email, const char* aud, const char* nonce,
                                       const char* access_token, int64_t auth_time,
                                       uint32_t lifetime, char* out, size_t cap) {
  ClaimSet set;
  add_id_claims(set.claims, iss, zeb::or_empty(sub), username, email, aud, nonce);
  return sign_id_token(set, access_token, auth_time, lifetime, out, cap);
}

extern "C" int id_jwt_mint_id_token_v3(const char* iss, const char* sub, const char* aud,
                                       const char* nonce, const char* access_token,
                                       int64_t auth_time, const id_user_claims* claims,
                                       uint32_t lifetime, char* out, size_t cap) {
  return id_jwt_mint_id_token_v4(iss, sub, aud, nonce, access_token, auth_time, nullptr, nullptr,
                                 claims, lifetime, out, cap);
}

extern "C" int id_jwt_mint_id_token_v4(const char* iss, const char* sub, const char* aud,
                                       const char* nonce, const char* access_token,
                                       int64_t auth_time, const char* amr, const char* acr,
                                       const id_user_claims* claims, uint32_t lifetime,
                                       char* out, size_t cap) {
  ClaimSet set;
  zeb::RecordBuilder& c = set.claims;
  c.str_given("iss", iss).str("sub", zeb::or_empty(sub)).str("aud", zeb::or_empty(aud));
  // A claim the scope did not grant is left out, never given empty.
  if (claims) {
    c.str_nonempty("preferred_username", claims->preferred_username)
        .str_nonempty("name", claims->name)
        .str_nonempty("email", claims->email);
    if (claims->email_verified >= 0) c.boolean("email_verified", claims->email_verified != 0);
  }
  c.str_nonempty("nonce", nonce);
  return sign_id_token(set, access_token, auth_time, lifetime, out, cap, amr, acr);
}
