// The sign-in page: GET shows the form (or, without a pending authorization and
// with a session, who is signed in); POST checks the throttles and the password,
// opens a session, and carries the pending authorization on.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto.h"
#include "web.h"
#include "zeb_cgi.h"

namespace {

constexpr int kSessionMaxAge = 86400;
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

[[noreturn]] void see_other(const std::string& location) {
  cgi_header_status(303, "See Other");
  cgi_header_extra("Cache-Control: no-store");
  cgi_header_extra(("Location: " + location).c_str());
  cgi_headers_end();
  std::exit(0);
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
  id_login_success(account.c_str());
  char old_session[256] = "", session[256] = "";
  if (id_get_cookie_session(old_session, sizeof old_session)) id_session_delete(old_session);
  if (id_session_create_ua(user.id, user.username, cgi_env("HTTP_USER_AGENT", nullptr), session,
                          sizeof session) != 0)
    web::error_page(500, "Something went wrong", "You could not be signed in. Try again later.");
  id_audit_record("login", user.id, user.username, ip, r ? r->client_id.c_str() : "");
  id_set_session_cookie(session, kSessionMaxAge);
  if (!r) see_other(f.to_account ? "/account" : "/login");
  // The hand-over to /authorize is good once, and only with this browser's session.
  char ticket[64];
  if (id_session_ticket_issue(session, web::kPendingLifetime, ticket, sizeof ticket) != 0)
    web::error_page(500, "Something went wrong", "The provider could not continue. Try again later.");
  r->user_id = user.id;
  r->ticket = ticket;
  std::string pending = web::seal(*r);
  if (pending.empty())
    web::error_page(500, "Something went wrong", "The provider could not continue. Try again later.");
  see_other("/authorize?pending=" + pending);
}

}  // namespace

int main() {
  id_config_pin();
  web::Request r;
  bool pending = web::pending_param(&r);
  if (cgi_is_post()) sign_in(pending ? &r : nullptr);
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
