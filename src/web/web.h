// The browser side of the provider, shared by the sign-in programs: the frame and
// security headers of every page, the anti-forgery token of every form, the
// pending authorization request and the steps of an authorization (sign-in,
// consent, the code). Every function writes the CGI answer of one request.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "identity_common.h"

namespace web {

// ---- pages ------------------------------------------------------------------------

// The status line and the headers of an HTML page: content type, no caching, a
// Content-Security-Policy without inline script or framing, X-Frame-Options,
// Referrer-Policy. form_action_origin (may be empty) is an origin the page's forms
// may lead to besides this one: a form whose answer redirects to a relying party
// needs its origin in the policy. The caller may add lines, then ends the headers.
void page_headers(int status, const std::string& form_action_origin = "");
// The top of the page's HTML, after the headers: title escaped; card_class (may be
// null) is a class of the page's card besides "card" ("wide").
void page_top(const char* title, const char* card_class = nullptr);
// The bottom of the page's HTML; flushes.
void page_bottom();
// Writes text HTML-escaped (null writes nothing).
void put(const char* text);
inline void put(const std::string& text) { put(text.c_str()); }
// A complete error page: headers, the escaped title and message; exits.
[[noreturn]] void error_page(int status, const char* title, const char* message);
// Sends the browser on to location (303, not to be stored); exits.
[[noreturn]] void see_other(const std::string& location);

// The scheme, host and port of an absolute http(s) URL ("" when it has none, or
// holds a character that may not stand in a header's source list).
std::string origin_of(const char* url);

// ---- forms ------------------------------------------------------------------------

// The HMAC-SHA-256 under flow.key of label, a line feed and text, as base64url; ""
// when no secret is at hand. The label keeps the tags of different uses apart.
std::string flow_tag(const char* label, std::string_view text);

// The anti-forgery token of this browser's forms: an HMAC under flow.key of the
// browser's id_csrf cookie, which is made (and its Set-Cookie line written: call
// before the headers end) when the request brought none. "" when no secret is at
// hand.
std::string form_token();
// True when a POST may act: it came from this provider's own origin (Origin, exactly,
// unless absent; "null" is refused; and Sec-Fetch-Site, when the browser sends it)
// and its "csrf" field is the token of the browser's id_csrf cookie.
bool form_post_ok();
// Ends the request with the error page of a post that form_post_ok refused.
[[noreturn]] void refuse_post();
// The hidden "csrf" field of a form.
void put_form_token(const std::string& token);

// ---- the pending authorization request ----------------------------------------------

// How long a sealed request stays good, in seconds from its first sealing.
inline constexpr int64_t kPendingLifetime = 600;

// An authorization request as received, carried between the pages sealed (see
// seal) so that nothing in it can be changed on the way.
struct Request {
  std::string client_id, redirect_uri, response_type, scope, state, nonce, code_challenge,
      code_challenge_method, prompt, max_age, login_hint, acr_values;
  // Never taken from the request's parameters: what the provider adds on the way.
  std::string user_id;   // the user who signed in for it, or who is asked to consent
  std::string ticket;    // with user_id: the one-use ticket of that hand-over in the
                         // browser's session (id_session_ticket_issue)
  std::string hint_sub;  // the user the request's id_token_hint names, once verified
  int64_t issued = 0;    // when it was first sealed
  // Not sealed: what only the request as received holds.
  std::string id_token_hint;
  std::string refused;      // why the first refused parameter cannot be carried on
  std::string repeated;     // the first parameter sent more than once
  std::string unsupported;  // "request" or "request_uri" when sent
};

// The request parameters of this request (query or form body). A value of 2048
// bytes or more, or one holding a NUL byte, is left empty and named in refused:
// it could not come back to the relying party as it was sent.
Request request_from_params();
// True when the request, sealed with a user and a ticket added, is short enough to
// travel in the address of a redirect.
bool travels(const Request& r);
// The request as "<payload>.<tag>": base64url of its form encoding and of an HMAC
// under flow.key, stamped now. "" when no secret is at hand.
std::string seal(Request r);
// True when text is a sealed request whose tag is right and that was sealed at
// most 600 seconds ago; *out is then filled.
bool unseal(const char* text, Request* out);
// The pending request of this request's "pending" parameter: false when there is
// none; one that does not unseal ends the request with an error page.
bool pending_param(Request* r);

// ---- authorization ------------------------------------------------------------------

// Checks the client and redirect URI of r, filling *client. An unknown client, a
// redirect URI that is not exactly one of its own, or either sent twice gets an
// error page (never a redirect): exits.
void require_client(const Request& r, id_client* client);
// Checks everything else in r (parameters refused or repeated, response type,
// scope, PKCE, prompt, max_age, the length of the whole) and
// answers an error back at the redirect URI when something is wrong: exits then.
// Fills *granted with the scope to grant: the request's within the client's.
void require_valid(const Request& r, const id_client& client, std::string* granted);

// Redirects (303) to the request's redirect URI with error, error_description,
// state and iss; exits.
[[noreturn]] void redirect_error(const Request& r, const char* error, const char* description);

// Carries an authorization on as far as it can go for the browser's session (the
// id_session cookie): asks for a sign-in (unless the session's user signed in
// for this very request: r.user_id with a ticket the session still holds, used up
// here), asks for consent, or issues the code and redirects with code, state and
// iss. An id_token_hint naming another user than the session's asks for a sign-in
// (prompt=none: login_required). Exits.
[[noreturn]] void carry_on(Request r);

inline constexpr char kAcrMfa[] = ID_ACR_MFA;
// True when r must be answered for a session signed in with a second factor: its
// acr_values names kAcrMfa, or its client is registered as requiring one.
bool wants_mfa(const Request& r, const id_client& client);

// Issues the code of a request the session's user has consented to, carrying how
// the user signed in (amr, as the session has it), and redirects with code, state
// and iss; exits.
[[noreturn]] void issue_code(const Request& r, const id_client& client, const std::string& granted,
                             const char* user_id, const char* username, int64_t auth_time,
                             const char* amr);

// ---- sealed forms --------------------------------------------------------------------

// A form-encoded text (built of form_pair) that travels through a page and must come
// back unchanged, as "<payload>.<tag>": base64url of the text stamped with issued
// (when > 0, else now), and flow_tag under the label of its use, so that a seal made
// for one use never stands for another. "" when no secret is at hand.
std::string seal_form(const char* label, const std::string& form, int64_t issued = 0);
// True when text is a seal_form of label made at most max_age seconds ago; *form
// then holds the stamped form-encoded text.
bool unseal_form(const char* label, std::string_view text, int64_t max_age, std::string* form);
// "&name=value" with the value percent-encoded.
std::string form_pair(const char* name, const std::string& value);
// The decoded value of the first field called name of a form-encoded text ("" when
// there is none).
std::string form_field(std::string_view form, const char* name);

}  // namespace web
