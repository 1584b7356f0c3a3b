// The UserInfo endpoint: answers the claims of the user of a live access token,
// as far as the token's scope reaches (sub always; preferred_username and name
// with "profile"; email and email_verified with "email"), never a claim given
// empty.
#include "oauth.h"
#include "zeb_cgi.h"

namespace {

const char* token_refusal(int checked) {
  switch (checked) {
    case -2: return "the access token has expired";
    case -3: return "the access token was revoked";
    case -4: return "the user of the access token no longer exists";
    default: return "the access token is not valid";
  }
}

int read_token(id_jwt_claims* claims, id_user* user, oauth_refusal* r) {
  if (!zeb::same(cgi_method(), "GET") && !zeb::same(cgi_method(), "POST"))
    return oauth_refusal_set(r, 405, "invalid_request", "Allow: GET, POST",
                             "the request must be a GET or a POST");
  char token[4096];
  if (oauth_bearer_token(token, sizeof token, r) != 0) return -1;
  int checked = oauth_access_token_check(token, claims, user);
  if (checked != 0)
    return oauth_refusal_set(r, 401, "invalid_token",
                             "WWW-Authenticate: Bearer error=\"invalid_token\"", "%s",
                             token_refusal(checked));
  if (!oauth_scope_has(claims->scope, "openid"))
    return oauth_refusal_set(r, 403, "insufficient_scope",
                             "WWW-Authenticate: Bearer error=\"insufficient_scope\", scope=\"openid\"",
                             "the access token was not issued for OpenID Connect");
  return 0;
}

}  // namespace

int main() {
  id_config_pin();
  oauth_refusal r{};
  id_jwt_claims claims;
  id_user user;
  if (read_token(&claims, &user, &r) != 0) {
    oauth_refuse(&r);
    return 0;
  }
  oauth_answer_headers(200, nullptr);
  // The claims come from the user store as it is now, not from the token.
  oauth::JsonObject answer;
  answer.str("sub", user.id);
  id_user_claims granted;
  id_user_claims_for_scope(&user, claims.scope, &granted);
  if (granted.preferred_username[0]) answer.str("preferred_username", granted.preferred_username);
  if (granted.name[0]) answer.str("name", granted.name);
  if (granted.email[0]) answer.str("email", granted.email);
  if (granted.email_verified >= 0) answer.boolean("email_verified", granted.email_verified != 0);
  return 0;
}
