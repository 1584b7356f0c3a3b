// The introspection endpoint (RFC 7662): tells an authenticated client whether one
// of its own tokens is active, with the token's claims. Anything else, tokens of
// other clients included, is just {"active":false}.
#include <cstring>

#include "oauth.h"
#include "platform.h"
#include "zeb_cgi.h"

namespace {

// What an active token is answered with.
struct Active {
  const char* scope;
  const char* client_id;
  int64_t exp;
  const char* sub;
  const id_jwt_claims* access;  // the claims of an access token; null for a refresh token
};

// True when token is a live access token of the client's; fills *c, *user and *a.
bool access_token(const id_client& client, const char* token, id_jwt_claims* c, id_user* user,
                  Active* a) {
  if (oauth_access_token_check(token, c, user) != 0 || !zeb::same(c->aud, client.client_id))
    return false;
  *a = {c->scope, c->aud, c->exp, c->sub, c};
  return true;
}

// True when token is a live refresh token of the client's whose user still
// exists; fills *rec, *user and *a.
bool refresh_token(const id_client& client, const char* token, id_refresh_record* rec,
                   id_user* user, Active* a) {
  if (!id_refresh_token_find(token, rec) || rec->expires_at < zeb_time_now() ||
      !zeb::same(rec->client_id, client.client_id) || !id_user_find_by_id(rec->user_id, user))
    return false;
  *a = {rec->scope, rec->client_id, rec->expires_at, rec->user_id, nullptr};
  return true;
}

}  // namespace

int main() {
  id_config_pin();
  id_client client{};
  char token[4096];
  if (oauth_token_request(&client, token, sizeof token) != 0) return 0;
  id_jwt_claims claims;
  id_refresh_record rec;
  id_user user;
  Active a{};
  // Access tokens are signed tokens; everything else can only be a refresh token.
  bool active = std::strchr(token, '.') ? access_token(client, token, &claims, &user, &a)
                                        : refresh_token(client, token, &rec, &user, &a);
  oauth_answer_headers(200, nullptr);
  oauth::JsonObject answer;
  answer.boolean("active", active);
  if (!active) return 0;
  answer.str("scope", a.scope).str("client_id", a.client_id).str("username", user.username);
  if (a.access) answer.str("token_type", "Bearer");
  answer.integer("exp", a.exp);
  if (a.access) answer.integer("iat", a.access->iat);
  answer.str("sub", a.sub);
  if (a.access) answer.str("aud", a.access->aud).str("iss", a.access->iss).str("jti", a.access->jti);
  return 0;
}
