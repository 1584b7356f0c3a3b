// The account page: the signed-in user's own sessions, consents, second factor
// and password.
// GET shows the page (without a session: the sign-in page, which comes back
// here); every change is a form post that names its action, checked like the
// sign-in pages' forms, answered with a redirect back to the page.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto.h"
#include "enroll.h"
#include "platform.h"
#include "web.h"
#include "zeb_cgi.h"

namespace {

// How long a sign-in counts as recent for the changes that need one.
constexpr int64_t kRecent = 300;
// The most sessions and consents one page lists.
constexpr int kMaxListed = 64;
// A new factor's secret travels in the setup page's form sealed under a label of
// its own, tied to the user and this browser, for 10 minutes.
constexpr char kSetupLabel[] = "account second factor setup";
// Passed to web::unseal_form in setup_factor as the sealed form's lifetime, in seconds: 600 s is
// the 10 minutes the "Setup expired" page speaks of.
constexpr int64_t kSetupLifetime = 600;

// The signed-in user of this request.
struct Account {
  // The raw id from the cookie. It is compared with listed ids to mark "This browser", and passed
  // to id_session_end_others so that this session is the one spared.
  std::string session;  // the browser's session id
  id_user user{};
  // Stays zeroed when this session is not among the first kMaxListed listed; signed_in then fills
  // only auth_time, which is all that recent() reads.
  id_session_info current{};
};

// The notices of finished changes, named in the redirect back to the page: only
// these texts are ever shown, whatever the address holds.
struct Notice {
  const char* name;
  const char* text;
};
// main matches the "done" parameter against these names. An unknown or missing name leaves the
// message empty, so message_top prints nothing.
constexpr Notice kNotices[] = {
    {"ended", "The session was signed out."},
    {"others", "Every other session was signed out."},
    {"withdrawn", "The application's access was withdrawn."},
    {"password", "Your password was changed. Every other session was signed out."},
    {"confirmed", "Password confirmed. You can make changes for the next 5 minutes."},
    {"mfa-added", "Your authenticator app is set up. Signing in now asks for its code."},
    {"mfa-removed", "Your authenticator app was removed."},
};

// An error or notice shown at the top of the page.
struct Message {
  // status becomes the page's HTTP status; alert picks the alert paragraph over the status notice
  // in message_top.
  int status = 200;
  std::string text;
  bool alert = false;
};

// The notice name should be one of kNotices, or the page it redirects to shows no message.
[[noreturn]] void done(const char* notice) { web::see_other(std::string("/account?done=") + notice); }

// Used when a store call fails. The text allows that part of a change may already be saved, as in
// change_password, where the password is set before other sessions are ended.
[[noreturn]] void failed() {
  web::error_page(500, "Something went wrong",
                  "The change could not be saved, or only in part. Reload your account page, "
                  "see what it shows and try again later.");
}

// "2026-12-13 12:20 UTC", kept on one line.
void put_when(int64_t t) {
  using namespace std::chrono;
  // floor<days> splits the seconds into a calendar day and a time of day; e.g. t = 3661 prints
  // 01:01 on the first day, the 1 second dropped.
  sys_seconds s{seconds{t}};
  year_month_day d{floor<days>(s)};
  hh_mm_ss hms{s - floor<days>(s)};
  char out[40];
  // Only hours and minutes are formatted; seconds never show.
  zeb_snprintf(out, sizeof out, "%04d-%02u-%02u %02d:%02d UTC", static_cast<int>(d.year()),
               static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()),
               static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()));
  // The nowrap span keeps date and time from breaking across lines in the narrow list rows.
  std::fputs("<span class=\"nowrap\">", stdout);
  web::put(out);
  std::fputs("</span>", stdout);
}

// A person's name for the browser a session was opened in ("Chrome on Linux"),
// or the stored text when neither is recognised.
std::string browser_name(const std::string& ua) {
  // An empty agent string gets a fixed label, not an empty strong tag.
  if (ua.empty()) return "Unknown browser";
  auto has = [&](const char* s) { return ua.find(s) != std::string::npos; };
  // Order matters: Edge agents also name Chrome and Safari, and Chrome agents name Safari. So
  // Firefox is tested first, Edge before Chrome, and Chrome before Safari.
  const char* browser = has("Firefox/") ? "Firefox"
                        : has("Edg/")   ? "Edge"
                        : has("Chrome/") || has("Chromium/") ? "Chrome"
                        : has("Safari/") ? "Safari"
                                         : nullptr;
  // Android agents also say Linux and iPhone agents say Mac OS X, so those come first; e.g. "(X11;
  // Linux x86_64) … Chrome/120 Safari/537.36" gives "Chrome on Linux".
  const char* os = has("Android")                      ? "Android"
                   : has("iPhone") || has("iPad")      ? "iOS"
                   : has("Windows")                    ? "Windows"
                   : has("Mac OS X")                   ? "macOS"
                   : has("Linux") || has("X11")        ? "Linux"
                                                       : nullptr;
  // With no known browser, the stored text is shown, cut to its first 60 characters plus "..."
  // when longer; a known browser with no known system is named alone.
  if (!browser) return ua.size() > 60 ? ua.substr(0, 60) + "..." : ua;
  return std::string(browser) + (os ? std::string(" on ") + os : "");
}

// The handle a session goes by in the page: a tag of its id, so that the page never
// holds another browser's session id.
std::string handle_of(const char* session_id) { return web::flow_tag("account session", session_id); }

// The signed-in user, or nothing: false when the browser has no current session.
bool signed_in(Account* a) {
  // Each step must pass: a session cookie, a session that verifies to a non-empty user id, and
  // that user still in the store. Any failure means signed out.
  char session[256] = "", user_id[256] = "";
  if (!id_get_cookie_session(session, sizeof session) ||
      !id_session_verify(session, user_id, sizeof user_id, nullptr, 0) || !user_id[0] ||
      !id_user_find_by_id(user_id, &a->user))
    return false;
  a->session = session;
  // Copies the listed entry whose id equals the cookie's session into current. Later per-session
  // facts, such as auth_time, come from this copy.
  id_session_info list[kMaxListed];
  int n = id_session_list_user(user_id, list, kMaxListed);
  for (int i = 0; i < n; ++i) {
    if (a->session == list[i].id) a->current = list[i];
  }
  // A session beyond the listed ones still counts from its creation.
  if (!a->current.id[0]) id_session_verify_at(session, nullptr, 0, nullptr, 0, &a->current.auth_time);
  return true;
}

// Both name and value go through web::put, the same call the page uses for all stored text.
void put_hidden(const char* name, const std::string& value) {
  std::fputs("<input type=\"hidden\" name=\"", stdout);
  web::put(name);
  std::fputs("\" value=\"", stdout);
  web::put(value);
  std::fputs("\">\n", stdout);
}

// The opening of a form posting action, with its anti-forgery token.
void form_open(const std::string& token, const char* action, const char* cls = nullptr) {
  // Every form posts back to this page. The hidden action field is what main dispatches on, and
  // form_open always writes it with the token.
  std::fputs("<form method=\"post\" action=\"/account\"", stdout);
  // cls is printed as given; the shown callers pass only a literal class name.
  if (cls) std::printf(" class=\"%s\"", cls);
  std::fputs(">\n", stdout);
  web::put_form_token(token);
  put_hidden("action", action);
}

// id serves as both the element id and the field name, so the handlers read it back with id_param
// under the same string: "current", "new", "confirm" or "password".
void password_field(const char* id, const char* label, const char* autocomplete) {
  std::printf(
      "<label for=\"%s\">%s</label>\n<input type=\"password\" id=\"%s\" name=\"%s\" "
      "autocomplete=\"%s\" required>\n",
      id, label, id, id, autocomplete);
}

// Each row's form carries a handle, never the session id; end_one recomputes the handles of the
// user's sessions to find which one was meant.
void put_sessions(const Account& a, const std::string& token) {
  std::fputs("<section aria-labelledby=\"sessions\">\n<h2 id=\"sessions\">Where you are signed in</h2>\n"
             "<ul class=\"items\">\n", stdout);
  id_session_info list[kMaxListed];
  // A count of zero or less writes no rows. The "everywhere else" form appears only when more than
  // one session is listed.
  int n = id_session_list_user(a.user.id, list, kMaxListed);
  for (int i = 0; i < n; ++i) {
    bool here = a.session == list[i].id;
    std::fputs("<li>\n<div><strong>", stdout);
    web::put(browser_name(list[i].user_agent));
    std::fputs("</strong>", stdout);
    if (here) std::fputs(" <span class=\"badge\">This browser</span>", stdout);
    std::fputs("<br><span class=\"muted\">Signed in ", stdout);
    put_when(list[i].created_at);
    std::fputs("</span></div>\n", stdout);
    form_open(token, "end");
    put_hidden("session", handle_of(list[i].id));
    std::fputs("<button type=\"submit\" class=\"secondary\">Sign out</button>\n</form>\n</li>\n", stdout);
  }
  std::fputs("</ul>\n", stdout);
  if (n > 1) {
    form_open(token, "others", "actions");
    std::fputs("<button type=\"submit\" class=\"secondary\">Sign out everywhere else</button>\n</form>\n",
               stdout);
  }
  std::fputs("</section>\n", stdout);
}

void put_consents(const Account& a, const std::string& token) {
  std::fputs("<section aria-labelledby=\"apps\">\n<h2 id=\"apps\">Applications you allowed</h2>\n", stdout);
  id_consent_info list[kMaxListed];
  // A failed listing (negative count) is shown as "None.", which also keeps the list's opening and
  // closing tags in step.
  int n = std::max(id_consent_list_user(a.user.id, list, kMaxListed), 0);
  if (n == 0) std::fputs("<p class=\"muted\">None.</p>\n", stdout);
  else std::fputs("<ul class=\"items\">\n", stdout);
  for (int i = 0; i < n; ++i) {
    id_client client{};
    // An unknown or nameless client is shown by its raw client id.
    bool known = id_client_find_by_id(list[i].client_id, &client);
    std::fputs("<li>\n<div><strong>", stdout);
    web::put(known && client.name[0] ? client.name : list[i].client_id);
    std::fputs("</strong><br><span class=\"muted\">", stdout);
    web::put(list[i].scopes);
    std::fputs(" &middot; since ", stdout);
    put_when(list[i].granted);
    std::fputs("</span></div>\n", stdout);
    form_open(token, "withdraw");
    // Unlike sessions, the client id goes into the form as is; withdraw checks that a consent for
    // it exists before revoking.
    put_hidden("client_id", list[i].client_id);
    std::fputs("<button type=\"submit\" class=\"secondary\">Withdraw</button>\n</form>\n</li>\n", stdout);
  }
  if (n > 0) std::fputs("</ul>\n", stdout);
  std::fputs("</section>\n", stdout);
}

void put_factor(const Account& a, const std::string& token) {
  std::fputs("<section aria-labelledby=\"factor\">\n<h2 id=\"factor\">Two-step sign-in</h2>\n", stdout);
  id_mfa_status st{};
  // On a status error the section is closed here, since the early return skips the closing tag
  // written further down.
  if (id_mfa_status_get(a.user.id, &st) != 0) {
    std::fputs("<p class=\"muted\">Your second factor cannot be shown right now.</p>\n</section>\n", stdout);
    return;
  }
  if (!st.enrolled) {
    std::fputs("<p>Signing in asks for your password only. Add an authenticator app, and it will "
               "also ask for a code from your phone.</p>\n", stdout);
    form_open(token, "mfa-add");
    std::fputs("<button type=\"submit\">Add an authenticator app</button>\n</form>\n</section>\n", stdout);
    return;
  }
  std::fputs("<ul class=\"items\">\n<li>\n<div><strong>Authenticator app</strong><br>"
             "<span class=\"muted\">Added ", stdout);
  put_when(st.added);
  // Shows how many of the ID_MFA_RECOVERY_COUNT codes given at setup remain.
  std::printf(" &middot; %d of %d recovery codes left</span></div>\n", st.recovery_left,
              ID_MFA_RECOVERY_COUNT);
  form_open(token, "mfa-remove");
  std::fputs("<button type=\"submit\" class=\"secondary\">Remove</button>\n</form>\n</li>\n</ul>\n"
             "</section>\n", stdout);
}

void put_password(const std::string& token) {
  std::fputs("<section aria-labelledby=\"password\">\n<h2 id=\"password\">Change password</h2>\n", stdout);
  form_open(token, "password");
  password_field("current", "Current password", "current-password");
  password_field("new", "New password", "new-password");
  password_field("confirm", "New password again", "new-password");
  std::fputs("<div class=\"actions\"><button type=\"submit\">Change password</button></div>\n</form>\n"
             "</section>\n", stdout);
}

void message_top(const Message& m) {
  if (m.text.empty()) return;
  std::fputs(m.alert ? "<p class=\"alert\" role=\"alert\">" : "<p class=\"notice\" role=\"status\">", stdout);
  web::put(m.text);
  std::fputs("</p>\n", stdout);
}

// The form token is made before any header is written, so a failure can still become a full error
// page with its own status.
[[noreturn]] void show_page(const Account& a, const Message& m) {
  std::string token = web::form_token();
  if (token.empty()) web::error_page(500, "Something went wrong", "The page could not be made. Try again later.");
  web::page_headers(m.status);
  cgi_headers_end();
  web::page_top("Your account", "wide");
  message_top(m);
  std::fputs("<p>Signed in as <strong>", stdout);
  web::put(a.user.username);
  std::fputs("</strong>.</p>\n", stdout);
  // The page's sections, in order.
  put_sessions(a, token);
  put_consents(a, token);
  put_factor(a, token);
  put_password(token);
  web::page_bottom();
  std::exit(0);
}

// Asks for the password before a change that needs a recent sign-in.
[[noreturn]] void show_reauth(const Message& m) {
  std::string token = web::form_token();
  if (token.empty()) web::error_page(500, "Something went wrong", "The page could not be made. Try again later.");
  web::page_headers(m.status);
  cgi_headers_end();
  web::page_top("Confirm it's you");
  message_top(m);
  std::fputs("<p>You signed in more than 5 minutes ago. Enter your password again, then repeat "
             "the change.</p>\n", stdout);
  form_open(token, "confirm");
  password_field("password", "Password", "current-password");
  std::fputs("<div class=\"actions\"><button type=\"submit\">Confirm</button></div>\n</form>\n"
             "<p><a href=\"/account\">Back to your account</a></p>\n", stdout);
  web::page_bottom();
  std::exit(0);
}

// Checks the user's password under the sign-in throttles, counting a wrong one as
// a failed sign-in. True when it is right; else *m holds why not.
bool password_ok(const Account& a, const char* field, Message* m) {
  // The password is copied so it can be wiped right after verification. Both throttles are checked
  // first, so a throttled request never tests the password at all.
  std::string password = id_param(field);
  char ip[64];
  id_client_ip(ip, sizeof ip);
  // The account throttle is keyed on the lowercased username, the same form passed to
  // login_success and login_failed below.
  std::string account = zeb::ascii_lower(a.user.username);
  char msg[256];
  m->alert = true;
  if (!id_login_allowed(account.c_str(), nullptr, msg, sizeof msg)) {
    m->status = 429;
    m->text = msg;
    return false;
  }
  if (id_login_ip_over_budget(ip)) {
    m->status = 429;
    m->text = "Too many failed sign-ins from your address. Try again in " +
              std::to_string(id_login_ip_retry_after(ip)) + " s.";
    return false;
  }
  bool ok = id_verify_password(password.c_str(), a.user.pass_hash);
  zeb_wipe(password.data(), password.size());
  if (ok) {
    id_login_success(account.c_str());
    return true;
  }
  id_login_failed(account.c_str(), ip);
  id_audit_record("login_failed", a.user.id, a.user.username, ip, "account");
  m->status = 403;
  m->text = "Wrong password.";
  // Checked again after counting this failure: if it just crossed the account limit, the status
  // becomes 429 and the throttle's message is appended, e.g. "Wrong password. " followed by that
  // message.
  if (!id_login_allowed(account.c_str(), nullptr, msg, sizeof msg)) {
    m->status = 429;
    m->text += std::string(" ") + msg;
  }
  return false;
}

// Recent means at most kRecent seconds since the session's auth_time; e.g. auth_time 1000 passes
// at now 1300 and fails at 1301.
bool recent(const Account& a) { return zeb_time_now() - a.current.auth_time <= kRecent; }

// Every audit record from this page carries the client address and the signed-in user.
void audit(const Account& a, const char* event, const std::string& detail) {
  char ip[64];
  id_client_ip(ip, sizeof ip);
  id_audit_record(event, a.user.id, a.user.username, ip, detail.c_str());
}

[[noreturn]] void end_one(const Account& a) {
  // An empty handle never matches, and neither does a handle for a session that is not this
  // user's, since only this user's sessions are tagged.
  std::string handle = id_param("session");
  id_session_info list[kMaxListed];
  int n = id_session_list_user(a.user.id, list, kMaxListed);
  const id_session_info* target = nullptr;
  for (int i = 0; i < n; ++i) {
    if (!handle.empty() && handle_of(list[i].id) == handle) target = &list[i];
  }
  // Already gone, or never this user's: nothing to report.
  if (!target) web::see_other("/account");
  // Compared by raw id, so "here" is true only for the cookie's own session.
  bool here = a.session == target->id;
  // Signing this browser out needs no proof; ending another browser's session does.
  if (!here && !recent(a)) show_reauth({403, "", false});
  // A negative result is treated as a store failure.
  if (id_session_end(target->id, nullptr, 0, nullptr, 0) < 0) failed();
  audit(a, "session_ended", here ? "this browser" : "another browser");
  // Ending another browser's session returns to the page with a notice. Ending this one clears the
  // cookie and goes to sign-in, which comes back to the account page.
  if (!here) done("ended");
  id_clear_session_cookie();
  web::see_other("/login?return=account");
}

[[noreturn]] void end_others(const Account& a) {
  // The count of ended sessions goes into the audit detail, e.g. "every other session: 3".
  if (!recent(a)) show_reauth({403, "", false});
  int n = id_session_end_others(a.user.id, a.session.c_str());
  if (n < 0) failed();
  audit(a, "session_ended", "every other session: " + std::to_string(n));
  done("others");
}

[[noreturn]] void withdraw(const Account& a) {
  std::string client_id = id_param("client_id");
  if (client_id.empty()) web::error_page(400, "Invalid request", "No application was named.");
  // With no consent to withdraw, as from a stale page, it redirects quietly with nothing revoked
  // or audited.
  if (!id_consent_covers(a.user.id, client_id.c_str(), nullptr)) web::see_other("/account");
  if (id_consent_revoke(a.user.id, client_id.c_str()) != 0) failed();
  audit(a, "consent_withdrawn", client_id);
  done("withdrawn");
}

// The current password proves a recent sign-in by itself.
[[noreturn]] void change_password(const Account& a) {
  Message m;
  // A wrong or throttled current password redisplays the account page with the status and text
  // password_ok set.
  if (!password_ok(a, "current", &m)) show_page(a, m);
  std::string fresh = id_param("new");
  std::string confirm = id_param("confirm");
  // From here every refusal is a 400 alert.
  m = {400, "", true};
  if (fresh != confirm) {
    m.text = "The new passwords do not match.";
    show_page(a, m);
  }
  char msg[256];
  int rc = id_user_set_password(a.user.id, fresh.c_str(), msg, sizeof msg);
  zeb_wipe(fresh.data(), fresh.size());
  zeb_wipe(confirm.data(), confirm.size());
  // -3 means the store refused the password and explained why in msg; any other nonzero result is
  // a failure.
  if (rc == -3) {
    m.text = std::string("The new password was refused: ") + msg;
    show_page(a, m);
  }
  if (rc != 0) failed();
  // The password change counts as a fresh sign-in for this session before the other sessions are
  // ended.
  id_session_reauthenticated(a.session.c_str());
  int ended = id_session_end_others(a.user.id, a.session.c_str());
  audit(a, "password_changed", ended < 0 ? "other sessions not ended" : "");
  // The password is already saved at this point, so the error page says so rather than using
  // failed().
  if (ended < 0)
    web::error_page(500, "Password changed",
                    "Your password was changed, but your other sessions could not be signed out. "
                    "Use \"Sign out everywhere else\" on your account page.");
  done("password");
}

// The setup page of secret, whose sealed form names this user and browser and
// keeps the time the setup began.
[[noreturn]] void show_setup(const Account& a, const id_mfa_new_secret& secret, int64_t began,
                             const Message& m) {
  // The sealed form binds the secret to this user and to this page's form token. setup_factor
  // later requires the token to equal the posted csrf field and the user_id to match the signed-in
  // user.
  enroll::Setup s;
  s.action = "/account";
  s.token = web::form_token();
  std::string form = web::form_pair("user_id", a.user.id) + web::form_pair("secret", secret.secret) +
                     web::form_pair("browser", s.token);
  // began is sealed with the form, so a redisplay after a wrong code keeps the original start and
  // the 10-minute window does not restart.
  std::string sealed = web::seal_form(kSetupLabel, form, began);
  // Without a token or a sealed form, the page could not be posted back, so nothing is shown.
  if (s.token.empty() || sealed.empty()) failed();
  s.hidden = {{"action", "mfa-setup"}, {"setup", sealed}};
  s.message = m.text;
  s.cancel = "/account";
  enroll::show_setup(m.status, s, secret);
}

[[noreturn]] void add_factor(const Account& a) {
  // Recency is checked first, then an existing factor sends the user back to the page, and only
  // then is a new secret made.
  if (!recent(a)) show_reauth({403, "", false});
  if (id_mfa_has_factor(a.user.id) != 0) web::see_other("/account");
  id_mfa_new_secret secret;
  if (id_mfa_secret_new(enroll::issuer().c_str(), a.user.username, &secret) != 0) failed();
  show_setup(a, secret, zeb_time_now(), {});
}

// The setup page's post: the app's first code saves the factor.
[[noreturn]] void setup_factor(const Account& a) {
  // An expired or tampered seal, a token from another page, or another user's form all get the
  // same "Setup expired" page.
  std::string form;
  if (!web::unseal_form(kSetupLabel, id_param("setup"), kSetupLifetime, &form) ||
      web::form_field(form, "browser") != id_param("csrf") || web::form_field(form, "user_id") != a.user.id)
    web::error_page(400, "Setup expired",
                    "The code was not entered within 10 minutes. Go back to your account page and "
                    "add the app again.");
  id_mfa_new_secret secret{};
  std::string key = web::form_field(form, "secret");
  // The secret is copied back into a fixed buffer, and the app's setup URI is rebuilt from it for
  // any redisplay.
  zeb_snprintf(secret.secret, sizeof secret.secret, "%s", key.c_str());
  if (id_totp_uri(enroll::issuer().c_str(), a.user.username, secret.secret, secret.uri, sizeof secret.uri) != 0)
    failed();
  std::string code = id_param("code");
  id_mfa_recovery_codes codes;
  int rc = id_mfa_enroll(a.user.id, secret.secret, code.c_str(), &codes);
  zeb_wipe(code.data(), code.size());
  // The start time is read from the form's issued field, so a redisplay keeps the window the first
  // page began.
  int64_t began = std::strtoll(web::form_field(form, "issued").c_str(), nullptr, 10);
  // -2 is a wrong code: the same secret is shown again with the original start time, so the entry
  // already in the app stays usable.
  if (rc == -2)
    show_setup(a, secret, began,
               {400, "That code is not right. Check the app's clock, then enter the code it shows now.", true});
  // Another window (or this form, sent twice) set one up first: the app's new
  // entry may be the one that was not saved.
  if (rc == -3)
    web::error_page(409, "Nothing changed",
                    "Your account already has an authenticator app, set up in another window or "
                    "by this page a moment ago. If your app now lists this account twice, keep "
                    "the entry whose code works when you sign in, and remove the other.");
  // After a successful enrolment the recovery codes are shown once, and their page continues to
  // the account page with the "mfa-added" notice.
  if (rc != 0) failed();
  audit(a, "mfa_added", "totp");
  enroll::show_recovery_codes(codes, "/account?done=mfa-added", "I have saved them");
}

[[noreturn]] void remove_factor(const Account& a) {
  if (!recent(a)) show_reauth({403, "", false});
  // -2 means there was no factor to remove, as from a stale page: a quiet redirect with nothing
  // audited.
  int rc = id_mfa_remove(a.user.id);
  if (rc == -2) web::see_other("/account");
  if (rc != 0) failed();
  audit(a, "mfa_removed", "totp");
  done("mfa-removed");
}

// On success the session is marked reauthenticated; the "confirmed" notice promises 5 minutes, the
// same span as kRecent.
[[noreturn]] void confirm(const Account& a) {
  Message m;
  if (!password_ok(a, "password", &m)) show_reauth(m);
  if (id_session_reauthenticated(a.session.c_str()) != 0) failed();
  done("confirmed");
}

}  // namespace

int main() {
  id_config_pin();
  bool post = cgi_is_post();
  // Posts are checked before the session is looked up, so a refused post never reaches a handler.
  if (post && !web::form_post_ok()) web::refuse_post();
  Account a;
  // A post from a signed-out browser gets a 403 page rather than a redirect, so the user learns
  // the change was not made.
  if (!signed_in(&a)) {
    if (post)
      web::error_page(403, "Signed out", "You are no longer signed in. Sign in again and repeat the change.");
    web::see_other("/login?return=account");
  }
  if (!post) {
    Message m;
    // Only a name listed in kNotices yields text; whatever else the address holds is ignored.
    std::string name = id_param("done");
    for (const Notice& n : kNotices) {
      if (name == n.name) m.text = n.text;
    }
    show_page(a, m);
  }
  // Each handler ends the process, so this chain works as a dispatch, and only an unmatched action
  // reaches the 400 page.
  std::string action = id_param("action");
  if (action == "end") end_one(a);
  if (action == "others") end_others(a);
  if (action == "withdraw") withdraw(a);
  if (action == "password") change_password(a);
  if (action == "confirm") confirm(a);
  if (action == "mfa-add") add_factor(a);
  if (action == "mfa-setup") setup_factor(a);
  if (action == "mfa-remove") remove_factor(a);
  web::error_page(400, "Invalid request", "The form named no change this page makes.");
}
