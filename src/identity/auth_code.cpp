// Authorization codes in the "auth_codes" object of tokens.json: issue, and a
// single redemption attempt with client, redirect URI and PKCE checks.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "platform.h"
#include "store.h"
#include "tokens.h"
#include "zeb_cgi.h"

namespace {

constexpr int64_t kCodeLifetime = 600;
// Open codes one user may hold for one client; a new one retires the oldest. A
// browser that asks again and again cannot grow the store by more.
constexpr int kOpenCodesPerClient = 5;

// The name of a redeemed code's entry: the hex SHA-256 of the code.
struct CodeDigest {
  char hex[65];
  explicit CodeDigest(const char* code) {
    unsigned char digest[32];
    zeb_sha256(code, std::strlen(code), digest);
    zeb_hex_encode(digest, sizeof digest, hex, sizeof hex);
  }
};

// Whether a code record belongs to user_id and client_id.
bool code_of(yyjson_mut_val* rec, const char* user_id, const char* client_id) {
  return zeb::same(zeb::json_str(rec, "user_id"), user_id) &&
         zeb::same(zeb::json_str(rec, "client_id"), zeb::or_empty(client_id));
}

// Retires the oldest of the user's open codes for the client beyond the limit
// (a code issued for no user, by an operator, has none). Codes are appended in
// order of issue, so the first ones met are the oldest.
void retire_oldest(yyjson_mut_val* codes, const char* user_id, const char* client_id) {
  if (!user_id || !*user_id) return;
  int open = 0;
  yyjson_mut_obj_iter it = yyjson_mut_obj_iter_with(codes);
  while (yyjson_mut_val* key = yyjson_mut_obj_iter_next(&it))
    if (code_of(yyjson_mut_obj_iter_get_val(key), user_id, client_id)) ++open;
  int excess = open - kOpenCodesPerClient;
  zeb::json_obj_remove_if(codes, [&](yyjson_mut_val*, yyjson_mut_val* rec) {
    if (excess <= 0 || !code_of(rec, user_id, client_id)) return false;
    --excess;
    return true;
  });
}

// The "redeemed" object of root, created at its end when the name is missing;
// null when it cannot be made or a member of another type holds the name.
yyjson_mut_val* redeemed_of(yyjson_mut_doc* doc, yyjson_mut_val* root) {
  if (!zeb::json_member(root, "redeemed")) yyjson_mut_obj_add_val(doc, root, "redeemed", yyjson_mut_obj(doc));
  return zeb::json_obj(root, "redeemed");
}

// What the first redemption of a code issued, as its entry holds it.
struct Issued {
  std::string family, jti, client_id, user_id;
  int64_t jti_exp = 0;
  std::vector<std::pair<std::string, int64_t>> rotated;  // jti and expiry, from "rotations"
};

// The whole stored text of a member (embedded NULs included), "" when it is
// missing or not a string.
std::string member_text(yyjson_mut_val* rec, const char* key) {
  yyjson_mut_val* v = zeb::json_member(rec, key);
  if (!yyjson_mut_is_str(v)) return {};
  return std::string(yyjson_mut_get_str(v), yyjson_mut_get_len(v));
}

// What redemption takes out of a code record before the record is removed.
struct Stored {
  std::string user_id, username, client_id, redirect_uri, scope, code_challenge,
      code_challenge_method, nonce, amr, acr;
  int64_t auth_time = 0;
  int64_t expires_at = 0;
};

Stored read_code(yyjson_mut_val* rec) {
  Stored s;
  s.user_id = member_text(rec, "user_id");
  s.username = member_text(rec, "username");
  s.client_id = member_text(rec, "client_id");
  s.redirect_uri = member_text(rec, "redirect_uri");
  s.scope = member_text(rec, "scope");
  s.code_challenge = member_text(rec, "code_challenge");
  s.code_challenge_method = member_text(rec, "code_challenge_method");
  s.nonce = member_text(rec, "nonce");
  // Codes issued before sign-in methods were recorded came from a password.
  s.amr = member_text(rec, "amr");
  if (s.amr.empty()) s.amr = "pwd";
  s.acr = member_text(rec, "acr");
  s.auth_time = zeb::json_int(rec, "auth_time");
  s.expires_at = zeb::json_int(rec, "expires_at");
  return s;
}

// True when the verifier answers the stored challenge. Both comparisons run over
// the whole length so that timing tells nothing about how much of it matched.
bool pkce_ok(const Stored& s, const char* verifier) {
  if (!verifier || !*verifier) return false;
  const std::string& challenge = s.code_challenge;
  if (s.code_challenge_method == "S256") {
    unsigned char digest[32];
    char encoded[64];
    zeb_sha256(verifier, std::strlen(verifier), digest);
    int n = zeb_base64url_encode(digest, sizeof digest, encoded, sizeof encoded);
    if (n < 0) return false;
    return zeb_ct_equal(encoded, static_cast<size_t>(n), challenge.data(), challenge.size());
  }
  // "plain" and every other name, "s256" included, compare the verifier itself.
  return zeb_ct_equal(verifier, std::strlen(verifier), challenge.data(), challenge.size());
}

void fill_record(const Stored& s, id_auth_code_record* out) {
  std::memset(out, 0, sizeof *out);
  zeb_strlcpy(out->user_id, s.user_id.c_str(), sizeof out->user_id);
  zeb_strlcpy(out->username, s.username.c_str(), sizeof out->username);
  zeb_strlcpy(out->client_id, s.client_id.c_str(), sizeof out->client_id);
  zeb_strlcpy(out->redirect_uri, s.redirect_uri.c_str(), sizeof out->redirect_uri);
  zeb_strlcpy(out->scope, s.scope.c_str(), sizeof out->scope);
  zeb_strlcpy(out->code_challenge, s.code_challenge.c_str(), sizeof out->code_challenge);
  zeb_strlcpy(out->code_challenge_method, s.code_challenge_method.c_str(),
              sizeof out->code_challenge_method);
  zeb_strlcpy(out->nonce, s.nonce.c_str(), sizeof out->nonce);
  zeb_strlcpy(out->amr, s.amr.c_str(), sizeof out->amr);
  zeb_strlcpy(out->acr, s.acr.c_str(), sizeof out->acr);
  out->auth_time = s.auth_time;
}

// id_auth_code_consume, recording with the redemption the jti (null: none) and
// its retention of the access token it will issue.
int redeem(const char* code, const char* client_id, const char* redirect_uri,
           const char* code_verifier, const char* jti, int64_t jti_exp, id_auth_code_record* out) {
  if (!code || !*code || !client_id || !*client_id) return -1;
  Stored s;
  int64_t now = 0;
  const CodeDigest digest(code);
  bool reused = false;
  Issued first;
  // The code and its redeemed entry decide; a code presented again also ends the
  // refresh tokens of the family its entry names, learned from the entry.
  zeb::Learning family;
  zeb::StoreResult r = family.run("code redemption", [&](zeb::Learning& l) {
    zeb::Scope scope = l.scope([&] {
      zeb::Scope s;
      s.key("auth_codes", code).key("redeemed", digest.hex);
      if (l.known()) s.by("refresh", "family", l.learned());
      return s;
    });
    return zeb::tokens_change(scope, l.each_run([&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
      s = {};
      now = 0;
      reused = false;
      first = {};
      yyjson_mut_val* codes = zeb::json_obj(root, "auth_codes");
      yyjson_mut_val* rec = zeb::json_obj(codes, code);
      if (!rec) {
        // A code presented again: what its first redemption issued may be in the
        // wrong hands, so it ends now (RFC 6749 section 4.1.2).
        yyjson_mut_val* entry = zeb::json_obj(zeb::json_obj(root, "redeemed"), digest.hex);
        if (!entry) return zeb::Change::Discard;
        const char* fam = zeb::json_str(entry, "family");
        if (*fam && !l.holds(fam)) return zeb::Change::Discard;
        reused = true;
        first = {fam, zeb::json_str(entry, "jti"), zeb::json_str(entry, "client_id"),
                 zeb::json_str(entry, "user_id"), zeb::json_int(entry, "jti_exp"), {}};
        size_t idx, max;
        yyjson_mut_val *key, *exp;
        yyjson_mut_obj_foreach(zeb::json_obj(entry, "rotations"), idx, max, key, exp)
            first.rotated.emplace_back(yyjson_mut_get_str(key), zeb::json_as_int(exp));
        zeb::refresh_remove_family(root, first.family.c_str());
        yyjson_mut_obj_remove_key(entry, "reused");
        return yyjson_mut_obj_add_true(doc, entry, "reused") ? zeb::Change::Save : zeb::Change::Discard;
      }
      s = read_code(rec);
      now = zeb_time_now();
      // The code is used up by this attempt whatever the checks decide, so that a
      // code that leaked with a wrong client or verifier cannot be tried again; its
      // entry in "redeemed" lets a second presentation undo what this one issues.
      yyjson_mut_obj_remove_keyn(codes, code, std::strlen(code));
      // Kept until the code would have expired or, when later, its access token does.
      zeb::RecordBuilder b(doc);
      b.str("client_id", s.client_id.c_str()).str("user_id", s.user_id.c_str());
      if (jti) b.str("jti", jti).sint("jti_exp", jti_exp);
      yyjson_mut_val* entry = b.sint("expires_at", std::max(s.expires_at, jti ? jti_exp : 0)).done();
      yyjson_mut_val* redeemed = redeemed_of(doc, root);
      yyjson_mut_obj_remove_key(redeemed, digest.hex);
      return zeb::json_obj_put(doc, redeemed, digest.hex, entry) ? zeb::Change::Save : zeb::Change::Discard;
    }));
  });
  if (reused) {
    // The access token of the first redemption goes onto the revocation list; a
    // failure here is retried by the next presentation of the code.
    if (!first.jti.empty()) first.rotated.emplace_back(first.jti, first.jti_exp);
    for (const auto& [jti, exp] : first.rotated)
      id_revoke_add_jti(jti.c_str(), exp, first.user_id.c_str(), first.client_id.c_str());
    return -1;
  }
  // A removal that was not written would let the same code be redeemed again.
  if (r != zeb::StoreResult::Saved) return -1;

  if (s.expires_at < now) return -2;
  if (s.client_id.empty() || !zeb::same(s.client_id, client_id)) return -3;
  // Compared in full: a cut copy would refuse a long URI that matches, or accept
  // one that differs only past the cut.
  if (redirect_uri && *redirect_uri && !s.redirect_uri.empty() &&
      !zeb::same(s.redirect_uri, redirect_uri))
    return -4;
  if (!s.code_challenge.empty() && !pkce_ok(s, code_verifier)) return -5;
  if (out) fill_record(s, out);
  return 0;
}

}  // namespace

extern "C" {

int id_auth_code_create_v(const char* user_id, const char* username, const char* client_id,
                          const char* redirect_uri, const char* scope, const char* code_challenge,
                          const char* code_challenge_method, const char* nonce, int64_t auth_time,
                          char* out_code, size_t cap) {
  return id_auth_code_create_amr(user_id, username, client_id, redirect_uri, scope, code_challenge,
                                 code_challenge_method, nonce, auth_time, nullptr, nullptr,
                                 out_code, cap);
}

int id_auth_code_create_amr(const char* user_id, const char* username, const char* client_id,
                            const char* redirect_uri, const char* scope,
                            const char* code_challenge, const char* code_challenge_method,
                            const char* nonce, int64_t auth_time, const char* amr,
                            const char* acr, char* out_code, size_t cap) {
  char code[256];
  if (zeb::random_id(zeb::kAuthCode, code, sizeof code) != 0) return -1;
  // The new code's place, and the user's open codes: the oldest beyond the limit go.
  zeb::Scope records;
  records.key("auth_codes", code);
  if (user_id && *user_id) records.by("auth_codes", "user_id", user_id);
  zeb::StoreResult r = zeb::tokens_change(records, [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
    // An "auth_codes" of another type cannot hold the code: hand out none that
    // could never be redeemed, and leave the file as it is.
    yyjson_mut_val* codes = zeb::json_obj(root, "auth_codes");
    if (!codes) return zeb::Change::Discard;
    zeb::RecordBuilder b(doc);
    b.str_given("user_id", user_id)
        .str_given("username", username)
        .str_given("client_id", client_id)
        .str_given("redirect_uri", redirect_uri)
        .str("scope", scope && *scope ? scope : "openid profile")
        .str("code_challenge", zeb::or_empty(code_challenge))
        .str("code_challenge_method",
             code_challenge_method && *code_challenge_method ? code_challenge_method : "plain")
        .str_nonempty("nonce", nonce)
        .str_nonempty("amr", amr)
        .str_nonempty("acr", acr);
    if (auth_time > 0) b.sint("auth_time", auth_time);
    b.sint("expires_at", zeb_time_now() + kCodeLifetime);
    if (!zeb::json_obj_put(doc, codes, code, b.done())) return zeb::Change::Discard;
    retire_oldest(codes, user_id, client_id);
    return zeb::Change::Save;
  });
  if (r != zeb::StoreResult::Saved) return -1;
  if (out_code && cap > 0) zeb_strlcpy(out_code, code, cap);
  return 0;
}

int id_auth_code_create(const char* user_id, const char* username, const char* client_id,
                        const char* redirect_uri, const char* scope, const char* code_challenge,
                        const char* code_challenge_method, char* out_code, size_t cap) {
  return id_auth_code_create_v(user_id, username, client_id, redirect_uri, scope, code_challenge,
                               code_challenge_method, nullptr, 0, out_code, cap);
}

int id_auth_code_consume(const char* code, const char* client_id, const char* redirect_uri,
                         const char* code_verifier, id_auth_code_record* out) {
  return redeem(code, client_id, redirect_uri, code_verifier, nullptr, 0, out);
}

int id_auth_code_redeem(const char* code, const char* client_id, const char* redirect_uri,
                        const char* code_verifier, uint32_t access_lifetime, char* jti_out,
                        size_t jti_cap, int64_t* jti_exp, id_auth_code_record* out) {
  char jti[32];
  if (zeb::random_id(zeb::kAccessTokenId, jti, sizeof jti) != 0) return -1;
  // The token is minted a moment after this: its expiry may fall a second or two
  // later than the one computed here.
  const int64_t exp = zeb_time_now() + access_lifetime + 60;
  int rc = redeem(code, client_id, redirect_uri, code_verifier, jti, exp, out);
  if (rc != 0) return rc;
  if (jti_out && jti_cap > 0) zeb_strlcpy(jti_out, jti, jti_cap);
  if (jti_exp) *jti_exp = exp;
  return 0;
}

int id_auth_code_grant(const char* code, const char* user_id, const char* username,
                       const char* client_id, const char* scope, char* out_refresh, size_t cap) {
  if (!code || !*code) return -1;
  char token[256];
  if (zeb::refresh_make_token(token, sizeof token) != 0) return -1;
  const CodeDigest digest(code);
  int result = -1;
  // The code's redeemed entry decides (a code presented again meanwhile refuses);
  // the new token's place.
  zeb::Scope records;
  records.key("redeemed", digest.hex).key("refresh", token);
  zeb::StoreResult r = zeb::tokens_change(records, [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
    result = -1;
    yyjson_mut_val* entry = zeb::json_obj(zeb::json_obj(root, "redeemed"), digest.hex);
    if (!entry) return zeb::Change::Discard;
    if (yyjson_mut_is_true(zeb::json_member(entry, "reused"))) {
      result = -2;
      return zeb::Change::Discard;
    }
    // The token and its record with the code are written in one save, so that a
    // second presentation always finds the family it has to end.
    yyjson_mut_obj_remove_key(entry, "family");
    if (!zeb::refresh_append_new(doc, root, token, user_id, username, client_id, scope) ||
        !yyjson_mut_obj_add_strcpy(doc, entry, "family", token))
      return zeb::Change::Discard;
    result = 0;
    return zeb::Change::Save;
  });
  if (result != 0) return result;
  if (r != zeb::StoreResult::Saved) return -1;
  if (out_refresh && cap > 0) zeb_strlcpy(out_refresh, token, cap);
  return 0;
}

}  // extern "C"

int zeb::codes_remove_user(yyjson_mut_val* root, const char* user_id, const char* client_id) {
  return static_cast<int>(zeb::json_obj_remove_if(zeb::json_obj(root, "auth_codes"), [&](yyjson_mut_val*, yyjson_mut_val* rec) {
    return yyjson_mut_is_obj(rec) && zeb::same(zeb::json_str(rec, "user_id"), user_id) &&
           (!client_id || zeb::same(zeb::json_str(rec, "client_id"), client_id));
  }));
}

void zeb::codes_select_user(yyjson_val* root, const char* user_id, Drops* drop) {
  size_t idx, max;
  yyjson_val *key, *rec;
  yyjson_obj_foreach(zeb::json_obj(root, "auth_codes"), idx, max, key, rec) {
    if (yyjson_is_obj(rec) && zeb::same(zeb::json_str(rec, "user_id"), user_id)) drop->push_back(rec);
  }
}

bool zeb::redeemed_note_jti(yyjson_mut_doc* doc, yyjson_mut_val* root, const char* family,
                            const char* jti, int64_t jti_exp) {
  size_t idx, max;
  yyjson_mut_val *key, *entry;
  yyjson_mut_obj_foreach(zeb::json_obj(root, "redeemed"), idx, max, key, entry) {
    if (!zeb::same(zeb::json_str(entry, "family"), family)) continue;
    yyjson_mut_val* rotations = zeb::json_member(entry, "rotations");
    if (!rotations) {
      rotations = yyjson_mut_obj(doc);
      if (!zeb::json_obj_put(doc, entry, "rotations", rotations)) return false;
    }
    if (!yyjson_mut_is_obj(rotations) ||
        !zeb::json_obj_put(doc, rotations, jti, yyjson_mut_sint(doc, jti_exp)))
      return false;
    // The entry stays as long as a token it would revoke may still be used.
    if (zeb::json_int(entry, "expires_at") < jti_exp) {
      yyjson_mut_obj_remove_key(entry, "expires_at");
      if (!yyjson_mut_obj_add_int(doc, entry, "expires_at", jti_exp)) return false;
    }
    return true;
  }
  return true;
}
