// The account page, run as the web server runs it: the exact answers of its
// redirects and refusals, and what each change leaves in the stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "audit_events.h"
#include "identity_common.h"
#include "mfa_codes.h"
#include "page_forms.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

const std::string kBin = ZEB_BINARY_DIR;
const std::string kPassword = "alice-password";
const char kChrome[] =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
const char kFirefox[] = "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0";

std::string see_other(const std::string& location) {
  return "Status: 303 See Other\r\nCache-Control: no-store\r\nLocation: " + location +
         "\r\nX-Content-Type-Options: nosniff\r\n\r\n";
}

class AccountTest : public TempDataDirTest {
 protected:
  void SetUp() override {
    char id[64], secret[64], msg[128];
    ASSERT_EQ(id_user_create("alice", kPassword.c_str(), "alice@example.test", id, sizeof id), 0);
    alice = id;
    ASSERT_EQ(id_user_create("bob", "bob-password", "bob@example.test", id, sizeof id), 0);
    bob = id;
    for (const char* name : {"Demo <App>", "Other"}) {
      ASSERT_EQ(id_client_create(name, "https://rp.test/cb", nullptr, id, sizeof id, secret,
                                 sizeof secret, false, msg, sizeof msg), 0) << msg;
      clients.push_back(id);
    }
    here = session(alice, kChrome);
    there = session(alice, kFirefox);
    bobs = session(bob, kChrome);
    ASSERT_EQ(id_consent_set(alice.c_str(), clients[0].c_str(), "openid email"), 0);
    ASSERT_EQ(id_consent_set(alice.c_str(), clients[1].c_str(), "openid"), 0);
    for (const std::string& c : clients) tokens.push_back(refresh(alice, "alice", c));
    tokens.push_back(refresh(bob, "bob", clients[0]));
    cookies["id_session"] = here;
  }

  std::string session(const std::string& user, const char* agent) {
    char sid[128] = "";
    EXPECT_EQ(id_session_create_ua(user.c_str(), user == alice ? "alice" : "bob", agent, sid, sizeof sid), 0);
    return sid;
  }

  std::string refresh(const std::string& user, const char* name, const std::string& client) {
    char token[128] = "";
    EXPECT_EQ(id_refresh_token_create(user.c_str(), name, client.c_str(), "openid", token, sizeof token), 0);
    return token;
  }

  // Runs the account page (or prog) with a GET query or, with a body, a POST from
  // this origin; env adds or overrides lines. Cookies are sent and kept.
  ProgramResult run(const std::string& query, const std::string& body = "",
                    std::vector<std::string> env = {}, const std::string& prog = "account") {
    std::vector<std::string> base = {"IDENTITY_BASE_URL=http://127.0.0.1:8080", "REMOTE_ADDR=192.0.2.7",
                                     "QUERY_STRING=" + query, "HTTP_USER_AGENT=" + std::string(kChrome),
                                     std::string("REQUEST_METHOD=") + (body.empty() ? "GET" : "POST")};
    dir.add_store_env(base);
    if (!body.empty()) {
      base.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
      base.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
      base.push_back("HTTP_ORIGIN=http://127.0.0.1:8080");
    }
    if (std::string jar = cookie_header(cookies); !jar.empty()) base.push_back("HTTP_COOKIE=" + jar);
    // A later line of a name overrides an earlier one.
    for (const std::string& e : env) {
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(base, [&](const std::string& b) { return b.rfind(name, 0) == 0; });
      if (e.size() > name.size()) base.push_back(e);
    }
    ProgramResult r = run_program(kBin + "/" + prog, base, body, dir.root());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    keep_cookies(r.out, &cookies);
    return r;
  }

  // Posts action with fields from the account page, with the page's form token.
  ProgramResult post(const std::string& action, std::map<std::string, std::string> fields = {},
                     std::vector<std::string> env = {}) {
    page = run("").out;
    fields["csrf"] = field(page, "csrf");
    fields["action"] = action;
    return run("", form_encoded(fields), env);
  }

  // Posts a setup page's form with code, as typed into it.
  ProgramResult send_setup(const ProgramResult& setup, const std::string& code) {
    return run("", form_encoded({{"csrf", field(setup.out, "csrf")}, {"action", "mfa-setup"},
                                 {"setup", field(setup.out, "setup")}, {"code", code}}));
  }

  // The sign-out handle of the session listed with text (a browser's name).
  std::string handle_of(const std::string& text) {
    std::string shown = run("").out;
    size_t at = shown.find(text);
    EXPECT_NE(at, std::string::npos) << shown;
    return field(shown.substr(at), "session");
  }

  // Makes this browser's sign-in seconds older than it is.
  void age_here(int seconds) {
    std::string text = dir.read_store("tokens.json");
    for (const char* member : {"\"created_at\": ", "\"auth_time\": "}) {
      size_t rec = text.find("\"" + here + "\"");
      size_t at = text.find(member, rec);
      if (at == std::string::npos || at > text.find('}', rec)) continue;
      at += std::strlen(member);
      size_t end = text.find_first_not_of("0123456789", at);
      text.replace(at, end - at, std::to_string(std::stoll(text.substr(at, end - at)) - seconds));
    }
    dir.write_store("tokens.json", text);
  }

  bool live(const std::string& sid) { return id_session_verify(sid.c_str(), nullptr, 0, nullptr, 0); }
  bool token_live(size_t i) { return id_refresh_token_find(tokens[i].c_str(), nullptr); }
  std::string stores() {
    return dir.read_store("tokens.json") + dir.read_store("consents.json") + dir.read_store("users.json");
  }

  // After this browser ended alice's other sessions: her other browser is signed
  // out and her refresh tokens are gone; bob keeps his session and token.
  void expect_only_this_browser_left() {
    EXPECT_TRUE(live(here));
    EXPECT_FALSE(live(there));
    EXPECT_TRUE(live(bobs));
    EXPECT_FALSE(token_live(0));
    EXPECT_FALSE(token_live(1));
    EXPECT_TRUE(token_live(2));
  }

  std::string alice, bob, here, there, bobs, page;
  std::vector<std::string> clients, tokens;  // tokens: alice's for each client, then bob's
  std::map<std::string, std::string> cookies;
};

TEST_F(AccountTest, WithoutASessionTheSignInPageLeadsBackHere) {
  cookies.clear();
  EXPECT_EQ(run("").out, see_other("/login?return=account"));
  // The sign-in page goes back to the account page only when its form says so, and
  // never to an address the request names.
  const struct {
    std::string query;
    std::string location;
  } cases[] = {{"return=account", "/account"}, {"return=https%3A%2F%2Fevil.test%2F", "/login"}, {"", "/login"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    cookies.erase("id_session");
    std::string form = run(c.query, "", {}, "login").out;
    std::map<std::string, std::string> fields = {
        {"csrf", field(form, "csrf")}, {"username", "alice"}, {"password", kPassword}};
    if (!field(form, "return").empty()) fields["return"] = field(form, "return");
    ProgramResult r = run("", form_encoded(fields), {"HTTP_USER_AGENT=Bot\x01/" + std::string(300, 'x')}, "login");
    EXPECT_EQ(header(r.out, "Location"), c.location) << r.out;
  }
  // A signed-in browser's sign-in page leads here.
  EXPECT_NE(run("", "", {}, "login").out.find("<p><a href=\"/account\">Your account</a></p>"), std::string::npos);
  // The new session keeps the browser's name, printable and cut to 200 bytes.
  id_session_info list[8];
  int n = id_session_list_user(alice.c_str(), list, 8);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::count_if(list, list + n, [](const id_session_info& s) {
              return std::string(s.user_agent) == "Bot?/" + std::string(195, 'x');
            }), 3);
}

TEST_F(AccountTest, ThePageListsTheUsersSessionsAndConsents) {
  ProgramResult r = run("");
  EXPECT_EQ(header(r.out, "Status"), "200") << r.out;
  const char* shown[] = {"Chrome on Linux</strong> <span class=\"badge\">This browser</span>",
                         "Firefox on Windows</strong><br>", "Demo &lt;App&gt;", "openid email",
                         "Sign out everywhere else", "name=\"action\" value=\"password\""};
  for (const char* s : shown) EXPECT_NE(r.out.find(s), std::string::npos) << s;
  // Only this user's sessions, one marked; no session id is ever in the page.
  EXPECT_EQ(r.out.find("This browser"), r.out.rfind("This browser"));
  for (const std::string& sid : {here, there, bobs}) EXPECT_EQ(r.out.find(sid), std::string::npos);
  std::vector<std::string> all = lines(r.out);
  EXPECT_EQ(std::count(all.begin(), all.end(), "<button type=\"submit\" class=\"secondary\">Sign out</button>"), 2);
  // A finished change's notice comes from the page's own list, never from the address.
  EXPECT_NE(run("done=withdrawn").out.find("The application&#39;s access was withdrawn."), std::string::npos);
  EXPECT_EQ(run("done=%3Cb%3E").out.find("role=\"status\""), std::string::npos);
}

TEST_F(AccountTest, PostsFromElsewhereOrWithoutTheFormTokenChangeNothing) {
  std::string before = stores();
  const struct {
    const char* what;
    std::vector<std::string> env;
    bool token;
  } ways[] = {{"another origin", {"HTTP_ORIGIN=https://evil.test"}, true},
              {"origin null", {"HTTP_ORIGIN=null"}, true},
              {"cross-site fetch", {"HTTP_SEC_FETCH_SITE=cross-site"}, true},
              {"no form token", {}, false}};
  for (const char* action : {"end", "others", "withdraw", "password", "confirm", "mfa-add", "mfa-setup",
                             "mfa-remove"}) {
    for (const auto& w : ways) {
      SCOPED_TRACE(std::string(action) + ", " + w.what);
      page = run("").out;
      std::map<std::string, std::string> fields = {{"action", action}, {"session", field(page, "session")},
                                                   {"client_id", clients[0]}, {"current", kPassword},
                                                   {"password", kPassword}, {"new", "new-password-1"},
                                                   {"confirm", "new-password-1"}, {"code", "123456"}};
      if (w.token) fields["csrf"] = field(page, "csrf");
      ProgramResult r = run("", form_encoded(fields), w.env);
      EXPECT_EQ(header(r.out, "Status"), "403") << r.out;
      EXPECT_NE(r.out.find("This form was not sent from this provider&#39;s own page."), std::string::npos);
    }
  }
  // A post from a browser that is no longer signed in acts on nothing either.
  page = run("").out;
  cookies.erase("id_session");
  ProgramResult r = run("", form_encoded({{"csrf", field(page, "csrf")}, {"action", "others"}}));
  EXPECT_NE(r.out.find("You are no longer signed in."), std::string::npos) << r.out;
  EXPECT_EQ(stores(), before);
  EXPECT_TRUE(id_verify_password(kPassword.c_str(), [&] {
    id_user u;
    id_user_find_by_id(alice.c_str(), &u);
    return std::string(u.pass_hash);
  }().c_str()));
}

TEST_F(AccountTest, SigningOutAnotherBrowserEndsItAndTheUsersRefreshTokens) {
  std::string handle = handle_of("Firefox on Windows");
  ProgramResult r = post("end", {{"session", handle}});
  EXPECT_EQ(r.out, see_other("/account?done=ended"));
  EXPECT_FALSE(live(there));
  EXPECT_TRUE(live(here));
  EXPECT_TRUE(live(bobs));
  EXPECT_FALSE(token_live(0));
  EXPECT_FALSE(token_live(1));
  EXPECT_TRUE(token_live(2));
  EXPECT_EQ(audit_events("session_ended"), 1);
  // A handle that names no current session of the user (the one just ended,
  // another user's, or a made-up one) ends nothing.
  cookies["id_session"] = bobs;
  std::string bobs_handle = handle_of("This browser");
  cookies["id_session"] = here;
  std::string before = stores();
  for (const std::string& h : {handle, bobs_handle, std::string("made-up")}) {
    EXPECT_EQ(post("end", {{"session", h}}).out, see_other("/account"));
  }
  EXPECT_EQ(stores(), before);
  EXPECT_EQ(audit_events("session_ended"), 1);
}

TEST_F(AccountTest, SigningOutThisBrowserClearsItsCookie) {
  ProgramResult r = post("end", {{"session", handle_of("This browser")}});
  EXPECT_EQ(r.out, "Set-Cookie: id_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0\r\n" +
                       see_other("/login?return=account"));
  EXPECT_FALSE(live(here));
  EXPECT_TRUE(live(there));
}

TEST_F(AccountTest, SigningOutEverywhereElseKeepsOnlyThisBrowser) {
  ProgramResult r = post("others");
  EXPECT_EQ(r.out, see_other("/account?done=others"));
  expect_only_this_browser_left();
  EXPECT_EQ(audit_events("session_ended"), 1);
}

TEST_F(AccountTest, EndingOtherSessionsAfterFiveMinutesAsksForThePasswordFirst) {
  age_here(301);
  std::string handle = handle_of("Firefox on Windows");
  std::string before = stores();
  for (const char* action : {"others", "end"}) {
    SCOPED_TRACE(action);
    ProgramResult r = post(action, {{"session", handle}});
    EXPECT_EQ(header(r.out, "Status"), "403") << r.out;
    EXPECT_NE(r.out.find("<h1>Confirm it&#39;s you</h1>"), std::string::npos) << r.out;
  }
  EXPECT_EQ(stores(), before);
  // A wrong password counts as a failed sign-in: the third locks the account.
  for (int i = 1; i <= 3; ++i) {
    ProgramResult r = post("confirm", {{"password", "wrong-password"}});
    EXPECT_EQ(header(r.out, "Status"), i < 3 ? "403" : "429")
        << i << r.out;
    EXPECT_NE(r.out.find("Wrong password."), std::string::npos);
  }
  EXPECT_EQ(audit_events("login_failed"), 3);
  ProgramResult locked = post("confirm", {{"password", kPassword}});
  EXPECT_EQ(header(locked.out, "Status"), "429") << locked.out;
  EXPECT_EQ(stores().find("auth_time"), std::string::npos);
  // Once the lock is over, the right password records a fresh sign-in and the change goes through.
  dir.remove_store("login_attempts.json");
  EXPECT_EQ(post("confirm", {{"password", kPassword}}).out, see_other("/account?done=confirmed"));
  EXPECT_EQ(post("end", {{"session", handle}}).out, see_other("/account?done=ended"));
  EXPECT_FALSE(live(there));
}

TEST_F(AccountTest, WithdrawingAConsentEndsThatApplicationsTokensOnly) {
  EXPECT_EQ(post("withdraw", {{"client_id", clients[0]}}).out, see_other("/account?done=withdrawn"));
  EXPECT_FALSE(id_consent_covers(alice.c_str(), clients[0].c_str(), nullptr));
  EXPECT_TRUE(id_consent_covers(alice.c_str(), clients[1].c_str(), nullptr));
  EXPECT_FALSE(token_live(0));
  EXPECT_TRUE(token_live(1));
  EXPECT_TRUE(token_live(2));
  EXPECT_TRUE(live(there));
  EXPECT_EQ(audit_events("consent_withdrawn"), 1);
  // Withdrawing it again, or a consent the user never gave, changes nothing.
  std::string before = stores();
  for (const std::string& c : {clients[0], std::string("client_nobody")})
    EXPECT_EQ(post("withdraw", {{"client_id", c}}).out, see_other("/account"));
  EXPECT_EQ(stores(), before);
  EXPECT_EQ(audit_events("consent_withdrawn"), 1);
}

TEST_F(AccountTest, ChangingThePassword) {
  const struct {
    const char* what;
    std::string current, fresh, confirm;
    std::string status;
    std::string message;
  } refused[] = {
      {"wrong current", "wrong-password", "new-password-1", "new-password-1", "403", "Wrong password."},
      {"not repeated", kPassword, "new-password-1", "new-password-2", "400",
       "The new passwords do not match."},
      {"too short", kPassword, "short", "short", "400", "The new password was refused: "},
  };
  std::string before = stores();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    ProgramResult r = post("password", {{"current", c.current}, {"new", c.fresh}, {"confirm", c.confirm}});
    EXPECT_EQ(header(r.out, "Status"), c.status) << r.out;
    EXPECT_NE(r.out.find("role=\"alert\">" + c.message), std::string::npos) << r.out;
  }
  EXPECT_EQ(stores(), before);
  EXPECT_EQ(audit_events("password_changed"), 0);

  age_here(3600);  // the current password proves a recent sign-in by itself
  ProgramResult r = post("password", {{"current", kPassword}, {"new", "new-password-1"}, {"confirm", "new-password-1"}});
  EXPECT_EQ(r.out, see_other("/account?done=password"));
  id_user u;
  ASSERT_TRUE(id_user_find_by_id(alice.c_str(), &u));
  EXPECT_TRUE(id_verify_password("new-password-1", u.pass_hash));
  expect_only_this_browser_left();
  EXPECT_EQ(audit_events("password_changed"), 1);
}

TEST_F(AccountTest, AnAppIsAddedOnlyWithItsFirstCodeAndItsRecoveryCodesShownOnce) {
  char msg[128];
  ASSERT_EQ(id_mfa_key_create(msg, sizeof msg), 0) << msg;
  EXPECT_NE(run("").out.find("<button type=\"submit\">Add an authenticator app</button>"), std::string::npos);
  ProgramResult setup = post("mfa-add");
  ASSERT_EQ(header(setup.out, "Status"), "200") << setup.out;
  EXPECT_NE(setup.out.find("<svg class=\"qr\""), std::string::npos);
  std::string key = key_on_page(setup.out);
  ASSERT_EQ(key.size(), 32u) << setup.out;
  std::string before = stores();
  ProgramResult wrong = send_setup(setup, totp_code(key, -3));
  EXPECT_EQ(header(wrong.out, "Status"), "400") << wrong.out;
  EXPECT_NE(wrong.out.find("That code is not right."), std::string::npos);
  EXPECT_EQ(key_on_page(wrong.out), key);
  EXPECT_EQ(stores(), before);
  EXPECT_EQ(id_mfa_has_factor(alice.c_str()), 0);

  ProgramResult saved = send_setup(wrong, totp_code(key));
  ASSERT_EQ(header(saved.out, "Status"), "200") << saved.out;
  std::vector<std::string> codes = codes_on_page(saved.out);
  ASSERT_EQ(codes.size(), 10u) << saved.out;
  EXPECT_NE(saved.out.find("href=\"/account?done=mfa-added\""), std::string::npos);
  EXPECT_EQ(id_mfa_has_factor(alice.c_str()), 1);
  EXPECT_EQ(audit_events("mfa_added"), 1);
  // Neither the key nor a recovery code is stored as it was shown.
  std::string users = dir.read_store("users.json");
  EXPECT_EQ(users.find(key), std::string::npos);
  for (const std::string& c : codes) EXPECT_EQ(users.find(c), std::string::npos) << c;
  EXPECT_EQ(id_mfa_verify(alice.c_str(), codes[3].c_str()), ID_MFA_RECOVERY);
  std::string page_now = run("").out;
  EXPECT_NE(page_now.find("9 of 10 recovery codes left"), std::string::npos) << page_now;
  EXPECT_EQ(page_now.find("Add an authenticator app"), std::string::npos);
  // The setup form once more adds nothing: the app is there.
  before = stores();
  ProgramResult again = send_setup(setup, totp_code(key, 1));
  EXPECT_EQ(header(again.out, "Status"), "409") << again.out;
  EXPECT_EQ(stores(), before);
}

// A setup form only works for the user and the browser it was made for, as made.
TEST_F(AccountTest, ASetupFormWorksOnlyAsItWasMadeForThisUserAndBrowser) {
  char msg[128];
  ASSERT_EQ(id_mfa_key_create(msg, sizeof msg), 0) << msg;
  cookies["id_session"] = bobs;
  std::string bobs_setup = field(post("mfa-add").out, "setup");
  cookies["id_session"] = here;
  ProgramResult setup = post("mfa-add");
  std::string key = key_on_page(setup.out), sealed = field(setup.out, "setup");
  std::string changed = sealed;
  changed[changed.find('.') - 2] ^= 1;
  std::map<std::string, std::string> own = cookies, other = cookies;
  other["id_csrf"] = "another-browser";
  const struct {
    const char* what;
    std::map<std::string, std::string> jar;
    std::string setup;
  } cases[] = {{"bob's form", own, bobs_setup}, {"another browser", other, sealed}, {"a changed form", own, changed}};
  std::string before = stores();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cookies = c.jar;
    page = run("").out;
    ProgramResult r = run("", form_encoded({{"csrf", field(page, "csrf")}, {"action", "mfa-setup"},
                                            {"setup", c.setup}, {"code", totp_code(key)}}));
    EXPECT_EQ(header(r.out, "Status"), "400") << r.out;
    EXPECT_NE(r.out.find("Setup expired"), std::string::npos);
  }
  EXPECT_EQ(stores(), before);
}

TEST_F(AccountTest, AddingOrRemovingAnAppAfterFiveMinutesAsksForThePasswordFirst) {
  char msg[128];
  ASSERT_EQ(id_mfa_key_create(msg, sizeof msg), 0) << msg;
  age_here(301);
  ProgramResult add = post("mfa-add");
  EXPECT_EQ(header(add.out, "Status"), "403") << add.out;
  EXPECT_NE(add.out.find("<h1>Confirm it&#39;s you</h1>"), std::string::npos);
  id_mfa_new_secret secret;
  ASSERT_EQ(id_mfa_secret_new("Zeb", "alice", &secret), 0);
  ASSERT_EQ(id_mfa_enroll(alice.c_str(), secret.secret, totp_code(secret.secret).c_str(), nullptr), 0);
  std::string before = stores();
  ProgramResult remove = post("mfa-remove");
  EXPECT_EQ(header(remove.out, "Status"), "403") << remove.out;
  EXPECT_NE(remove.out.find("<h1>Confirm it&#39;s you</h1>"), std::string::npos);
  EXPECT_EQ(stores(), before);
  EXPECT_EQ(post("confirm", {{"password", kPassword}}).out, see_other("/account?done=confirmed"));
  EXPECT_EQ(post("mfa-remove").out, see_other("/account?done=mfa-removed"));
  EXPECT_EQ(id_mfa_has_factor(alice.c_str()), 0);
  EXPECT_EQ(audit_events("mfa_removed"), 1);
  // Removed already (in another tab): nothing to do, nothing audited.
  EXPECT_EQ(post("mfa-remove").out, see_other("/account"));
  EXPECT_EQ(audit_events("mfa_removed"), 1);
}

// Two windows began a setup each: once one adds its app, the other's code adds
// nothing, and its answer must say so, or the user keeps the app entry that does
// not work and deletes the one that does.
TEST_F(AccountTest, ASetupFinishedAfterAnotherAppWasAddedSaysItsAppWasNotAdded) {
  char msg[128];
  ASSERT_EQ(id_mfa_key_create(msg, sizeof msg), 0) << msg;
  ProgramResult first = post("mfa-add"), second = post("mfa-add");
  std::string first_key = key_on_page(first.out), second_key = key_on_page(second.out);
  ASSERT_NE(first_key, second_key);
  ASSERT_EQ(codes_on_page(send_setup(first, totp_code(first_key)).out).size(), 10u);
  std::string before = stores();
  ProgramResult r = send_setup(second, totp_code(second_key));
  EXPECT_NE(r.out, see_other("/account"));
  EXPECT_NE(r.out.find("already"), std::string::npos) << r.out;
  EXPECT_EQ(stores(), before);
}

// The setup page's field takes blanks (its pattern is "[0-9 ]*"), as apps show
// a code in two groups; a code typed so is the code.
TEST_F(AccountTest, ASetupCodeTypedWithBlanksAsTheAppShowsItIsAccepted) {
  char msg[128];
  ASSERT_EQ(id_mfa_key_create(msg, sizeof msg), 0) << msg;
  const struct {
    const char* what;
    std::string (*typed)(const std::string&);
  } cases[] = {{"two groups", [](const std::string& c) { return c.substr(0, 3) + " " + c.substr(3); }},
               {"a leading blank", [](const std::string& c) { return " " + c; }},
               {"a trailing blank", [](const std::string& c) { return c + " "; }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramResult setup = post("mfa-add");
    std::string key = key_on_page(setup.out);
    ASSERT_EQ(key.size(), 32u) << setup.out;
    ProgramResult r = send_setup(setup, c.typed(totp_code(key)));
    EXPECT_EQ(header(r.out, "Status"), "200") << r.out;
    EXPECT_EQ(codes_on_page(r.out).size(), 10u) << r.out;
    EXPECT_EQ(id_mfa_has_factor(alice.c_str()), 1);
    id_mfa_remove(alice.c_str());
  }
}

// Without the sealing key no factor can be saved: the setup must not begin, or the
// user adds to the app an entry that can never work.
TEST_F(AccountTest, WithoutTheSealingKeyNoSetupPageIsShown) {
  std::string before = stores();
  ProgramResult r = post("mfa-add");
  EXPECT_EQ(header(r.out, "Status"), "500") << r.out;
  EXPECT_EQ(r.out.find("<svg class=\"qr\""), std::string::npos);
  EXPECT_EQ(key_on_page(r.out), "");
  EXPECT_EQ(stores(), before);
}

TEST_F(AccountTest, AnUnknownActionIsRefused) {
  std::string before = stores();
  ProgramResult r = post("delete-everything");
  EXPECT_EQ(header(r.out, "Status"), "400") << r.out;
  EXPECT_EQ(stores(), before);
}

}  // namespace
