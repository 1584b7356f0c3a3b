// The steps of an authorization: the checks of a request, the answers back at the
// relying party's redirect URI, and the decision between sign-in, consent and
// the code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform.h"
#include "web.h"
#include "zeb_cgi.h"

namespace web {
namespace {

constexpr size_t kChallengeLen = 43;  // base64url of a SHA-256 digest
constexpr char kNotTheHintedUser[] = "the user signed in is not the one id_token_hint names";

std::vector<std::string> words(const std::string& list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool has_word(const std::string& list, const char* word) {
  for (const std::string& w : words(list)) {
    if (w == word) return true;
  }
  return false;
}

bool is_base64url(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

// The one place that builds a redirect to a relying party: the redirect URI of a
// request whose client and URI passed require_client, with the parameters given
// (empty values left out) and iss, this provider, always last.
[[noreturn]] void redirect_back(const Request& r,
                                std::initializer_list<std::pair<const char*, std::string>> params) {
  id_config cfg;
  id_get_config(&cfg);
  std::string target = r.redirect_uri;
  char sep = target.find('?') == std::string::npos ? '?' : '&';
  auto add = [&](const char* name, const std::string& value) {
    if (value.empty()) return;
    target += sep;
    target += name;
    target += '=';
    target += zeb::url_encoded(value);
    sep = '&';
  };
  for (const auto& [name, value] : params) add(name, value);
  add("iss", cfg.base_url);
  cgi_header_status(303, "See Other");
  cgi_header_extra("Cache-Control: no-store");
  cgi_header_extra("Referrer-Policy: no-referrer");
  cgi_header_extra(("Location: " + target).c_str());
  cgi_headers_end();
  std::fflush(stdout);
  std::exit(0);
}

// The seconds of max_age: -2 when it is absent, -1 when it is not a number of at
// most 9 digits.
int64_t max_age_of(const std::string& s) {
  if (s.empty()) return -2;
  if (s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::strtoll(s.c_str(), nullptr, 10);
}

// What a person is asked to allow for each scope; other scopes are shown by name.
const char* scope_text(const std::string& scope) {
  if (scope == "openid") return "Sign you in with your account";
  if (scope == "profile") return "See your username and name";
  if (scope == "email") return "See your email address";
  if (scope == "offline_access") return "Stay connected while you are away";
  return nullptr;
}

[[noreturn]] void consent_page(const Request& r, const id_client& client,
                               const std::string& granted, const char* username) {
  std::string token = form_token();
  std::string pending = seal(r);
  if (token.empty() || pending.empty())
    error_page(500, "Something went wrong", "The provider could not continue. Try again later.");
  page_headers(200, origin_of(r.redirect_uri.c_str()));
  cgi_headers_end();
  page_top("Allow access?");
  std::fputs("<p><strong>", stdout);
  put(client.name);
  std::fputs("</strong> asks to:</p>\n<ul class=\"scopes\">\n", stdout);
  for (const std::string& s : words(granted)) {
    std::fputs("<li>", stdout);
    if (const char* text = scope_text(s)) {
      put(text);
    } else {
      std::fputs("Use &ldquo;", stdout);
      put(s);
      std::fputs("&rdquo;", stdout);
    }
    std::fputs("</li>\n", stdout);
  }
  std::fputs("</ul>\n<p class=\"muted\">Signed in as ", stdout);
  put(username);
  std::fputs(
      ".</p>\n<form method=\"post\" action=\"/consent\">\n", stdout);
  put_form_token(token);
  std::fputs("<input type=\"hidden\" name=\"pending\" value=\"", stdout);
  put(pending);
  std::fputs(
      "\">\n<div class=\"actions\">\n"
      "<button type=\"submit\" name=\"decision\" value=\"allow\">Allow</button>\n"
      "<button type=\"submit\" name=\"decision\" value=\"deny\" class=\"secondary\">Deny</button>\n"
      "</div>\n</form>\n",
      stdout);
  page_bottom();
  std::exit(0);
}

}  // namespace

void require_client(const Request& r, id_client* client) {
  // Which of two values the relying party meant cannot be known, so neither is
  // trusted with a redirect.
  if (r.repeated == "client_id" || r.repeated == "redirect_uri")
    error_page(400, "Invalid request",
               ("The application sent its request with " + r.repeated + " more than once.").c_str());
  if (r.client_id.empty() || !id_client_find_by_id(r.client_id.c_str(), client))
    error_page(400, "Unknown application",
               "The application that sent you here is not registered with this provider.");
  // clients.json may be edited by hand: a stored URI goes into a Location line only
  // when it also passes the registration rules.
  if (r.redirect_uri.empty() || id_redirect_uri_check(r.redirect_uri.c_str(), nullptr, 0) != 0 ||
      !id_client_validate_redirect_uri(client, r.redirect_uri.c_str()))
    error_page(400, "Invalid redirect address",
               "The application asked to send you back to an address it has not registered.");
}

void require_valid(const Request& r, const id_client& client, std::string* granted) {
  if (!r.unsupported.empty())
    redirect_error(r, (r.unsupported + "_not_supported").c_str(),
                   (r.unsupported + " is not supported").c_str());
  if (!r.repeated.empty())
    redirect_error(r, "invalid_request", (r.repeated + " is repeated").c_str());
  if (!r.refused.empty()) redirect_error(r, "invalid_request", r.refused.c_str());
  if (!travels(r)) redirect_error(r, "invalid_request", "the request is too long");
  if (r.response_type.empty()) redirect_error(r, "invalid_request", "response_type is missing");
  if (r.response_type != "code")
    redirect_error(r, "unsupported_response_type", "only response_type code is supported");
  if (!has_word(r.scope, "openid"))
    redirect_error(r, "invalid_scope", "the scope must include openid");
  char within[256];
  id_scope_intersect(r.scope.c_str(), client.scopes, within, sizeof within);
  if (!has_word(within, "openid"))
    redirect_error(r, "invalid_scope", "the client may not ask for the openid scope");
  if (!r.code_challenge.empty() || !r.code_challenge_method.empty()) {
    if (r.code_challenge_method != "S256")
      redirect_error(r, "invalid_request", "code_challenge_method must be S256");
    if (r.code_challenge.size() != kChallengeLen || !is_base64url(r.code_challenge))
      redirect_error(r, "invalid_request", "code_challenge must be 43 base64url characters");
  } else if (client.is_public) {
    redirect_error(r, "invalid_request", "a public client must send a code_challenge (S256)");
  }
  std::vector<std::string> prompts = words(r.prompt);
  for (const std::string& p : prompts) {
    if (p != "none" && p != "login" && p != "consent")
      redirect_error(r, "invalid_request", "unsupported prompt value");
    if (p == "none" && prompts.size() > 1)
      redirect_error(r, "invalid_request", "prompt none cannot be combined with other values");
  }
  if (max_age_of(r.max_age) == -1)
    redirect_error(r, "invalid_request", "max_age must be a number of seconds");
  *granted = within;
}

void redirect_error(const Request& r, const char* error, const char* description) {
  redirect_back(r, {{"error", error}, {"error_description", description}, {"state", r.state}});
}

bool wants_mfa(const Request& r, const id_client& client) {
  return client.require_mfa || has_word(r.acr_values, kAcrMfa);
}

void issue_code(const Request& r, const id_client& client, const std::string& granted,
                const char* user_id, const char* username, int64_t auth_time, const char* amr) {
  char code[128];
  bool pkce = !r.code_challenge.empty();
  // The context asked for is named only when the sign-in gave it.
  const char* acr = wants_mfa(r, client) && has_word(zeb::or_empty(amr), "mfa") ? kAcrMfa : nullptr;
  if (id_auth_code_create_amr(user_id, username, r.client_id.c_str(), r.redirect_uri.c_str(),
                              granted.c_str(), r.code_challenge.c_str(), pkce ? "S256" : nullptr,
                              r.nonce.c_str(), auth_time, amr, acr, code, sizeof code) != 0)
    redirect_error(r, "server_error", "the authorization could not be saved");
  redirect_back(r, {{"code", code}, {"state", r.state}});
}

void carry_on(Request r) {
  id_client client;
  require_client(r, &client);
  std::string granted;
  require_valid(r, client, &granted);
  if (!r.id_token_hint.empty()) {
    // An expired ID token still names whom the relying party saw sign in.
    id_jwt_claims hint;
    int rc = id_jwt_verify_hint(r.id_token_hint.c_str(), &hint);
    id_config cfg;
    id_get_config(&cfg);
    if ((rc != 0 && rc != -3) || !zeb::same(hint.token_use, "id") || !hint.sub[0] ||
        !zeb::same(hint.iss, cfg.base_url))
      redirect_error(r, "invalid_request", "id_token_hint is not an ID token of this provider");
    r.hint_sub = hint.sub;
    r.id_token_hint.clear();
  }

  char session[256] = "", user_id[256] = "", username[256] = "", amr[64] = "";
  int64_t created = 0;
  bool signed_in = id_get_cookie_session(session, sizeof session) &&
                   id_session_verify_amr(session, user_id, sizeof user_id, username,
                                         sizeof username, &created, amr, sizeof amr);
  bool prompt_none = has_word(r.prompt, "none");
  // A sign-in made for this very request, in this browser, satisfies prompt=login
  // and max_age once: its ticket is used up here.
  bool fresh = signed_in && !r.user_id.empty() && r.user_id == user_id &&
               id_session_ticket_use(session, r.ticket.c_str());
  r.user_id.clear();
  r.ticket.clear();
  bool other_user = signed_in && !r.hint_sub.empty() && r.hint_sub != user_id;
  // Signed in for this request as another user than the hint names.
  if (fresh && other_user)
    redirect_error(r, "login_required", kNotTheHintedUser);
  int64_t max_age = max_age_of(r.max_age);
  bool too_old = max_age >= 0 && zeb_time_now() - created > max_age;
  // A session opened with the password alone, for a request that needs the second
  // factor: the user signs in again, with the code of the factor, or setting one
  // up after the password.
  bool needs_code = signed_in && !other_user && wants_mfa(r, client) && !has_word(amr, "mfa");
  // Even a sign-in made for this request must have given the code it needs.
  if (needs_code || (!fresh && (!signed_in || too_old || other_user || has_word(r.prompt, "login")))) {
    if (prompt_none)
      redirect_error(r, "login_required",
                     other_user   ? kNotTheHintedUser
                     : needs_code ? "the request needs a sign-in with a second factor"
                                  : "the user is not signed in");
    std::string pending = seal(r);
    if (pending.empty())
      error_page(500, "Something went wrong", "The provider could not continue. Try again later.");
    see_other("/login?pending=" + pending);
  }
  if (has_word(r.prompt, "consent") ||
      !id_consent_covers(user_id, r.client_id.c_str(), granted.c_str())) {
    if (prompt_none) redirect_error(r, "consent_required", "the user has not consented");
    char ticket[64];
    if (id_session_ticket_issue(session, kPendingLifetime, ticket, sizeof ticket) != 0)
      error_page(500, "Something went wrong", "The provider could not continue. Try again later.");
    r.user_id = user_id;
    r.ticket = ticket;
    consent_page(r, client, granted, username);
  }
  issue_code(r, client, granted, user_id, username, created, amr);
}

}  // namespace web
