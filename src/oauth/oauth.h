// What the token-side programs share: the form body of a request, the JSON answers
// of OAuth 2.0 (success and the error object with its headers), client
// authentication from a request, the bearer token of a request and the check of an
// access token. One request is one process: the body is read once and kept.
#pragma once
#include <cstddef>
#include <cstdint>

#include "identity_common.h"

extern "C" {

// Why a request is refused: the HTTP status, the error code (a static text, as
// RFC 6749 section 5.2 and RFC 6750 section 3.1 name them), a description (cut to
// fit) and one more header line (a static text: a challenge or Allow; null: none).
struct oauth_refusal {
  int status;
  const char* error;
  char description[256];
  const char* header;
};

// Fills *r with status, error, header and the formatted description. Returns -1,
// so that a refusing step can end with `return oauth_refusal_set(...)`.
int oauth_refusal_set(oauth_refusal* r, int status, const char* error, const char* header,
                      const char* fmt, ...) __attribute__((format(printf, 5, 6)));

// Writes the header lines of a JSON answer that no cache may keep: the status
// (none for 200), Content-Type, Cache-Control: no-store, Pragma: no-cache, the
// extra line (null: none), and the end of the headers.
void oauth_answer_headers(int status, const char* extra);
// Writes the whole answer of a refusal: its headers and
// {"error":...,"error_description":...}.
void oauth_refuse(const oauth_refusal* r);

// 0 when the request is a POST with a form-encoded body; else -1 with *r filled:
// 405 (with Allow: POST) for another method, 400 invalid_request for another body.
int oauth_require_form_post(oauth_refusal* r);
// Copies the decoded value of form parameter `name` of a form-encoded POST body
// (any other request has none) into out. Returns 0 when it is given with a value,
// or absent (out "") and not required; -1 with invalid_request in *r when it is
// required and absent or empty, given more than once, longer than cap - 1 bytes or
// holds a NUL byte (out "").
int oauth_form_get(const char* name, bool required, char* out, size_t cap, oauth_refusal* r);

// Authenticates the calling client from the form's client_id and client_secret or
// its Basic credentials (client_secret_post, client_secret_basic, or a public
// client's "none"), with id_authenticate_client. Returns 0 with the client in
// *out (its secret wiped); -1 with *r filled: 400 invalid_request for two methods
// at once or a client_id that differs from the Basic one, 401 invalid_client for a
// failed authentication (with a Basic challenge when Basic credentials were sent).
int oauth_authenticate_client(id_client* out, oauth_refusal* r);

// Reads the request of revocation (RFC 7009) and introspection (RFC 7662): a
// form-encoded POST of an authenticated client with a token and perhaps a
// token_type_hint (not used: a token's form tells its type). Returns 0 with the
// client in *client and the token in out; -1 once it has answered the refusal that
// oauth_require_form_post, oauth_authenticate_client or oauth_form_get decided.
int oauth_token_request(id_client* client, char* out, size_t cap);

// The bearer token of the request (RFC 6750): the Authorization header's
// "Bearer" credentials or the access_token of a form-encoded POST body, not both.
// Returns 0 with the token in out; -1 with *r filled: 401 with a bare Bearer
// challenge when there is none, 401 invalid_token when it is malformed or too long,
// 400 invalid_request for two methods at once.
int oauth_bearer_token(char* out, size_t cap, oauth_refusal* r);

// Checks that token is a live access token: it verifies, carries token_use
// "access" and a jti that is not on the revocation list, and its subject is a user
// who still exists. Returns 0 with *claims and *user (each may be null) filled; -1
// not an access token of ours, -2 expired, -3 revoked, -4 the user is gone.
int oauth_access_token_check(const char* token, id_jwt_claims* claims, id_user* user);

// True when the scope list (blank or comma separated) holds the token value.
bool oauth_scope_has(const char* scope, const char* value);

}  // extern "C"

namespace oauth {

// A flat JSON object written to stdout member by member; the destructor closes it
// and ends the line. Texts are JSON-escaped.
class JsonObject {
 public:
  JsonObject();
  ~JsonObject();
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;
  JsonObject& str(const char* name, const char* value);
  JsonObject& integer(const char* name, int64_t value);
  JsonObject& boolean(const char* name, bool value);

 private:
  void key(const char* name);
  bool first_ = true;
};

}  // namespace oauth
