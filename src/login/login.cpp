// The sign-in page: GET shows the form (or, without a pending authorization and
// with a session, who is signed in); POST checks the throttles and the password,
// and, for a user with a second factor, asks for the code on a second page; a
// right code (or the password alone, without a factor) opens a session and
// carries the pending authorization on.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto.h"
#include "enroll.h"
#include "platform.h"
#include "web.h"
#include "zeb_cgi.h"

namespace {

constexpr int kSessionMaxAge = 86400;
// The sign-in waiting for its code travels sealed under a label of its own, so
// that no other sealed text stands for it, and is good for 5 minutes after the
// password.
constexpr char kStepLabel[] = "sign-in waiting for the second factor";
constexpr int64_t kStepLifetime = 300;
// A user who must have a second factor and has none sets one up right after the
// password: the sign-in and the new secret travel sealed under a label of their
// own, for 10 minutes (time to install an app).
constexpr char kSetupLabel[] = "sign-in setting up a second factor";
constexpr int64_t kSetupLifetime = 600;
// What an unknown user's password is checked against, at the cost of a real one,
// so that the time of an answer does not tell whether the user exists.
constexpr char kNoUserHash[] =
    "pbkdf2$100000$00000000000000000000000000000000$"
    "0000000000000000000000000000000000000000000000000000000000000000";

struct Form {
  int status = 200;
  std::string username;
  std::string message;  // shown above the form when not empty
  bool to_account = false;  // without a pending request: back to the account page after
};

// Where a sign-in without a pending request goes back to: the account page when
// the form says so, never an address taken from the request.
bool to_account() { return zeb::same(id_param("return"), "account"); }

[[noreturn]] void show_form(const web::Request* r, const Form& f) {
  std::string token = web::form_token();
  std::string pending = r ? web::seal(*r) : "";
  id_client client{};
  if (r) id_client_find_by_id(r->client_id.c_str(), &client);
  web::page_headers(f.status, r ? web::origin_of(r->redirect_uri.c_str()) : "");
  cgi_headers_end();
  web::page_top("Sign in");
  if (client.name[0]) {
    std::fputs("<p>to continue to <strong>", stdout);
    web::put(client.name);
    std::fputs("</strong></p>\n", stdout);
  }
  if (!f.message.empty()) {
    std::fputs("<p class=\"alert\" role=\"alert\">", stdout);
    web::put(f.message);
    std::fputs("</p>\n", stdout);
  }
  std::fputs("<form method=\"post\" action=\"/login\">\n", stdout);
  web::put_form_token(token);
  if (!pending.empty()) {
    std::fputs("<input type=\"hidden\" name=\"pending\" value=\"", stdout);
    web::put(pending);
    std::fputs("\">\n", stdout);
  }
  if (f.to_account) std::fputs("<input type=\"hidden\" name=\"return\" value=\"account\">\n", stdout);
  std::fputs(
      "<label for=\"username\">Username</label>\n"
      "<input type=\"text\" id=\"username\" name=\"username\" autocomplete=\"username\" "
      "autocapitalize=\"none\" spellcheck=\"false\" required value=\"",
      stdout);
  web::put(f.username);
  std::fputs(
      "\">\n<label for=\"password\">Password</label>\n"
      "<input type=\"password\" id=\"password\" name=\"password\" "
      "autocomplete=\"current-password\" required>\n"
      "<div class=\"actions\"><button type=\"submit\">Sign in</button></div>\n</form>\n",
      stdout);
  web::page_bottom();
  std::exit(0);
}

[[noreturn]] void show_signed_in(const char* username) {
  std::string token = web::form_token();
  web::page_headers(200);
  cgi_headers_end();
  web::page_top("Signed in");
  std::fputs("<p>Signed in as <strong>", stdout);
  web::put(username);
  std::fputs(
      "</strong>.</p>\n<form method=\"post\" action=\"/end_session\">\n",
      stdout);
  web::put_form_token(token);
  std::fputs(
      "<div class=\"actions\"><button type=\"submit\" class=\"secondary\">Sign out</button></div>\n"
      "</form>\n<p><a href=\"/account\">Your account</a></p>\n",
      stdout);
  web::page_bottom();
  std::exit(0);
}

// Opens the session of a user who proved what amr says (RFC 8176 names: "pwd";
// after a one-time code "pwd otp mfa"; after a recovery code "pwd mfa", as RFC 8176
// has no name for one) and tells where to go on: the pending request, else the
// account page or the sign-in page. The account's failures are cleared by then.
std::string open_session(const id_user& user, web::Request* r, bool back_to_account, const char* amr) {
  char ip[64];
  id_client_ip(ip, sizeof ip);
  char old_session[256] = "", session[256] = "";
  if (id_get_cookie_session(old_session, sizeof old_session)) id_session_delete(old_session);
  if (id_session_create_amr(user.id, user.username, cgi_env("HTTP_USER_AGENT", nullptr), amr,
                            session, sizeof session) != 0)
    web::error_page(500, "Something went wrong", "You could not be signed in. Try again later.");
  id_audit_record("login", user.id, user.username, ip, r ? r->client_id.c_str() : "");
  id_set_session_cookie(session, kSessionMaxAge);
  if (!r) return back_to_account ? "/account" : "/login";
  // The hand-over to /authorize is good once, and only with this browser's session.
  char ticket[64];
  if (id_session_ticket_issue(session, web::kPendingLifetime, ticket, sizeof ticket) != 0)
    web::error_page(500, "Something went wrong", "The provider could not continue. Try again later.");
  r->user_id = user.id;
  r->ticket = ticket;
  std::string pending = web::seal(*r);
  if (pending.empty())
    web::error_page(500, "Something went wrong", "The provider could not continue. Try again later.");
  return "/authorize?pending=" + pending;
}

[[noreturn]] void second_step_unavailable() {
  web::error_page(500, "Sign-in unavailable",
                  "Your second factor cannot be checked right now, so you cannot be signed in. "
                  "Try again later, or tell the operator of this service.");
}

// A sign-in whose password was right, waiting for the code of the user's factor.
struct Step {
  std::string user_id, username;
  std::string account;   // the throttling name the password step used
  std::string pending;   // the pending request, still sealed ("" without one)
  bool to_account = false;
  int64_t issued = 0;    // when the password was given
};

// The step sealed under label with extra fields (the time of the password kept,
// so that a wrong code does not prolong it), bound to this browser's form token.
std::string seal_step(const char* label, const Step& s, const std::string& token,
                      const std::string& extra = "") {
  std::string form = web::form_pair("user_id", s.user_id) + web::form_pair("username", s.username) +
                     web::form_pair("account", s.account) + web::form_pair("pending", s.pending) +
                     web::form_pair("browser", token) +
                     web::form_pair("return", s.to_account ? "account" : "") + extra;
  std::string sealed = web::seal_form(label, form, s.issued);
  if (token.empty() || sealed.empty())
    web::error_page(500, "Something went wrong", "The provider could not continue. Try again later.");
  return sealed;
}

// The step that the post's field param carries sealed under label, at most
// max_age seconds after the password, from this browser; else an error page for
// a sign-in that took longer than late says. *form holds the sealed fields, *r
// the pending request (left alone without one); *has_request tells which.
Step unseal_step(const char* label, const char* param, int64_t max_age, const char* late,
                 std::string* form, web::Request* r, bool* has_request) {
  if (!web::form_post_ok()) web::refuse_post();
  if (!web::unseal_form(label, id_param(param), max_age, form) ||
      web::form_field(*form, "browser") != id_param("csrf"))
    web::error_page(400, "Sign-in expired",
                    (std::string("The code was not entered within ") + late +
                     " of the password. Go back to the application and sign in again.").c_str());
  Step s;
  s.user_id = web::form_field(*form, "user_id");
  s.username = web::form_field(*form, "username");
  s.account = web::form_field(*form, "account");
  s.pending = web::form_field(*form, "pending");
  s.to_account = web::form_field(*form, "return") == "account";
  s.issued = std::strtoll(web::form_field(*form, "issued").c_str(), nullptr, 10);
  *has_request = !s.pending.empty();
  if (*has_request && !web::unseal(s.pending.c_str(), r))
    web::error_page(400, "Sign-in expired",
                    "The sign-in request is no longer valid (it lasts 10 minutes). Go back to "
                    "the application and start again.");
  return s;
}

// The code page. Its form carries the step sealed and is bound to this browser.
[[noreturn]] void show_code_page(const Step& s, const web::Request* r, int status,
                                 const std::string& message) {
  std::string token = web::form_token();
  std::string sealed = seal_step(kStepLabel, s, token);
  web::page_headers(status, r ? web::origin_of(r->redirect_uri.c_str()) : "");
  cgi_headers_end();
  web::page_top("Enter your code");
  std::fputs("<p>Open the authenticator app for <strong>", stdout);
  web::put(s.username);
  std::fputs("</strong> and enter the 6-digit code it shows.</p>\n", stdout);
  if (!message.empty()) {
    std::fputs("<p class=\"alert\" role=\"alert\">", stdout);
    web::put(message);
    std::fputs("</p>\n", stdout);
  }
  // Two forms: a phone shows digits for the code and letters for a recovery code.
  auto put_form_start = [&] {
    std::fputs("<form method=\"post\" action=\"/login\">\n", stdout);
    web::put_form_token(token);
    std::fputs("<input type=\"hidden\" name=\"signin\" value=\"", stdout);
    web::put(sealed);
    std::fputs("\">\n", stdout);
  };
  put_form_start();
  std::fputs(
      "<label for=\"code\">Code</label>\n"
      "<input type=\"text\" id=\"code\" name=\"code\" autocomplete=\"one-time-code\" "
      "inputmode=\"numeric\" pattern=\"[0-9 ]*\" maxlength=\"8\" autocapitalize=\"none\" "
      "spellcheck=\"false\" required autofocus>\n"
      "<div class=\"actions\"><button type=\"submit\">Continue</button></div>\n</form>\n"
      "<details>\n<summary>Use a recovery code instead</summary>\n",
      stdout);
  put_form_start();
  std::fputs(
      "<label for=\"recovery\">Recovery code</label>\n"
      "<input type=\"text\" id=\"recovery\" name=\"code\" autocomplete=\"off\" "
      "autocapitalize=\"none\" spellcheck=\"false\" maxlength=\"32\" required>\n"
      "<div class=\"actions\"><button type=\"submit\" class=\"secondary\">Continue</button></div>\n"
      "</form>\n<p class=\"muted\">Each recovery code works once.</p>\n</details>\n",
      stdout);
  web::page_bottom();
  std::exit(0);
}

// The post of the code page: a right code opens the session; a wrong one counts
// toward the account's and the address's throttles like a wrong password.
[[noreturn]] void second_step() {
  std::string form;
  web::Request request;
  bool has_request = false;
  Step s = unseal_step(kStepLabel, "signin", kStepLifetime, "5 minutes", &form, &request, &has_request);
  web::Request* r = has_request ? &request : nullptr;
  char ip[64];
  id_client_ip(ip, sizeof ip);
  std::string code = id_param("code");
  char msg[256];
  int rc = id_mfa_signin_check(s.user_id.c_str(), s.account.c_str(), ip, code.c_str(), msg,
                               sizeof msg);
  zeb_wipe(code.data(), code.size());
  if (rc == -2) show_code_page(s, r, 429, msg);
  if (rc == -1) second_step_unavailable();
  if (rc == ID_MFA_REFUSED) {
    id_audit_record("login_failed", s.user_id.c_str(), s.username.c_str(), ip,
                    r ? r->client_id.c_str() : "");
    std::string message = "That code is not right, or was used already.";
    // The failure just counted may be the one that locks the account.
    if (!id_login_allowed(s.account.c_str(), nullptr, msg, sizeof msg))
      show_code_page(s, r, 429, message + " " + msg);
    show_code_page(s, r, 200, message);
  }
  id_user user{};
  if (!id_user_find_by_id(s.user_id.c_str(), &user)) second_step_unavailable();
  web::see_other(open_session(user, r, s.to_account, rc == ID_MFA_TOTP ? "pwd otp mfa" : "pwd mfa"));
}

// The setup page of a new factor for the step's user, its secret sealed with the
// step.
[[noreturn]] void show_setup(const Step& s, const id_mfa_new_secret& secret, const web::Request* r,
                             int status, const std::string& message) {
  enroll::Setup e;
  e.action = "/login";
  e.token = web::form_token();
  e.hidden = {{"setup", seal_step(kSetupLabel, s, e.token, web::form_pair("secret", secret.secret))}};
  e.intro = "This service asks for a second factor when you sign in, and your account has none "
            "yet. Set one up now to finish signing in.";
  e.message = message;
  e.form_action_origin = r ? web::origin_of(r->redirect_uri.c_str()) : "";
  enroll::show_setup(status, e, secret);
}

// The post of the setup page: the app's first code saves the factor and opens the
// session (the code proves it as on the code page); the recovery codes are
// shown once on the way on.
[[noreturn]] void setup_step() {
  std::string form;
  web::Request request;
  bool has_request = false;
  Step s = unseal_step(kSetupLabel, "setup", kSetupLifetime, "10 minutes", &form, &request, &has_request);
  web::Request* r = has_request ? &request : nullptr;
  id_mfa_new_secret secret{};
  zeb_snprintf(secret.secret, sizeof secret.secret, "%s", web::form_field(form, "secret").c_str());
  if (id_totp_uri(enroll::issuer().c_str(), s.username.c_str(), secret.secret, secret.uri,
                  sizeof secret.uri) != 0)
    second_step_unavailable();
  std::string code = id_param("code");
  id_mfa_recovery_codes codes;
  int rc = id_mfa_enroll(s.user_id.c_str(), secret.secret, code.c_str(), &codes);
  zeb_wipe(code.data(), code.size());
  if (rc == -2)
    show_setup(s, secret, r, 400,
               "That code is not right. Check the app's clock, then enter the code it shows now.");
  // Set up meanwhile elsewhere: its code is asked for as usual, for 5 minutes
  // from now.
  if (rc == -3) {
    s.issued = zeb_time_now();
    show_code_page(s, r, 200, "Your account has an authenticator app already.");
  }
  if (rc != 0) second_step_unavailable();
  id_user user{};
  if (!id_user_find_by_id(s.user_id.c_str(), &user)) second_step_unavailable();
  char ip[64];
  id_client_ip(ip, sizeof ip);
  id_audit_record("mfa_added", user.id, user.username, ip, "totp");
  id_login_success(s.account.c_str());
  std::string next = open_session(user, r, s.to_account, "pwd otp mfa");
  enroll::show_recovery_codes(codes, next, "Continue");
}

// True when the configuration asks a second factor of this user.
bool factor_required(const id_user& user) {
  id_config cfg;
  id_get_config(&cfg);
  bool admin = zeb::same(user.role, "owner") || zeb::same(user.role, "admin");
  return zeb::same(cfg.require_mfa, "all") || (zeb::same(cfg.require_mfa, "admins") && admin);
}

[[noreturn]] void sign_in(web::Request* r) {
  if (!web::form_post_ok()) web::refuse_post();
  Form f;
  f.username = id_param("username");
  f.to_account = !r && to_account();
  std::string password = id_param("password");
  char ip[64];
  id_client_ip(ip, sizeof ip);
  id_user user{};
  bool known = !f.username.empty() && id_user_find_by_username_ci(f.username.c_str(), &user);
  // Throttling counts every name, known or not, under one key however it was typed
  // (names match ignoring ASCII case), so that neither a lock nor its absence tells
  // whether the account exists.
  std::string account = zeb::ascii_lower(f.username);

  char msg[256];
  if (!id_login_allowed(account.c_str(), nullptr, msg, sizeof msg)) {
    f.status = 429;
    f.message = msg;
    show_form(r, f);
  }
  if (id_login_ip_over_budget(ip)) {
    f.status = 429;
    f.message = "Too many failed sign-ins from your address. Try again in " +
                std::to_string(id_login_ip_retry_after(ip)) + " s.";
    show_form(r, f);
  }
  bool ok = id_verify_password(password.c_str(), known ? user.pass_hash : kNoUserHash) && known;
  zeb_wipe(password.data(), password.size());
  if (!ok) {
    id_login_failed(account.c_str(), ip);
    const char* client_id = r ? r->client_id.c_str() : "";
    // Anyone may type a name that no account has: those failures are kept apart,
    // so that a flood of them never pushes another event out of the log.
    if (known)
      id_audit_record("login_failed", user.id, user.username, ip, client_id);
    else
      id_audit_record_anonymous("login_failed", ip, (f.username + " " + client_id).c_str());
    f.message = "Sign-in failed: wrong username or password.";
    // The failure just counted may be the one that locks the account.
    if (!id_login_allowed(account.c_str(), nullptr, msg, sizeof msg)) {
      f.status = 429;
      f.message += std::string(" ") + msg;
    }
    show_form(r, f);
  }
  // With a second factor the password alone opens nothing, and the account's
  // failures stay until the code is right: clearing them here would let someone
  // who knows the password reset the count between guesses of the code.
  int factor = id_mfa_has_factor(user.id);
  if (factor < 0) second_step_unavailable();
  auto step = [&] {
    Step s;
    s.user_id = user.id;
    s.username = user.username;
    s.account = account;
    s.pending = r ? web::seal(*r) : "";
    s.to_account = f.to_account;
    s.issued = zeb_time_now();
    return s;
  };
  if (factor == 1) show_code_page(step(), r, 200, "");
  // Without one, where the configuration or the request asks for it, the user
  // sets one up now; the account's failures stay until then, as above.
  bool wanted = factor_required(user);
  if (!wanted && r) {
    id_client client{};
    id_client_find_by_id(r->client_id.c_str(), &client);
    wanted = web::wants_mfa(*r, client);
  }
  if (wanted) {
    id_mfa_new_secret secret;
    if (id_mfa_secret_new(enroll::issuer().c_str(), user.username, &secret) != 0) second_step_unavailable();
    show_setup(step(), secret, r, 200, "");
  }
  id_login_success(account.c_str());
  web::see_other(open_session(user, r, f.to_account, "pwd"));
}

}  // namespace

int main() {
  id_config_pin();
  web::Request r;
  bool pending = web::pending_param(&r);
  if (cgi_is_post()) {
    if (*id_param("signin")) second_step();
    if (*id_param("setup")) setup_step();
    sign_in(pending ? &r : nullptr);
  }
  if (!pending) {
    char session[256] = "", username[256] = "";
    if (id_get_cookie_session(session, sizeof session) &&
        id_session_verify(session, nullptr, 0, username, sizeof username))
      show_signed_in(username);
  }
  Form f;
  f.username = pending ? r.login_hint : "";
  f.to_account = !pending && to_account();
  show_form(pending ? &r : nullptr, f);
}
