// The form body, the JSON answers, client authentication, the bearer token and the
// access-token check shared by the token-side programs.
#include "oauth.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "crypto.h"
#include "platform.h"
#include "zeb_cgi.h"

namespace {

// Sent with a 401 invalid_client answer when the client tried Basic credentials, so that it knows
// which scheme the server expects.
constexpr const char* kBasicChallenge = "WWW-Authenticate: Basic realm=\"clients\"";
constexpr const char* kBearerChallenge = "WWW-Authenticate: Bearer";
// The error attribute tells a resource client that the token it sent was refused, not that it sent
// none.
constexpr const char* kInvalidTokenChallenge = "WWW-Authenticate: Bearer error=\"invalid_token\"";
constexpr const char* kBearerRequestChallenge = "WWW-Authenticate: Bearer error=\"invalid_request\"";
// Matched as a prefix and without regard to case, so that parameters may follow it in
// CONTENT_TYPE.
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// The text after an Authorization scheme (compared without regard to case) and
// its blanks, or null when the header does not start with that scheme.
const char* after_scheme(std::string_view scheme) {
  // For "Bearer abc" and scheme "Bearer", the size is 10, above 6, and header[6] is the blank, so
  // the result points at "abc". A bare "Bearer", or "Bearerabc", gives null. The result is a
  // suffix of the header's own text.
  std::string_view header = cgi_env("HTTP_AUTHORIZATION", "");
  if (header.size() <= scheme.size() || header[scheme.size()] != ' ' ||
      zeb_ascii_casecmp_n(header.data(), scheme.size(), scheme.data(), scheme.size()) != 0)
    return nullptr;
  header.remove_prefix(scheme.size());
  while (header.starts_with(' ')) header.remove_prefix(1);
  return header.data();
}

// "application/x-www-form-urlencoded; charset=UTF-8" passes, while
// "application/x-www-form-urlencodedX" fails because the character after the type is neither ';'
// nor a blank.
bool is_form_post() {
  if (!zeb::same(cgi_method(), "POST")) return false;
  std::string_view type = cgi_env("CONTENT_TYPE", "");
  if (type.size() < kFormType.size() ||
      zeb_ascii_casecmp_n(type.data(), kFormType.size(), kFormType.data(), kFormType.size()) != 0)
    return false;
  // Parameters such as "; charset=UTF-8" may follow the media type, nothing else.
  type.remove_prefix(kFormType.size());
  return type.empty() || type[0] == ';' || type[0] == ' ';
}

struct Body {
  char* data = nullptr;
  size_t len = 0;
};

// The form-encoded POST body, read once; empty for any other request.
const Body& form_body() {
  // Static, so every oauth_form_get call of the process sees the same body. The buffer is kept for
  // the life of the process.
  static Body body;
  static bool read = false;
  if (!read) {
    read = true;
    if (is_form_post()) body.data = cgi_read_post(&body.len);
  }
  return body;
}

// RFC 6750's b64token: the token characters, then "=" padding only.
bool is_b64token(std::string_view t) {
  // An empty or all-"=" token has no last non-"=" character and is refused. For "ab==", end is 1
  // and only "ab" is checked. "a=b" fails, because the checked part still holds the "=".
  size_t end = t.find_last_not_of('=');
  if (end == std::string_view::npos) return false;
  for (char c : t.substr(0, end + 1)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::strchr("-._~+/", c);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" {

// Always returns -1, so callers can write "return oauth_refusal_set(...)". error and header are
// kept as the given pointers, and every call shown passes string constants.
int oauth_refusal_set(oauth_refusal* r, int status, const char* error, const char* header,
                      const char* fmt, ...) {
  r->status = status;
  r->error = error;
  r->header = header;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(r->description, sizeof r->description, fmt, ap);
  va_end(ap);
  // vsnprintf may cut inside a character; the JSON answer must stay valid UTF-8.
  r->description[zeb_utf8_cut(r->description, std::strlen(r->description))] = '\0';
  return -1;
}

void oauth_answer_headers(int status, const char* extra) {
  // A 200 keeps the default status line. no-store and no-cache keep token answers and refusals out
  // of caches.
  if (status != 200) cgi_header_status(status, nullptr);
  cgi_header_json();
  cgi_header_extra("Cache-Control: no-store");
  cgi_header_extra("Pragma: no-cache");
  if (extra) cgi_header_extra(extra);
  cgi_headers_end();
}

void oauth_refuse(const oauth_refusal* r) {
  oauth_answer_headers(r->status, r->header);
  // The temporary JsonObject is destroyed at the end of this statement, which writes the closing
  // brace.
  oauth::JsonObject().str("error", r->error).str("error_description", r->description);
}

int oauth_require_form_post(oauth_refusal* r) {
  // A wrong method is a 405 with an Allow header. A POST with the wrong body type is a 400.
  if (!zeb::same(cgi_method(), "POST"))
    return oauth_refusal_set(r, 405, "invalid_request", "Allow: POST", "the request must be a POST");
  if (!is_form_post())
    return oauth_refusal_set(r, 400, "invalid_request", nullptr,
                             "the body must be application/x-www-form-urlencoded");
  return 0;
}

int oauth_form_get(const char* name, bool required, char* out, size_t cap, oauth_refusal* r) {
  // Emptied first, so that out holds "" after any refusal.
  zeb_strlcpy(out, "", cap);
  const Body& body = form_body();
  const char* value = nullptr;
  size_t value_len = 0;
  // With no such parameter, value_len is 0: the scratch is one byte, n is 0, and a parameter that
  // is not required yields "".
  int count = cgi_form_find(body.data, body.len, name, &value, &value_len);
  if (count > 1)
    return oauth_refusal_set(r, 400, "invalid_request", nullptr, "parameter %s is repeated", name);
  // A decoded value is never longer than its encoding, so a scratch buffer of that
  // size holds it whole and tells what a cut copy could not.
  char* scratch = static_cast<char*>(std::malloc(value_len + 1));
  if (!scratch) return oauth_refusal_set(r, 500, "server_error", nullptr, "out of memory");
  size_t n = cgi_form_decode(value, value_len, scratch, value_len + 1);
  // n < cap leaves room for the terminator. The strlen check refuses a value whose decoding holds
  // a NUL byte, such as "%00". With cap 64, a 64-byte value is refused, not cut.
  bool fits = n < cap && std::strlen(scratch) == n;
  if (fits) zeb_strlcpy(out, scratch, cap);
  // Wiped before being freed, because it may hold a client secret or a token.
  zeb_wipe(scratch, value_len + 1);
  std::free(scratch);
  if (!fits) return oauth_refusal_set(r, 400, "invalid_request", nullptr, "parameter %s is malformed", name);
  // An empty value such as "token=" counts as missing.
  if (n == 0 && required)
    return oauth_refusal_set(r, 400, "invalid_request", nullptr, "parameter %s is missing", name);
  return 0;
}

int oauth_authenticate_client(id_client* out, oauth_refusal* r) {
  char form_id[512], form_secret[512], basic_id[512];
  if (oauth_form_get("client_id", false, form_id, sizeof form_id, r) != 0 ||
      oauth_form_get("client_secret", false, form_secret, sizeof form_secret, r) != 0)
    return -1;
  // Only the id is taken from the header. The secret is left for id_authenticate_client to read.
  bool basic = id_parse_basic_auth(basic_id, sizeof basic_id, nullptr, 0) == 0;
  int rc = 0;
  if (basic && form_secret[0]) {
    rc = oauth_refusal_set(r, 400, "invalid_request", nullptr,
                           "the client must authenticate in one way only");
  } else if (basic && form_id[0] && !zeb::same(form_id, basic_id)) {
    rc = oauth_refusal_set(r, 400, "invalid_request", nullptr,
                           "client_id differs from the Basic credentials");
  } else {
    char msg[128];
    // With Basic credentials the form's client_id (the same id) is left out, so
    // that the core reads the header.
    rc = basic ? id_authenticate_client(nullptr, nullptr, out, nullptr, msg, sizeof msg)
               : id_authenticate_client(form_id, form_secret, out, nullptr, msg, sizeof msg);
    // A client that tried Basic is challenged even when its header could not be read.
    if (rc != 0)
      oauth_refusal_set(r, 401, "invalid_client", after_scheme("Basic") ? kBasicChallenge : nullptr,
                        "%s", msg);
  }
  // Wiped on every path. On success, out->secret is wiped too, so that the caller never holds the
  // client's stored secret.
  zeb_wipe(form_secret, sizeof form_secret);
  if (rc == 0 && out) zeb_wipe(out->secret, sizeof out->secret);
  return rc;
}

int oauth_token_request(id_client* client, char* out, size_t cap) {
  oauth_refusal r{};
  char hint[64];
  // The order matters: the method and body type come first, then the client, then the token. A
  // repeated or malformed token_type_hint is refused like any other parameter.
  if (oauth_require_form_post(&r) != 0 || oauth_authenticate_client(client, &r) != 0 ||
      oauth_form_get("token", true, out, cap, &r) != 0 ||
      oauth_form_get("token_type_hint", false, hint, sizeof hint, &r) != 0) {
    // The refusal is written here, so on -1 the caller only has to stop.
    oauth_refuse(&r);
    return -1;
  }
  return 0;
}

int oauth_bearer_token(char* out, size_t cap, oauth_refusal* r) {
  char from_body[4096];
  if (oauth_form_get("access_token", false, from_body, sizeof from_body, r) != 0) {
    // The form refusal keeps its error text. Its status and header are replaced, so that the
    // answer carries the Bearer challenge.
    r->status = 400;
    r->header = kBearerRequestChallenge;
    return -1;
  }
  const char* from_header = after_scheme("Bearer");
  if (from_header && from_body[0])
    return oauth_refusal_set(r, 400, "invalid_request", kBearerRequestChallenge,
                             "the access token must be sent in one way only");
  if (!from_header && !from_body[0])
    return oauth_refusal_set(r, 401, "invalid_token", kBearerChallenge, "no access token was sent");
  const char* token = from_header ? from_header : from_body;
  // Only a header token must be a b64token. A token of either source that does not fit in cap is
  // refused rather than cut.
  if ((from_header && !is_b64token(from_header)) || std::strlen(token) >= cap)
    return oauth_refusal_set(r, 401, "invalid_token", kInvalidTokenChallenge,
                             "the access token is malformed");
  zeb_strlcpy(out, token, cap);
  return 0;
}

int oauth_access_token_check(const char* token, id_jwt_claims* claims, id_user* user) {
  id_jwt_claims c;
  int rc = id_jwt_verify(token, &c);
  // The results are -2 when id_jwt_verify gives -3, -1 for a token that is invalid, is not an
  // access token or lacks a jti, -3 for a revoked jti, and -4 for a missing user. *claims is
  // written only on success.
  if (rc == -3) return -2;
  if (rc != 0 || !zeb::same(c.token_use, "access") || !c.jti[0]) return -1;
  if (id_revoke_is_jti(c.jti)) return -3;
  if (!c.sub[0] || !id_user_find_by_id(c.sub, user)) return -4;
  if (claims) *claims = c;
  return 0;
}

bool oauth_scope_has(const char* scope, const char* value) {
  // An empty list would stand for the default scopes in id_scope_intersect.
  if (!scope || !*scope || !value || !*value) return false;
  char found[256];
  // With value "read" and scope "read write", found is "read", so the result is true.
  id_scope_intersect(value, scope, found, sizeof found);
  return zeb::same(found, value);
}

}  // extern "C"

namespace oauth {

// The object's lifetime bounds the answer: "{" on construction and "}\n" on destruction. The
// headers must therefore be ended before the object is made.
JsonObject::JsonObject() { std::fputc('{', stdout); }

JsonObject::~JsonObject() { std::fputs("}\n", stdout); }

void JsonObject::key(const char* name) {
  // A comma goes before every key but the first.
  if (!first_) std::fputc(',', stdout);
  first_ = false;
  std::fputc('"', stdout);
  json_escape_f(stdout, name);
  std::fputs("\":", stdout);
}

JsonObject& JsonObject::str(const char* name, const char* value) {
  key(name);
  std::fputc('"', stdout);
  json_escape_f(stdout, value);
  std::fputc('"', stdout);
  return *this;
}

JsonObject& JsonObject::integer(const char* name, int64_t value) {
  key(name);
  std::printf("%" PRId64, value);
  return *this;
}

JsonObject& JsonObject::boolean(const char* name, bool value) {
  key(name);
  std::fputs(value ? "true" : "false", stdout);
  return *this;
}

}  // namespace oauth
