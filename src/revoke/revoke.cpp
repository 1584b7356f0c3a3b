// The revocation endpoint (RFC 7009): an authenticated client revokes one of its
// own tokens. A refresh token takes its whole family (every token rotated from the
// same grant) with it; an access token's jti joins the revocation list until the
// token expires. Unknown tokens, and tokens of other clients, are answered the
// same as revoked ones, so the answer tells nothing about them.
#include <cstring>

#include "oauth.h"
#include "zeb_cgi.h"

namespace {

// Revokes token when it is one of the client's. Returns the number of tokens
// revoked, or -1 when a revocation could not be stored.
int revoke(const id_client& client, const char* token) {
  // Access tokens are signed tokens; everything else can only be a refresh token.
  if (!std::strchr(token, '.')) return id_refresh_token_revoke_family(token, client.client_id);
  id_jwt_claims c;
  // A token that is expired, revoked already or of a user who is gone is not live.
  if (oauth_access_token_check(token, &c, nullptr) != 0 || !zeb::same(c.aud, client.client_id))
    return 0;
  return id_revoke_add_jti(c.jti, c.exp, c.sub, client.client_id) == 0 ? 1 : -1;
}

}  // namespace

int main() {
  id_config_pin();
  id_client client{};
  char token[4096];
  if (oauth_token_request(&client, token, sizeof token) != 0) return 0;
  int revoked = revoke(client, token);
  if (revoked < 0) {
    oauth_refusal r{};
    oauth_refusal_set(&r, 503, "temporarily_unavailable", "Retry-After: 1",
                      "the revocation could not be stored");
    oauth_refuse(&r);
    return 0;
  }
  if (revoked > 0) {
    char ip[64], detail[300];
    id_client_ip(ip, sizeof ip);
    zeb_snprintf(detail, sizeof detail, "%s %d", client.client_id, revoked);
    id_audit_record("token_revoked", "", "", ip, detail);
  }
  oauth_answer_headers(200, nullptr);
  oauth::JsonObject();
  return 0;
}
