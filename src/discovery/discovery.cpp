// The discovery document of the issuer: where its endpoints are and what they
// support.
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "identity_common.h"
#include "zeb_cgi.h"

namespace {

// Adds `values` under `key` as a JSON array of strings. yyjson_mut_arr_add_str stores the pointers
// without copying, so each value must outlive `doc`; the string literals passed here do.
void add_list(yyjson_mut_doc* doc, yyjson_mut_val* root, const char* key,
              std::initializer_list<const char*> values) {
  yyjson_mut_val* arr = yyjson_mut_arr(doc);
  for (const char* v : values) yyjson_mut_arr_add_str(doc, arr, v);
  yyjson_mut_obj_add_val(doc, root, key, arr);
}

}  // namespace

int main() {
  id_config_pin();
  id_config cfg;
  id_get_config(&cfg);
  const std::string base = cfg.base_url;
  yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val* root = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, root);
  // The strcpy variant is needed because `base + path` is a temporary that dies at the end of the
  // statement; the document must hold its own copy. With base "B", "/token" gives "B/token".
  auto endpoint = [&](const char* key, const char* path) {
    yyjson_mut_obj_add_strcpy(doc, root, key, (base + path).c_str());
  };
  yyjson_mut_obj_add_strcpy(doc, root, "issuer", base.c_str());
  endpoint("authorization_endpoint", "/authorize");
  endpoint("token_endpoint", "/token");
  endpoint("userinfo_endpoint", "/userinfo");
  endpoint("jwks_uri", "/jwks");
  endpoint("revocation_endpoint", "/revoke");
  endpoint("introspection_endpoint", "/introspect");
  endpoint("end_session_endpoint", "/end_session");
  add_list(doc, root, "scopes_supported", {"openid", "profile", "email", "offline_access"});
  add_list(doc, root, "response_types_supported", {"code"});
  add_list(doc, root, "response_modes_supported", {"query"});
  add_list(doc, root, "grant_types_supported", {"authorization_code", "refresh_token"});
  add_list(doc, root, "subject_types_supported", {"public"});
  add_list(doc, root, "id_token_signing_alg_values_supported", {"RS256"});
  // The token, revocation and introspection endpoints all advertise the same three client
  // authentication methods.
  for (const char* key : {"token_endpoint_auth_methods_supported",
                          "revocation_endpoint_auth_methods_supported",
                          "introspection_endpoint_auth_methods_supported"})
    add_list(doc, root, key, {"client_secret_basic", "client_secret_post", "none"});
  add_list(doc, root, "code_challenge_methods_supported", {"S256"});
  add_list(doc, root, "prompt_values_supported", {"none", "login", "consent"});
  add_list(doc, root, "acr_values_supported", {ID_ACR_MFA});
  add_list(doc, root, "claims_supported",
           {"iss", "sub", "aud", "exp", "iat", "auth_time", "amr", "acr", "nonce", "at_hash",
            "preferred_username", "name", "email", "email_verified"});
  yyjson_mut_obj_add_bool(doc, root, "authorization_response_iss_parameter_supported", true);
  yyjson_mut_obj_add_bool(doc, root, "claims_parameter_supported", false);
  yyjson_mut_obj_add_bool(doc, root, "request_parameter_supported", false);
  yyjson_mut_obj_add_bool(doc, root, "request_uri_parameter_supported", false);
  // The written text is a separate malloc'd copy, so the document can be freed at once; the text
  // is freed after printing.
  char* text = yyjson_mut_write(doc, YYJSON_WRITE_PRETTY_TWO_SPACES, nullptr);
  yyjson_mut_doc_free(doc);
  // A null text means writing failed; cgi_die_json sends the 500 response and exits, so no other
  // header is written.
  if (!text) cgi_die_json(500, "the discovery document could not be written");
  cgi_header_json();
  // Lets any cache keep the document for 300 seconds, and any origin read it from a browser.
  cgi_header_extra("Cache-Control: public, max-age=300");
  cgi_header_extra("Access-Control-Allow-Origin: *");
  cgi_headers_end();
  // The body follows the empty header line written by cgi_headers_end, ending with a line feed.
  std::fputs(text, stdout);
  std::fputs("\n", stdout);
  std::free(text);
  return 0;
}
