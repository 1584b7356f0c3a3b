// The end-session program with end_session_confirmation on and off: the same
// browser requests, their exact answers and what each leaves in the stores; the
// question's form and every way of posting it; how the setting is read.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <map>

#include "crypto.h"
#include "id_keys.h"
#include "signout_fixture.h"
#include "test_store.h"

namespace {

const std::string kOn = "IDENTITY_END_SESSION_CONFIRMATION=true";
const std::string kSealLabel = "sign-out confirmation";
// A state of one character: the shortest value must come back too.
const std::string kState = "x";

// The value of the first header line called name ("" when none).
std::string header(const std::string& out, const std::string& name) {
  std::string head = "\r\n" + out.substr(0, out.find("\r\n\r\n") + 2);
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

std::string between(const std::string& s, const std::string& open, const std::string& close) {
  size_t at = s.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  return s.substr(at, s.find(close, at) - at);
}

std::string title(const std::string& out) { return between(out, "<title>", "</title>"); }
std::string field(const std::string& page, const std::string& name) {
  return between(page, "name=\"" + name + "\" value=\"", "\"");
}
bool clears_session_cookie(const std::string& out) {
  return out.find("\r\n" + kCookieLine) < out.find("\r\n\r\n");
}

std::string b64(const std::string& s) {
  std::vector<char> out(s.size() * 4 / 3 + 4);
  zeb_base64url_encode(s.data(), s.size(), out.data(), out.size());
  return out.data();
}

// An HMAC of text under flow.key with a label, as the provider's pages make them.
std::string flow_tag(const std::string& label, const std::string& text) {
  unsigned char key[32], tag[32];
  EXPECT_EQ(id_get_flow_key(key), 0);
  std::string msg = label + "\n" + text;
  zeb_hmac_sha256(key, sizeof key, msg.data(), msg.size(), tag);
  return b64(std::string(reinterpret_cast<char*>(tag), sizeof tag));
}

class ConfirmationTest : public EndSessionTest {
 protected:
  void SetUp() override {
    EndSessionTest::SetUp();
    char id[64], secret[64], msg[128];
    ASSERT_EQ(id_client_create("Other", kUri.c_str(), nullptr, id, sizeof id, secret, sizeof secret, false, msg,
                               sizeof msg),
              0)
        << msg;
    other_client = id;
  }

  // A new session of alice with a refresh token of her own.
  void sign_alice_in() {
    char sid[64], rt[64];
    ASSERT_EQ(id_session_create("usr_alice", "alice", sid, sizeof sid), 0);
    ASSERT_EQ(id_refresh_token_create("usr_alice", "alice", client_id.c_str(), "openid", rt, sizeof rt), 0);
    session = sid;
    alice_token = rt;
  }

  bool alice_signed_in() { return session_exists(session); }
  bool alice_token_live() { return id_refresh_token_find(alice_token.c_str(), nullptr); }

  // A browser's request with the cookies of its jar; the cookies an answer sets are
  // kept.
  ProgramResult browse(std::vector<std::string> env, const std::string& body = "") {
    std::string jar;
    for (const auto& [k, v] : cookies) jar += (jar.empty() ? "" : "; ") + k + "=" + v;
    if (!jar.empty()) env.push_back("HTTP_COOKIE=" + jar);
    ProgramResult r = run(env, body);
    std::string head = r.out.substr(0, r.out.find("\r\n\r\n") + 2);
    for (size_t at = head.find("Set-Cookie: "); at != std::string::npos; at = head.find("Set-Cookie: ", at + 1)) {
      std::string kv = head.substr(at + 12, head.find(';', at) - at - 12);
      cookies[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    }
    return r;
  }

  // The question's page for alice's session (a request without a hint).
  ProgramResult question(const std::string& query) {
    cookies["id_session"] = session;
    ProgramResult page = browse({kOn, "QUERY_STRING=" + query});
    EXPECT_EQ(title(page.out), "Sign out?") << page.out;
    return page;
  }

  ProgramResult post(const std::string& body, std::vector<std::string> env = {"HTTP_ORIGIN=" + kBase}) {
    env.push_back(kOn);
    env.push_back("REQUEST_METHOD=POST");
    env.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
    return browse(env, body);
  }

  // A seal as the question's form carries it, made here: issued at the given time
  // for the given session, under the given label.
  std::string seal(const std::string& label, int64_t issued, const std::string& session_id,
                   const std::string& uri = kUri, const std::string& state = kState) {
    std::string payload = b64("issued=" + std::to_string(issued) + "&session=" +
                              flow_tag("sign-out session", session_id) + "&client_id=" + client_id +
                              "&post_logout_redirect_uri=" + url_encoded(uri) + "&state=" + state);
    return payload + "." + flow_tag(label, payload);
  }

  std::string other_client, alice_token;
  std::map<std::string, std::string> cookies;
};

// The browser's requests of a sign-out, with the setting off (today's answers:
// every current session is ended, and the answer is a redirect to the relying
// party or to the sign-in page) and on.
TEST_F(ConfirmationTest, BrowserRequestsWithTheSettingOffAndOn) {
  char access[4096];
  ASSERT_EQ(id_jwt_mint_access_token(kBase.c_str(), "usr_alice", "alice", nullptr, client_id.c_str(), nullptr, 600,
                                     access, sizeof access),
            0);
  std::string tampered = hint;
  tampered[tampered.find('.') + 5] ^= 1;
  const std::string uri = "&post_logout_redirect_uri=" + url_encoded(kUri);
  const std::string to_rp = kUri + "?state=s1&iss=" + kIssEncoded;
  // The answer of a redirect to the relying party that ends no session.
  std::string rp_keeping_cookie = rp_answer(to_rp);
  rp_keeping_cookie.erase(rp_keeping_cookie.find(kCookieLine), kCookieLine.size() + 2);
  enum Kind { kExact, kQuestion, kRefused, kSignedOut };
  struct Case {
    const char* what;
    bool with_session;
    std::string query;
    std::vector<std::string> env;
    std::string off;  // the exact answer with the setting off
    Kind on;
    std::string on_exact;  // for kExact
    bool on_ends;          // the session is ended with the setting on
  } cases[] = {
      {"no hint", true, "client_id=" + client_id + uri + "&state=s1", {}, login_answer(), kQuestion, "", false},
      {"no parameters", true, "", {}, login_answer(), kQuestion, "", false},
      {"hint of another user", true, "id_token_hint=" + mint_hint("usr_bob") + uri + "&state=s1", {},
       login_answer(), kQuestion, "", false},
      {"altered hint", true, "id_token_hint=" + tampered + uri, {}, login_answer(), kRefused, "", false},
      {"malformed hint", true, "id_token_hint=abc.def" + uri, {}, login_answer(), kRefused, "", false},
      {"access token as hint", true, "id_token_hint=" + std::string(access) + uri, {}, login_answer(), kRefused, "",
       false},
      {"unregistered uri", true, "id_token_hint=" + hint + "&post_logout_redirect_uri=https%3A%2F%2Fevil.test%2F", {},
       login_answer(), kRefused, "", false},
      {"uri without hint or client_id", true, uri.substr(1), {}, login_answer(), kRefused, "", false},
      {"client_id that is not the hint's audience", true,
       "id_token_hint=" + hint + uri + "&state=s1&client_id=" + other_client, {}, rp_answer(to_rp), kRefused, "",
       false},
      {"state too long to come back whole", true, "id_token_hint=" + hint + uri + "&state=" + std::string(256, 's'),
       {}, rp_answer(kUri + "?iss=" + kIssEncoded), kRefused, "", false},
      {"valid hint and registered uri", true, "id_token_hint=" + hint + uri + "&state=s1", {}, rp_answer(to_rp),
       kExact, rp_answer(to_rp), true},
      {"valid hint and client_id that agree", true,
       "id_token_hint=" + hint + uri + "&state=s1&client_id=" + client_id, {}, rp_answer(to_rp), kExact,
       rp_answer(to_rp), true},
      {"valid hint without uri", true, "id_token_hint=" + hint, {}, login_answer(), kSignedOut, "", true},
      {"no session, valid hint and uri", false, "id_token_hint=" + hint + uri + "&state=s1", {}, rp_answer(to_rp),
       kExact, rp_keeping_cookie, false},
      {"no session, client_id and uri", false, "client_id=" + client_id + uri + "&state=s1", {}, login_answer(),
       kExact, rp_keeping_cookie, false},
      {"no session, no parameters", false, "", {}, login_answer(), kSignedOut, "", false},
      {"a program asking for JSON", true, "", {"HTTP_ACCEPT=application/json"}, json_answer(), kExact,
       json_answer(), true},
  };
  for (const Case& c : cases) {
    for (bool on : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (on ? ", setting on" : ", setting off"));
      sign_alice_in();
      std::vector<std::string> env = c.env;
      env.push_back("QUERY_STRING=" + c.query);
      if (c.with_session) env.push_back("HTTP_COOKIE=id_session=" + session);
      if (on) env.push_back(kOn);
      std::string before = stores();
      ProgramResult r = run(env);
      bool ends = c.with_session && (!on || c.on_ends);
      EXPECT_EQ(alice_signed_in(), !ends);
      EXPECT_EQ(alice_token_live(), !ends);
      EXPECT_TRUE(session_exists(other_session));
      EXPECT_TRUE(id_refresh_token_find(bob_token.c_str(), nullptr));
      if (!ends) {
        EXPECT_EQ(stores(), before);
      }
      if (!on) {
        EXPECT_EQ(r.out, c.off);
        continue;
      }
      switch (c.on) {
        case kExact:
          EXPECT_EQ(r.out, c.on_exact);
          break;
        case kQuestion:
          EXPECT_EQ(header(r.out, "Status"), "200");
          EXPECT_EQ(title(r.out), "Sign out?");
          break;
        case kRefused:
          EXPECT_EQ(header(r.out, "Status"), "400");
          EXPECT_EQ(title(r.out), "Sign-out refused");
          break;
        case kSignedOut:
          EXPECT_EQ(header(r.out, "Status"), "200");
          EXPECT_EQ(title(r.out), "You are signed out");
          break;
      }
      if (c.on != kExact) {
        EXPECT_EQ(header(r.out, "Location"), "");
        EXPECT_EQ(header(r.out, "Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(header(r.out, "Content-Security-Policy").find("default-src 'none'"), std::string::npos);
      }
      EXPECT_EQ(clears_session_cookie(r.out), ends) << r.out;
    }
  }
}

// The question names the application and the user (escaped), carries the form
// token and the sealed request, offers the two answers, and lets its form lead
// back to the relying party.
TEST_F(ConfirmationTest, TheQuestionPage) {
  std::string text = dir.read_store("clients.json");
  size_t at = text.find("\"RP\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 4, "\"<b>Shop & Co</b>\"");
  dir.write_store("clients.json", text);
  char sid[64];
  ASSERT_EQ(id_session_create("usr_eve", "<eve>", sid, sizeof sid), 0);
  session = sid;
  ProgramResult page = question("client_id=" + client_id + "&post_logout_redirect_uri=" + url_encoded(kUri));
  const std::string& out = page.out;
  EXPECT_NE(out.find("<p><strong>&lt;b&gt;Shop &amp; Co&lt;/b&gt;</strong> asks to sign you out.</p>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("You are signed in as <strong>&lt;eve&gt;</strong>."), std::string::npos) << out;
  EXPECT_NE(out.find("<form method=\"post\" action=\"/end_session\">"), std::string::npos);
  EXPECT_EQ(field(out, "csrf").size(), 43u);
  EXPECT_NE(field(out, "signout_request").find('.'), std::string::npos);
  EXPECT_NE(out.find("<button type=\"submit\" name=\"decision\" value=\"signout\">Sign out</button>"),
            std::string::npos);
  EXPECT_NE(out.find("<button type=\"submit\" name=\"decision\" value=\"stay\" class=\"secondary\">Stay "
                     "signed in</button>"),
            std::string::npos);
  EXPECT_EQ(out.find("<script"), std::string::npos);
  std::string csp = header(out, "Content-Security-Policy");
  EXPECT_NE(csp.find("form-action 'self' https://rp.test"), std::string::npos) << csp;
  EXPECT_FALSE(clears_session_cookie(out));

  // Without a named application the question names none.
  page = question("");
  EXPECT_EQ(page.out.find("asks to sign you out"), std::string::npos);
  EXPECT_NE(header(page.out, "Content-Security-Policy").find("form-action 'self'"), std::string::npos);
}

// Every post of the question's form, from a fresh session and page each: only the
// right token from this origin with an untouched, recent seal of this session may
// act, and only "Sign out" ends the session.
TEST_F(ConfirmationTest, AnswersToTheQuestion) {
  enum Outcome { kToRp, kStayed, kForbidden, kRefused, kWrongMethod };
  struct Parts {
    std::string csrf, seal, decision = "signout", origin = kBase, method = "POST";
  };
  struct Case {
    const char* what;
    std::function<void(Parts*)> change;
    Outcome outcome;
  } cases[] = {
      {"Sign out", [](Parts*) {}, kToRp},
      {"Stay signed in", [](Parts* p) { p->decision = "stay"; }, kStayed},
      {"no answer", [](Parts* p) { p->decision = ""; }, kRefused},
      {"another answer", [](Parts* p) { p->decision = "Signout"; }, kRefused},
      {"no form token", [](Parts* p) { p->csrf = ""; }, kForbidden},
      {"another form's token", [](Parts* p) { p->csrf = std::string(43, 'A'); }, kForbidden},
      {"forged origin", [](Parts* p) { p->origin = "https://evil.test"; }, kForbidden},
      {"an origin that begins with ours", [](Parts* p) { p->origin = kBase + ".evil.test"; },
       kForbidden},
      {"altered seal",
       [](Parts* p) { p->seal[10] = p->seal[10] == 'A' ? 'B' : 'A'; }, kRefused},
      {"seal without its tag", [](Parts* p) { p->seal.resize(p->seal.find('.')); }, kRefused},
      {"the form token as the seal", [](Parts* p) { p->seal = p->csrf; }, kRefused},
      {"seal made here under the right label (control)",
       [this](Parts* p) { p->seal = seal(kSealLabel, std::time(nullptr) - 590, session); },
       kToRp},
      {"seal under the pending request's label",
       [this](Parts* p) {
         p->seal = seal("pending authorization request", std::time(nullptr), session);
       },
       kRefused},
      {"seal of the form token's label",
       [this](Parts* p) { p->seal = seal("form", std::time(nullptr), session); }, kRefused},
      {"seal older than 10 minutes",
       [this](Parts* p) { p->seal = seal(kSealLabel, std::time(nullptr) - 601, session); },
       kRefused},
      {"seal of another session", [this](Parts* p) {
         p->seal = seal(kSealLabel, std::time(nullptr), other_session);
       }, kRefused},
      {"seal naming an unregistered uri",
       [this](Parts* p) {
         p->seal = seal(kSealLabel, std::time(nullptr), session, "https://evil.test/");
       },
       kRefused},
      {"a GET", [](Parts* p) { p->method = "GET"; }, kWrongMethod},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cookies.clear();
    sign_alice_in();
    ProgramResult page = question("client_id=" + client_id + "&post_logout_redirect_uri=" + url_encoded(kUri) +
                                  "&state=" + kState);
    Parts p{field(page.out, "csrf"), field(page.out, "signout_request")};
    c.change(&p);
    std::string body = "csrf=" + p.csrf + "&signout_request=" + p.seal + "&decision=" + p.decision;
    std::string before = stores();
    ProgramResult r = p.method == "POST" ? post(body, {"HTTP_ORIGIN=" + p.origin})
                                         : browse({kOn, "QUERY_STRING=" + body});
    bool ended = c.outcome == kToRp;
    EXPECT_EQ(alice_signed_in(), !ended);
    EXPECT_EQ(alice_token_live(), !ended);
    EXPECT_TRUE(session_exists(other_session));
    EXPECT_EQ(clears_session_cookie(r.out), ended);
    if (!ended) {
      EXPECT_EQ(stores(), before);
    }
    switch (c.outcome) {
      case kToRp:
        EXPECT_EQ(r.out, rp_answer(kUri + "?state=" + kState + "&iss=" + kIssEncoded));
        EXPECT_EQ(id_audit_count(), 1);
        break;
      case kStayed:
        EXPECT_EQ(header(r.out, "Status"), "200");
        EXPECT_EQ(title(r.out), "You are still signed in");
        EXPECT_NE(r.out.find("You stayed signed in as <strong>alice</strong>."), std::string::npos);
        break;
      case kForbidden:
        EXPECT_EQ(header(r.out, "Status"), "403");
        EXPECT_EQ(title(r.out), "Request refused");
        break;
      case kRefused:
        EXPECT_EQ(header(r.out, "Status"), "400");
        EXPECT_EQ(title(r.out), "Sign-out refused");
        break;
      case kWrongMethod:
        EXPECT_EQ(header(r.out, "Status"), "405");
        break;
    }
    if (c.outcome != kToRp) {
      EXPECT_EQ(header(r.out, "Location"), "");
    }
    if (id_audit_count() > 0) {
      ASSERT_EQ(id_audit_prune(0), 1);
    }
  }
}

// A sign-out without a post-logout URI ends on the signed-out page; the same form
// posted again (after the session it was made for has ended) ends nothing more and
// sends nobody anywhere.
TEST_F(ConfirmationTest, SignedOutPageAndReplay) {
  ProgramResult page = question("state=s1");
  std::string body = "csrf=" + field(page.out, "csrf") + "&signout_request=" + field(page.out, "signout_request") +
                     "&decision=signout";
  ProgramResult r = post(body);
  EXPECT_EQ(header(r.out, "Status"), "200");
  EXPECT_EQ(title(r.out), "You are signed out");
  EXPECT_NE(r.out.find("Your session with this provider has ended."), std::string::npos);
  EXPECT_TRUE(clears_session_cookie(r.out));
  EXPECT_FALSE(alice_signed_in());
  EXPECT_EQ(id_audit_count(), 1);

  // Alice signs in again in the same browser; the old page's form is posted again.
  sign_alice_in();
  cookies["id_session"] = session;
  std::string before = stores();
  r = post(body);
  EXPECT_EQ(header(r.out, "Status"), "400");
  EXPECT_EQ(title(r.out), "Sign-out refused");
  EXPECT_FALSE(clears_session_cookie(r.out));
  EXPECT_TRUE(alice_signed_in());
  EXPECT_EQ(stores(), before);
}

// The sign-in page's own Sign out button posts the browser's form token and names
// no application: that post signs out at once. Without the token, or from another
// origin, the user is asked.
TEST_F(ConfirmationTest, TheSignInPagesOwnButtonSignsOutAtOnce) {
  std::string csrf = field(question("").out, "csrf");
  for (const auto& [body, origin] : std::vector<std::pair<std::string, std::string>>{
           {"csrf=" + csrf, "https://evil.test"}, {"csrf=" + std::string(43, 'A'), kBase},
           {"csrf=" + csrf + "&client_id=" + client_id, kBase}}) {
    SCOPED_TRACE(body + " from " + origin);
    EXPECT_EQ(title(post(body, {"HTTP_ORIGIN=" + origin}).out), "Sign out?");
    EXPECT_TRUE(alice_signed_in());
  }
  ProgramResult r = post("csrf=" + csrf);
  EXPECT_EQ(title(r.out), "You are signed out");
  EXPECT_TRUE(clears_session_cookie(r.out));
  EXPECT_FALSE(alice_signed_in());
  EXPECT_FALSE(alice_token_live());
}

// An expired ID token still names whose sign-in it was: with the setting on it
// is accepted as the hint (off, it counts as no hint, as before).
TEST_F(ConfirmationTest, AnExpiredHintIsStillAHint) {
  const std::string expired = mint_hint("usr_alice", "a@rp.test", 1);
  sleep(2);
  cookies["id_session"] = session;
  ProgramResult r = browse({kOn, "QUERY_STRING=id_token_hint=" + expired + "&post_logout_redirect_uri=" +
                                     url_encoded(kUri) + "&state=" + kState});
  EXPECT_EQ(header(r.out, "Location"), kUri + "?state=" + kState + "&iss=" + kIssEncoded) << r.out;
  EXPECT_FALSE(alice_signed_in());
}

// A sign-out whose save fails is not reported as done: an error page, no return to
// the relying party, the cookie kept, nothing ended.
TEST_F(ConfirmationTest, AFailedSignOutIsNotReportedAsDone) {
  SKIP_UNLESS_FILES_STORE("a directory where the temporary file belongs");
  const std::string uri = "&post_logout_redirect_uri=" + url_encoded(kUri) + "&state=" + kState;
  ProgramResult page = question("client_id=" + client_id + uri);
  std::string answer = "csrf=" + field(page.out, "csrf") + "&signout_request=" +
                       field(page.out, "signout_request") + "&decision=signout";
  ASSERT_EQ(mkdir(dir.path("tokens.json.tmp").c_str(), 0700), 0);
  std::string before = stores();
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "the question's Sign out" : "a valid hint of the session");
    ProgramResult r = asked ? post(answer) : browse({kOn, "QUERY_STRING=id_token_hint=" + hint + uri});
    EXPECT_EQ(header(r.out, "Status"), "500");
    EXPECT_EQ(title(r.out), "Sign-out failed");
    EXPECT_EQ(header(r.out, "Location"), "");
    EXPECT_FALSE(clears_session_cookie(r.out));
    EXPECT_TRUE(alice_signed_in());
    EXPECT_EQ(stores(), before);
  }
}

// The setting comes from config.json (a JSON boolean) and the environment
// variable ("true"/"1", "false"/"0"), the variable winning.
TEST_F(ConfirmationTest, SettingFromFileAndEnvironment) {
  struct Case {
    const char* config;
    const char* env;
    bool on;
  } cases[] = {
      {nullptr, nullptr, false},
      {R"({"end_session_confirmation":true})", nullptr, true},
      {R"({"end_session_confirmation":"true"})", nullptr, false},
      {R"({"end_session_confirmation":1})", nullptr, false},
      {R"({"end_session_confirmation":true})", "false", false},
      {R"({"end_session_confirmation":true})", "0", false},
      {R"({"end_session_confirmation":true})", "yes", true},
      {R"({"end_session_confirmation":false})", "1", true},
      {nullptr, "true", true},
      {nullptr, "TRUE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config ? c.config : "no file") + ", " + (c.env ? c.env : "no variable"));
    std::remove((dir.root() + "/config.json").c_str());
    if (c.config) TempDataDir::write_file(dir.root() + "/config.json", c.config);
    sign_alice_in();
    std::vector<std::string> env = {"HTTP_COOKIE=id_session=" + session};
    if (c.env) env.push_back(std::string("IDENTITY_END_SESSION_CONFIRMATION=") + c.env);
    ProgramResult r = run(env);
    EXPECT_EQ(title(r.out), c.on ? "Sign out?" : "");
    EXPECT_EQ(alice_signed_in(), c.on);
  }
}

}  // namespace
