// The token endpoint: redeems an authorization code, or rotates a refresh token,
// for an authenticated client, and answers with an access token (and an ID token
// and a refresh token where they belong) or an OAuth 2.0 error. Every issue and
// every refusal is audited.
#include <cstring>
#include <string_view>

#include "oauth.h"
#include "zeb_cgi.h"

namespace {

constexpr uint32_t kAccessLifetime = 900;
// An ID token also serves as the hint of a sign-out, for as long as a session lasts.
constexpr uint32_t kIdTokenLifetime = 86400;

// What a grant that passed its checks stands for.
struct Grant {
  const char* kind = "";
  char code[512] = {};  // a code grant's code, to record what it issued
  char jti[32] = {};    // a code grant's access token's, recorded with the code
  char user_id[256] = {};
  char scope[256] = {};
  char nonce[sizeof(id_auth_code_record::nonce)] = {};
  int64_t auth_time = 0;
  char amr[sizeof(id_auth_code_record::amr)] = {};
  char acr[sizeof(id_auth_code_record::acr)] = {};
  bool id_token = false;           // a code grant answers with an ID token
  char refresh_token[256] = {};  // a refresh grant's successor, already issued
};

// What the answer carries.
struct Issued {
  id_user user;
  char access_token[4096] = {};
  char id_token[16384] = {};  // room for the longest nonce whole
  char refresh_token[256] = {};
};

int invalid_grant(oauth_refusal* r, const char* why) {
  return oauth_refusal_set(r, 400, "invalid_grant", nullptr, "%s", why);
}

// RFC 7636: 43 to 128 characters of the unreserved set.
bool verifier_well_formed(std::string_view v) {
  if (v.size() < 43 || v.size() > 128) return false;
  for (char c : v) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::strchr("-._~", c);
    if (!ok) return false;
  }
  return true;
}

const char* code_refusal(int consumed) {
  switch (consumed) {
    case -2: return "the code has expired";
    case -3: return "the code was issued to another client";
    case -4: return "redirect_uri differs from the one the code was issued for";
    case -5: return "code_verifier does not match the code challenge";
    default: return "the code is unknown or was used already";
  }
}

int redeem_code(const id_client& client, Grant* g, oauth_refusal* r) {
  char* code = g->code;
  char redirect_uri[1024], verifier[256];
  // A public client proves the code is its own with PKCE, having no secret.
  if (oauth_form_get("code", true, code, sizeof g->code, r) != 0 ||
      oauth_form_get("redirect_uri", true, redirect_uri, sizeof redirect_uri, r) != 0 ||
      oauth_form_get("code_verifier", client.is_public, verifier, sizeof verifier, r) != 0)
    return -1;
  if (verifier[0] && !verifier_well_formed(verifier))
    return oauth_refusal_set(r, 400, "invalid_request", nullptr,
                             "code_verifier must be 43 to 128 characters of A-Z a-z 0-9 - . _ ~");
  id_auth_code_record rec;
  int consumed = id_auth_code_redeem(code, client.client_id, redirect_uri, verifier, kAccessLifetime,
                                     g->jti, sizeof g->jti, nullptr, &rec);
  // The code is used up from here, whatever the checks below decide.
  if (consumed != 0) return invalid_grant(r, code_refusal(consumed));
  // The core passes a code that was issued without a redirect URI.
  if (!zeb::same(rec.redirect_uri, redirect_uri)) return invalid_grant(r, code_refusal(-4));
  // A verifier for a code without a challenge is a downgrade: the attacker's code
  // was issued without PKCE.
  if (verifier[0] && !rec.code_challenge[0])
    return invalid_grant(r, "code_verifier was sent for a code without a code challenge");
  if (client.is_public && !zeb::same(rec.code_challenge_method, "S256"))
    return invalid_grant(r, "a public client's code needs an S256 code challenge");
  g->kind = "authorization_code";
  zeb_strlcpy(g->user_id, rec.user_id, sizeof g->user_id);
  zeb_strlcpy(g->scope, rec.scope, sizeof g->scope);
  zeb_strlcpy(g->nonce, rec.nonce, sizeof g->nonce);
  g->auth_time = rec.auth_time;
  zeb_strlcpy(g->amr, rec.amr, sizeof g->amr);
  zeb_strlcpy(g->acr, rec.acr, sizeof g->acr);
  g->id_token = true;
  return 0;
}

const char* refresh_refusal(int rotated) {
  switch (rotated) {
    case -2: return "the refresh token has expired";
    case -3: return "the refresh token was issued to another client";
    case -4: return "the refresh token was used already; its family is revoked";
    default: return "the refresh token is unknown or was revoked";
  }
}

int rotate_refresh(const id_client& client, Grant* g, oauth_refusal* r) {
  char token[512];
  if (oauth_form_get("refresh_token", true, token, sizeof token, r) != 0) return -1;
  id_refresh_record rec;
  int rotated = id_refresh_token_rotate_jti(token, client.client_id, kAccessLifetime, g->jti,
                                            sizeof g->jti, g->refresh_token,
                                            sizeof g->refresh_token, &rec);
  if (rotated != 0) return invalid_grant(r, refresh_refusal(rotated));
  // The core lets a record without a client rotate for anyone; ours always name one.
  if (!zeb::same(rec.client_id, client.client_id)) {
    id_refresh_token_revoke(g->refresh_token);
    return invalid_grant(r, refresh_refusal(-3));
  }
  g->kind = "refresh_token";
  zeb_strlcpy(g->user_id, rec.user_id, sizeof g->user_id);
  zeb_strlcpy(g->scope, rec.scope, sizeof g->scope);
  return 0;
}

int server_error(oauth_refusal* r, const char* what) {
  return oauth_refusal_set(r, 500, "server_error", nullptr, "%s", what);
}

// Mints what the grant stands for, for its user as the user store has it now.
int issue(const id_client& client, const Grant& g, Issued* out, oauth_refusal* r) {
  if (!id_user_find_by_id(g.user_id, &out->user)) {
    if (g.refresh_token[0]) id_refresh_token_revoke(g.refresh_token);
    return invalid_grant(r, "the user of the grant no longer exists");
  }
  const id_user& u = out->user;
  const char* email = oauth_scope_has(g.scope, "email") && u.email[0] ? u.email : nullptr;
  id_config cfg;
  id_get_config(&cfg);
  if (id_jwt_mint_access_token_jti(cfg.base_url, u.id, u.username, email, client.client_id, g.scope,
                                   kAccessLifetime, g.jti, out->access_token,
                                   sizeof out->access_token) != 0)
    return server_error(r, "the access token could not be signed");
  if (g.id_token) {
    id_user_claims claims;
    id_user_claims_for_scope(&u, g.scope, &claims);
    if (id_jwt_mint_id_token_v4(cfg.base_url, u.id, client.client_id, g.nonce, out->access_token,
                                g.auth_time, g.amr, g.acr, &claims, kIdTokenLifetime, out->id_token,
                                sizeof out->id_token) != 0)
      return server_error(r, "the ID token could not be signed");
  }
  zeb_strlcpy(out->refresh_token, g.refresh_token, sizeof out->refresh_token);
  // A code grant brings a refresh token only when the user granted offline access;
  // it is recorded with the code, so that the code presented again revokes it.
  if (!g.code[0] || !oauth_scope_has(g.scope, "offline_access")) return 0;
  int granted = id_auth_code_grant(g.code, u.id, u.username, client.client_id, g.scope,
                                   out->refresh_token, sizeof out->refresh_token);
  if (granted == -2) return invalid_grant(r, code_refusal(-1));
  if (granted != 0) return server_error(r, "the refresh token could not be stored");
  return 0;
}

int grant(const id_client& client, Grant* g, oauth_refusal* r) {
  char type[64];
  if (oauth_form_get("grant_type", true, type, sizeof type, r) != 0) return -1;
  if (zeb::same(type, "authorization_code")) return redeem_code(client, g, r);
  if (zeb::same(type, "refresh_token")) return rotate_refresh(client, g, r);
  return oauth_refusal_set(r, 400, "unsupported_grant_type", nullptr,
                           "grant_type must be authorization_code or refresh_token");
}

}  // namespace

int main() {
  id_config_pin();
  oauth_refusal r{};
  id_client client{};
  Grant g;
  Issued issued;
  int rc = oauth_require_form_post(&r);
  if (rc == 0) rc = oauth_authenticate_client(&client, &r);
  // A public client names itself and proves nothing: its callers count as anyone.
  const bool authenticated = rc == 0 && !client.is_public;
  if (rc == 0) rc = grant(client, &g, &r);
  if (rc == 0) rc = issue(client, g, &issued, &r);

  char ip[64], detail[512];
  id_client_ip(ip, sizeof ip);
  if (rc != 0) {
    zeb_snprintf(detail, sizeof detail, "%s %s: %s", client.client_id[0] ? client.client_id : "-",
                 r.error, r.description);
    // A caller that has not authenticated as a client is anyone: its failures are
    // kept apart so that no number of them can push other events out of the log.
    if (authenticated) id_audit_record("token_refused", g.user_id, "", ip, detail);
    else id_audit_record_anonymous("token_refused", ip, detail);
    oauth_refuse(&r);
    return 0;
  }
  zeb_snprintf(detail, sizeof detail, "%s %s", client.client_id, g.kind);
  id_audit_record("token_issued", issued.user.id, issued.user.username, ip, detail);
  oauth_answer_headers(200, nullptr);
  oauth::JsonObject answer;
  answer.str("access_token", issued.access_token)
      .str("token_type", "Bearer")
      .integer("expires_in", kAccessLifetime)
      .str("scope", g.scope);
  if (issued.id_token[0]) answer.str("id_token", issued.id_token);
  if (issued.refresh_token[0]) answer.str("refresh_token", issued.refresh_token);
  return 0;
}
