// The raw work a code redemption at /token needs, with nothing around it: the
// client's secret checked in clients.json, the code taken out of tokens.json, the
// user read from users.json, one PKCS#8 key decode, two RS256 signatures (access
// token and ID token), the refresh token appended to tokens.json and the audit
// event to audit_log.json (three whole-file update cycles with bare yyjson and
// system calls), and the answer. The yardstick of the token program's redemption.
//   IDENTITY_DATA_DIR=... CODE=... CLIENT=... SECRET=... raw_token
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <utility>

#include "raw_work.h"

namespace {

// Gives an empty string when the key is missing or not a string, so the comparisons with the
// client, secret and user id below never see a null pointer.
std::string str(yyjson_val* obj, const char* key) {
  const char* s = yyjson_get_str(yyjson_obj_get(obj, key));
  return s ? s : "";
}

using Texts = std::initializer_list<std::pair<const char*, std::string>>;
using Ints = std::initializer_list<std::pair<const char*, int64_t>>;

// Signs RS256 with the key the compact claim set of the texts, then the integers.
std::string sign(const br_rsa_private_key* sk, const std::string& kid, Texts texts, Ints ints) {
  // Claims go in as given, texts first and then integers, so the payload keeps the order of the
  // caller's lists; strcpy copies each value because the strings passed in are temporaries.
  yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val* c = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, c);
  for (const auto& [name, value] : texts) yyjson_mut_obj_add_strcpy(doc, c, name, value.c_str());
  for (const auto& [name, value] : ints) yyjson_mut_obj_add_int(doc, c, name, value);
  // The header is written by hand in compact form, with the kid of the key that decoded, so that a
  // verifier can find the key again.
  std::string header = "{\"alg\":\"RS256\",\"typ\":\"JWT\",\"kid\":\"" + kid + "\"}";
  char* payload = yyjson_mut_write(doc, 0, nullptr);
  yyjson_mut_doc_free(doc);
  // 256 signature bytes take at most 344 characters in base64, so s has room for them.
  char a[1024], b[4096], s[400];
  zeb_base64url_encode(header.data(), header.size(), a, sizeof a);
  zeb_base64url_encode(payload, std::strlen(payload), b, sizeof b);
  std::free(payload);
  std::string input = std::string(a) + "." + b;
  unsigned char hash[32], sig[256];
  zeb_sha256(input.data(), input.size(), hash);
  // The hash of the ASCII input "header.payload" is signed with the i31 engine; all 256 bytes of
  // sig are then encoded, the signature length of a 2048-bit modulus.
  br_rsa_i31_pkcs1_sign(BR_HASH_OID_SHA256, hash, 32, sk, sig);
  zeb_base64url_encode(sig, sizeof sig, s, sizeof s);
  return input + "." + s;
}

}  // namespace

int main() {
  g_dir = std::getenv("IDENTITY_DATA_DIR");
  std::string code = std::getenv("CODE"), client = std::getenv("CLIENT"), secret = std::getenv("SECRET");
  // Read once, so iat, exp, expires_at and the audit ts all come from the same second; for
  // example, now = 1700000000 gives an access exp of 1700000900.
  const int64_t now = time(nullptr);

  std::string clients = slurp(g_dir + "/clients.json");
  yyjson_doc* cdoc = yyjson_read(clients.data(), clients.size(), 0);
  bool authenticated = false;
  size_t i, max;
  yyjson_val* v;
  // The loop does not stop at a match, so the last entry with this client_id decides whether the
  // secret is accepted.
  yyjson_arr_foreach(yyjson_doc_get_root(cdoc), i, max, v) {
    if (str(v, "client_id") == client) authenticated = str(v, "secret") == secret;
  }
  yyjson_doc_free(cdoc);
  // A wrong secret or an unknown client ends the run before tokens.json is locked or rewritten.
  if (!authenticated) return 1;

  std::string user_id, scope, nonce;
  int64_t auth_time = 0;
  // The code is read and removed inside one locked read-modify-write, so a second redemption of
  // the same code waits for the lock and then no longer finds it. A missing code still rewrites
  // the file unchanged.
  cycle("tokens.json", [&](yyjson_mut_doc*, yyjson_mut_val* root) {
    yyjson_mut_val* codes = yyjson_mut_obj_get(root, "auth_codes");
    yyjson_mut_val* rec = yyjson_mut_obj_get(codes, code.c_str());
    if (!rec) return;
    user_id = yyjson_mut_get_str(yyjson_mut_obj_get(rec, "user_id"));
    scope = yyjson_mut_get_str(yyjson_mut_obj_get(rec, "scope"));
    nonce = yyjson_mut_get_str(yyjson_mut_obj_get(rec, "nonce"));
    auth_time = yyjson_mut_get_sint(yyjson_mut_obj_get(rec, "auth_time"));
    yyjson_mut_obj_remove_key(codes, code.c_str());
  });
  // user_id is set only when the code's record was found, so an empty value means the code was
  // unknown.
  if (user_id.empty()) return 1;

  std::string users = slurp(g_dir + "/users.json");
  yyjson_doc* udoc = yyjson_read(users.data(), users.size(), 0);
  std::string username, email;
  // An unmatched user leaves username and email empty, and both tokens are still signed with those
  // empty claims.
  yyjson_arr_foreach(yyjson_doc_get_root(udoc), i, max, v) {
    if (str(v, "id") == user_id) username = str(v, "username"), email = str(v, "email");
  }
  yyjson_doc_free(udoc);

  RawKey key;
  // Passing null selects the key named by "active" in keys.json.
  const br_rsa_private_key* sk = key.decode(nullptr);
  if (!sk) return 1;
  const char* iss = "http://127.0.0.1:8080";
  char jti[32], rt[64];
  zeb_random_token(jti, sizeof jti, 12);
  std::string access = sign(sk, key.kid,
                            {{"iss", iss}, {"sub", user_id}, {"username", username},
                             {"preferred_username", username}, {"email", email}, {"client_id", client},
                             {"aud", client}, {"scope", scope}, {"jti", jti}, {"token_use", "access"}},
                            {{"iat", now}, {"exp", now + 900}});
  // at_hash is the first 16 of the 32 SHA-256 bytes of the whole access token, which comes to 22
  // base64url characters and fits in at_hash.
  unsigned char digest[32];
  char at_hash[32];
  zeb_sha256(access.data(), access.size(), digest);
  zeb_base64url_encode(digest, 16, at_hash, sizeof at_hash);
  // The ID token lives 86400 s, one day, and carries the auth_time and nonce from the code's
  // record.
  std::string id_token = sign(sk, key.kid,
                              {{"iss", iss}, {"sub", user_id}, {"aud", client}, {"preferred_username", username},
                               {"email", email}, {"nonce", nonce}, {"at_hash", at_hash}, {"token_use", "id"}},
                              {{"auth_time", auth_time}, {"iat", now}, {"exp", now + 86400}});

  // The random text starts after "rt_", with 61 bytes of room.
  std::strcpy(rt, "rt_");
  zeb_random_token(rt + 3, sizeof rt - 3, 32);
  // A new refresh token starts its own family, named by itself, and expires in 2419200 s, that is
  // 28 days.
  cycle("tokens.json", [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
    yyjson_mut_val* r = yyjson_mut_arr_add_obj(doc, yyjson_mut_obj_get(root, "refresh"));
    yyjson_mut_obj_add_str(doc, r, "token", rt);
    yyjson_mut_obj_add_strcpy(doc, r, "user_id", user_id.c_str());
    yyjson_mut_obj_add_strcpy(doc, r, "username", username.c_str());
    yyjson_mut_obj_add_strcpy(doc, r, "client_id", client.c_str());
    yyjson_mut_obj_add_strcpy(doc, r, "scope", scope.c_str());
    yyjson_mut_obj_add_str(doc, r, "family", rt);
    yyjson_mut_obj_add_int(doc, r, "expires_at", now + 2419200);
  });
  // After the append, the oldest events are removed first until at most 2000 remain.
  cycle("audit_log.json", [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
    yyjson_mut_val* e = yyjson_mut_arr_add_obj(doc, root);
    yyjson_mut_obj_add_int(doc, e, "ts", now);
    yyjson_mut_obj_add_str(doc, e, "event", "token_issued");
    yyjson_mut_obj_add_strcpy(doc, e, "user_id", user_id.c_str());
    yyjson_mut_obj_add_strcpy(doc, e, "username", username.c_str());
    yyjson_mut_obj_add_str(doc, e, "ip", "127.0.0.1");
    yyjson_mut_obj_add_strcpy(doc, e, "detail", (client + " authorization_code").c_str());
    while (yyjson_mut_arr_size(root) > 2000) yyjson_mut_arr_remove_first(root);
  });
  // The answer is printed only after both files have been rewritten, and its expires_in of 900
  // matches the access token's exp.
  std::printf("Content-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\nPragma: no-cache\r\n"
              "X-Content-Type-Options: nosniff\r\n\r\n{\"access_token\":\"%s\",\"token_type\":\"Bearer\","
              "\"expires_in\":900,\"scope\":\"%s\",\"id_token\":\"%s\",\"refresh_token\":\"%s\"}\n",
              access.c_str(), scope.c_str(), id_token.c_str(), rt);
  return 0;
}
