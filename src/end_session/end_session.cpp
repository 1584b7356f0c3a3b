// The end-session (sign-out) program: ends the browser's session named by the
// session cookie, then answers with JSON, a redirect back to the relying party, or
// a redirect to the sign-in page. Every answer deletes the session cookie.
// With end_session_confirmation set, a browser (any request but one for JSON) is
// answered as RP-Initiated Logout asks instead: see "asking the user first".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto.h"
#include "identity_common.h"
#include "web.h"
#include "zeb_cgi.h"

namespace {

// Room for an ID token hint: one carrying a long nonce passes 4 KiB.
constexpr size_t kMaxHint = 16384;

struct SignedOut {
  bool verified = false;
  bool ended = false;  // this request ended it
  char user_id[256] = {};
};

// Ends the session of the request's cookie, if it is a current one, together with
// its user's refresh tokens.
SignedOut end_session() {
  SignedOut s;
  char session_id[256] = {};
  char username[256] = {};
  if (!id_get_cookie_session(session_id, sizeof session_id)) return s;
  int ended = id_session_end(session_id, s.user_id, sizeof s.user_id, username, sizeof username);
  if (ended < 0) {
    // The store has logged its failure; the answer does not change, and whether
    // the session is current still decides which hints are honoured.
    s.verified = id_session_verify(session_id, s.user_id, sizeof s.user_id, username, sizeof username);
    return s;
  }
  s.verified = ended == 1;
  s.ended = ended == 1;
  // Only a session that was ended is recorded as signed out.
  if (s.verified) {
    char ip[64] = {};
    id_client_ip(ip, sizeof ip);
    id_audit_record("signout", s.user_id, username, ip, "");
  }
  return s;
}

// True when the hint names a registered client and the URI is one of its own.
bool redirect_allowed(const SignedOut& s, const char* hint, const char* uri) {
  if (!hint[0]) return false;
  id_jwt_claims claims;
  if (id_jwt_verify(hint, &claims) != 0) return false;
  if (!zeb::same(claims.token_use, "id")) return false;
  if (!claims.aud[0]) return false;
  if (s.verified && !zeb::same(claims.sub, s.user_id)) return false;
  id_client client;
  if (!id_client_find_by_id(claims.aud, &client)) return false;
  if (!uri[0]) return false;
  // clients.json may be edited by hand: a stored URI is written into the Location
  // line only if it also passes the registration rules (no control bytes).
  if (id_redirect_uri_check(uri, nullptr, 0) != 0) return false;
  return id_client_validate_redirect_uri(&client, uri);
}

bool wants_json() {
  return std::strstr(cgi_env("HTTP_ACCEPT", nullptr), "application/json") ||
         std::strstr(cgi_env("CONTENT_TYPE", nullptr), "application/json") ||
         zeb::same(id_param("format"), "json");
}

void no_cache_headers() {
  cgi_header_extra("Cache-Control: no-store");
  cgi_header_extra("Pragma: no-cache");
}

void redirect(const char* target, bool clear_cookie = true) {
  char location[5200];
  zeb_snprintf(location, sizeof location, "Location: %s", target);
  cgi_header_status(302, "Found");
  no_cache_headers();
  cgi_header_extra(location);
  if (clear_cookie) id_clear_session_cookie();
  cgi_headers_end();
  std::fputs("Redirecting to ", stdout);
  html_escape_f(stdout, target);
  std::fputs("...\n", stdout);
}

// The relying party's post-logout URI (one that passed the exact-match rule) with
// state, when there is one, and iss.
std::string relying_party_target(const char* uri, const char* state) {
  id_config cfg;
  id_get_config(&cfg);
  char sep = std::strchr(uri, '?') ? '&' : '?';
  char iss[1536];
  url_encode(cfg.base_url, iss, sizeof iss);
  char target[5184];
  if (state[0]) {
    char enc_state[1536];
    url_encode(state, enc_state, sizeof enc_state);
    zeb_snprintf(target, sizeof target, "%s%cstate=%s&iss=%s", uri, sep, enc_state, iss);
  } else {
    zeb_snprintf(target, sizeof target, "%s%ciss=%s", uri, sep, iss);
  }
  return target;
}

// ---- asking the user first (end_session_confirmation) ---------------------------------
//
// A sign-out with a valid ID token hint of the browser's current session ends it at
// once. Without one (no hint, or one of another user) the user is asked: the page's
// form posts the checked request back sealed, bound to the session it was shown
// for, with the form token. Without a session there is nothing to end or to ask.
// A request that cannot be trusted (a hint that is not one of our ID tokens,
// client_id and the hint's audience that differ, a post-logout URI that is not
// registered for the application) gets an error page and ends nothing. Only an
// answer that ended the session deletes the session cookie.

constexpr char kSealLabel[] = "sign-out confirmation";
constexpr char kSessionLabel[] = "sign-out session";
constexpr int64_t kConfirmLifetime = 600;

// A sign-out request that passed its checks.
struct Ask {
  std::string uri, state;  // the post-logout URI (registered) and state
  id_client client{};      // the application, when the request names a registered one
  std::string hint_sub;    // the subject of the ID token hint; empty without one
};

// The browser's current session.
struct Current {
  bool verified = false;
  char session_id[256] = {};
  char user_id[256] = {};
  char username[256] = {};
};

Current current_session() {
  Current c;
  c.verified = id_get_cookie_session(c.session_id, sizeof c.session_id) &&
               id_session_verify(c.session_id, c.user_id, sizeof c.user_id, c.username,
                                 sizeof c.username);
  return c;
}

[[noreturn]] void refuse(const char* why) {
  web::error_page(400, "Sign-out refused", (std::string(why) + " Nothing was changed.").c_str());
}

// A parameter of the request; one longer than max bytes is refused rather than cut.
std::string param(const char* name, size_t max) {
  std::string value = id_param(name);
  if (value.size() > max) refuse("A value of the sign-out request is too long.");
  return value;
}

Ask check(const std::string& hint, const std::string& client_id, const std::string& uri,
          const std::string& state) {
  Ask a;
  a.uri = uri;
  a.state = state;
  std::string application = client_id;
  if (!hint.empty()) {
    // An expired ID token still tells whose sign-in it was (RP-Initiated Logout
    // asks that it be accepted).
    id_jwt_claims claims;
    int verified = id_jwt_verify_hint(hint.c_str(), &claims);
    if ((verified != 0 && verified != -3) || !zeb::same(claims.token_use, "id") || !claims.aud[0])
      refuse("The sign-out request came with an ID token that this provider does not accept.");
    if (!client_id.empty() && client_id != claims.aud)
      refuse("The sign-out request names two different applications.");
    application = claims.aud;
    a.hint_sub = claims.sub;
  }
  if (!application.empty() && !id_client_find_by_id(application.c_str(), &a.client))
    a.client = id_client{};
  // A stored URI is written into the Location line only if it also passes the
  // registration rules (clients.json may be edited by hand).
  if (!uri.empty() && (!a.client.client_id[0] || id_redirect_uri_check(uri.c_str(), nullptr, 0) != 0 ||
                       !id_client_validate_redirect_uri(&a.client, uri.c_str())))
    refuse("The sign-out request asks to return to an address that is not registered for the "
           "application.");
  return a;
}

void begin_page(int status, const char* title, bool clear_cookie,
                const std::string& form_action_origin = "") {
  web::page_headers(status, form_action_origin);
  if (clear_cookie) id_clear_session_cookie();
  cgi_headers_end();
  web::page_top(title);
}

[[noreturn]] void end_page() {
  web::page_bottom();
  std::exit(0);
}

// The answer of a sign-out that is done (ended says whether this request ended a
// session): back to the relying party, or the signed-out page.
[[noreturn]] void finish(const Ask& a, bool ended) {
  if (!a.uri.empty()) {
    redirect(relying_party_target(a.uri.c_str(), a.state.c_str()).c_str(), ended);
    std::fflush(stdout);
    std::exit(0);
  }
  begin_page(200, "You are signed out", ended);
  std::fputs(ended ? "<p>Your session with this provider has ended.</p>\n"
                   : "<p>This browser has no session with this provider.</p>\n",
             stdout);
  std::fputs("<p class=\"muted\">You can close this page.</p>\n", stdout);
  end_page();
}

[[noreturn]] void sign_out_and_finish(const Ask& a) {
  if (!end_session().ended)
    web::error_page(500, "Sign-out failed",
                    "Your session could not be ended. Try again in a moment.");
  finish(a, true);
}

[[noreturn]] void ask(const Ask& a, const Current& c) {
  std::string token = web::form_token();
  std::string sealed = web::seal_form(
      kSealLabel, web::form_pair("session", web::flow_tag(kSessionLabel, c.session_id)) +
                      web::form_pair("client_id", a.client.client_id) +
                      web::form_pair("post_logout_redirect_uri", a.uri) +
                      web::form_pair("state", a.state));
  if (token.empty() || sealed.empty())
    web::error_page(500, "Something went wrong", "The sign-out could not be prepared. Try again later.");
  // The answer to the form may lead back to the relying party.
  begin_page(200, "Sign out?", false, a.uri.empty() ? "" : web::origin_of(a.uri.c_str()));
  if (a.client.name[0]) {
    std::fputs("<p><strong>", stdout);
    web::put(a.client.name);
    std::fputs("</strong> asks to sign you out.</p>\n", stdout);
  }
  std::fputs("<p>You are signed in as <strong>", stdout);
  web::put(c.username);
  std::fputs(
      "</strong>. Signing out ends your session with this provider in this browser.</p>\n"
      "<form method=\"post\" action=\"/end_session\">\n",
      stdout);
  web::put_form_token(token);
  std::fputs("<input type=\"hidden\" name=\"signout_request\" value=\"", stdout);
  web::put(sealed);
  std::fputs(
      "\">\n<div class=\"actions\">\n"
      "<button type=\"submit\" name=\"decision\" value=\"signout\">Sign out</button>\n"
      "<button type=\"submit\" name=\"decision\" value=\"stay\" class=\"secondary\">Stay "
      "signed in</button>\n</div>\n</form>\n",
      stdout);
  end_page();
}

// The post of the question's form: its seal must be ours, recent and made for the
// browser's current session.
[[noreturn]] void answer(const char* sealed) {
  if (!cgi_is_post())
    web::error_page(405, "Wrong method", "The sign-out page sends its answer with a form post.");
  if (!web::form_post_ok()) web::refuse_post();
  std::string form;
  if (!web::unseal_form(kSealLabel, sealed, kConfirmLifetime, &form))
    refuse("This sign-out page has expired or was changed. Go back to the application and sign out "
           "again.");
  Current c = current_session();
  std::string bound = web::form_field(form, "session");
  std::string expected = c.verified ? web::flow_tag(kSessionLabel, c.session_id) : "";
  // The tag is compared in constant time.
  if (expected.empty() || !zeb_ct_equal(expected.data(), expected.size(), bound.data(), bound.size()))
    refuse("This sign-out page was made for a session that is no longer the one of this browser.");
  std::string decision = id_param("decision");
  if (decision == "signout") {
    // The application's registration is checked again as it is now.
    sign_out_and_finish(check("", web::form_field(form, "client_id"),
                              web::form_field(form, "post_logout_redirect_uri"),
                              web::form_field(form, "state")));
  }
  if (decision != "stay") refuse("The sign-out form came without an answer.");
  // Staying leads nowhere: a return to the relying party would tell it of a sign-out
  // that did not happen.
  begin_page(200, "You are still signed in", false);
  std::fputs("<p>You stayed signed in as <strong>", stdout);
  web::put(c.username);
  std::fputs("</strong>.</p>\n<p class=\"muted\">You can close this page.</p>\n", stdout);
  end_page();
}

[[noreturn]] void browser_sign_out() {
  if (const char* sealed = id_param("signout_request"); *sealed) answer(sealed);
  Ask a = check(param("id_token_hint", kMaxHint - 1), param("client_id", 255),
                param("post_logout_redirect_uri", 1023), param("state", 255));
  Current c = current_session();
  if (!c.verified) finish(a, false);
  if (!a.hint_sub.empty() && a.hint_sub == c.user_id) sign_out_and_finish(a);
  // The Sign out button of this provider's own sign-in page, posted with its form
  // token and naming no application, is the user's answer already.
  if (cgi_is_post() && a.uri.empty() && !a.client.client_id[0] && a.hint_sub.empty() &&
      web::form_post_ok())
    sign_out_and_finish(a);
  ask(a, c);
}

}  // namespace

int main() {
  id_config_pin();
  id_config cfg;
  id_get_config(&cfg);
  bool json = wants_json();
  if (cfg.end_session_confirmation && !json) browser_sign_out();
  SignedOut s = end_session();

  char hint[kMaxHint] = {};
  char uri[1024] = {};
  char state[256] = {};
  // A value too long for its buffer is not copied at all and so counts as absent.
  id_param_copy("id_token_hint", hint, sizeof hint);
  id_param_copy("post_logout_redirect_uri", uri, sizeof uri);
  id_param_copy("state", state, sizeof state);
  bool allowed = redirect_allowed(s, hint, uri);

  if (json) {
    cgi_header_json();
    no_cache_headers();
    id_clear_session_cookie();
    cgi_headers_end();
    std::fputs("{\"ok\":true,\"logged_out\":true}\n", stdout);
  } else if (!allowed) {
    redirect("/login");
  } else {
    redirect(relying_party_target(uri, state).c_str());
  }
  std::fflush(stdout);
  return 0;
}
