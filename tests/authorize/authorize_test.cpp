// The sign-in programs (authorize, login, consent, discovery), run as the web
// server runs them: the exact answers of their error paths and the stores
// afterwards, and one whole authorization from request to code.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "identity_common.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

const std::string kBin = ZEB_BINARY_DIR;
const std::string kIss = "http%3A%2F%2F127.0.0.1%3A8080";
const std::string kCb = "https://rp.test/cb";
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
const std::string kPassword = "alice-password";

std::string redirect_answer(const std::string& location) {
  return "Status: 303 See Other\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
         "Location: " + location + "\r\nX-Content-Type-Options: nosniff\r\n\r\n";
}

// The value of the first header line called name ("" when none).
std::string header(const std::string& out, const std::string& name) {
  size_t at = out.find(name + ": ");
  if (at == std::string::npos || at > out.find("\r\n\r\n")) return "";
  at += name.size() + 2;
  return out.substr(at, out.find("\r\n", at) - at);
}

// The value of hidden input name in a page.
std::string field(const std::string& page, const std::string& name) {
  std::string key = "name=\"" + name + "\" value=\"";
  size_t at = page.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return page.substr(at, page.find('"', at) - at);
}

std::string form_encoded(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += k + '=';
    for (unsigned char c : v) {
      if (isalnum(c) || std::string("-._~").find(static_cast<char>(c)) != std::string::npos) {
        out += static_cast<char>(c);
      } else {
        char esc[4];
        std::snprintf(esc, sizeof esc, "%%%02X", c);
        out += esc;
      }
    }
  }
  return out;
}

class SignInTest : public TempDataDirTest {
 protected:
  void SetUp() override {
    char id[64], secret[64], msg[128];
    ASSERT_EQ(id_user_create("alice", kPassword.c_str(), "alice@example.test", id, sizeof id), 0);
    alice = id;
    ASSERT_EQ(id_client_create("Demo <App>", kCb.c_str(), "openid profile email", id, sizeof id,
                               secret, sizeof secret, false, msg, sizeof msg), 0) << msg;
    client = id;
    ASSERT_EQ(id_client_create("Spa", "https://spa.test/cb", nullptr, id, sizeof id, secret,
                               sizeof secret, true, msg, sizeof msg), 0) << msg;
    spa = id;
  }

  // Runs program prog with a GET query or, with a body, a POST from this origin.
  // cookies are sent and the ones the answer sets are kept.
  ProgramResult run(const std::string& prog, const std::string& query, const std::string& body = "",
                    std::vector<std::string> env = {}) {
    env.push_back("IDENTITY_DATA_DIR=" + dir.data_dir());
    env.push_back("IDENTITY_BASE_URL=http://127.0.0.1:8080");
    env.push_back("REMOTE_ADDR=192.0.2.7");
    env.push_back("QUERY_STRING=" + query);
    env.push_back(std::string("REQUEST_METHOD=") + (body.empty() ? "GET" : "POST"));
    if (!body.empty()) {
      env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
      env.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
    }
    std::string jar;
    for (const auto& [k, v] : cookies) jar += (jar.empty() ? "" : "; ") + k + "=" + v;
    if (!jar.empty()) env.push_back("HTTP_COOKIE=" + jar);
    ProgramResult r = run_program(kBin + "/" + prog, env, body, dir.root());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& line : lines(r.out.substr(0, r.out.find("\r\n\r\n")))) {
      if (line.rfind("Set-Cookie: ", 0) != 0) continue;
      std::string kv = line.substr(12, line.find(';') - 12);
      cookies[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    }
    return r;
  }

  std::string request(const std::string& extra = "", const std::string& client_id = "") {
    return "client_id=" + (client_id.empty() ? client : client_id) +
           "&redirect_uri=https%3A%2F%2Frp.test%2Fcb&response_type=code&scope=openid%20email%20phone"
           "&state=xyz&nonce=n-1&code_challenge=" + kChallenge + "&code_challenge_method=S256" + extra;
  }

  // Signs alice in through the pending request of an authorize answer; returns
  // the answer of the sign-in post.
  ProgramResult sign_in(const std::string& authorize_answer, const std::string& password) {
    std::string location = header(authorize_answer, "Location");
    EXPECT_EQ(location.rfind("/login?", 0), 0u) << authorize_answer;
    ProgramResult page = run("login", location.substr(7));
    return run("login", "",
               form_encoded({{"csrf", field(page.out, "csrf")},
                             {"pending", field(page.out, "pending")},
                             {"username", "alice"},
                             {"password", password}}));
  }

  std::string file(const char* name) {
    return TempDataDir::exists(dir.path(name)) ? TempDataDir::read_file(dir.path(name)) : "-";
  }

  std::string alice, client, spa;
  std::map<std::string, std::string> cookies;
};

TEST_F(SignInTest, RequestsThatCannotBeAnsweredAtTheirRedirectUriGetAPage) {
  const struct {
    const char* what;
    std::string query;
    std::string message;
  } cases[] = {
      {"no client", "redirect_uri=https%3A%2F%2Frp.test%2Fcb&response_type=code&scope=openid",
       "The application that sent you here is not registered with this provider."},
      {"unknown client", request("", "client_nobody"),
       "The application that sent you here is not registered with this provider."},
      {"no redirect URI", "client_id=" + client + "&response_type=code&scope=openid",
       "The application asked to send you back to an address it has not registered."},
      {"a redirect URI that only starts like the registered one",
       "client_id=" + client + "&redirect_uri=https%3A%2F%2Frp.test%2Fcb%2Fx&scope=openid",
       "The application asked to send you back to an address it has not registered."},
      {"another client's redirect URI",
       "client_id=" + client + "&redirect_uri=https%3A%2F%2Fspa.test%2Fcb&scope=openid",
       "The application asked to send you back to an address it has not registered."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramResult r = run("authorize", c.query);
    EXPECT_EQ(r.out.substr(0, r.out.find("\r\n\r\n") + 4),
              "Status: 400\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
              "Pragma: no-cache\r\nContent-Security-Policy: default-src 'none'; style-src 'self'; "
              "img-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'\r\n"
              "X-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n"
              "X-Content-Type-Options: nosniff\r\n\r\n");
    EXPECT_NE(r.out.find("<p class=\"alert\" role=\"alert\">" + c.message + "</p>"), std::string::npos)
        << r.out;
    EXPECT_EQ(file("tokens.json"), "-");
  }
}

TEST_F(SignInTest, OtherErrorsGoBackToTheRedirectUri) {
  auto error = [&](const std::string& code, const std::string& description, bool state = true) {
    std::string enc;
    for (char c : description) enc += c == ' ' ? std::string("%20") : std::string(1, c);
    return kCb + "?error=" + code + "&error_description=" + enc + (state ? "&state=xyz" : "") +
           "&iss=" + kIss;
  };
  const std::string base = "client_id=" + client + "&redirect_uri=https%3A%2F%2Frp.test%2Fcb&state=xyz";
  const struct {
    const char* what;
    std::string query;
    std::string location;
  } cases[] = {
      {"no response type", base + "&scope=openid", error("invalid_request", "response_type is missing")},
      {"token response type", base + "&response_type=token&scope=openid",
       error("unsupported_response_type", "only response_type code is supported")},
      {"no openid scope", base + "&response_type=code&scope=profile",
       error("invalid_scope", "the scope must include openid")},
      {"plain PKCE", request("&code_challenge_method=plain").replace(request().find("&code_challenge_method=S256"), 26, ""),
       error("invalid_request", "code_challenge_method must be S256")},
      {"challenge without a method", base + "&response_type=code&scope=openid&code_challenge=" + kChallenge,
       error("invalid_request", "code_challenge_method must be S256")},
      {"short challenge", base + "&response_type=code&scope=openid&code_challenge=abc&code_challenge_method=S256",
       error("invalid_request", "code_challenge must be 43 base64url characters")},
      {"public client without PKCE",
       "client_id=" + spa + "&redirect_uri=https%3A%2F%2Fspa.test%2Fcb&response_type=code&scope=openid",
       "https://spa.test/cb?error=invalid_request&error_description=a%20public%20client%20must%20send%20a%20"
       "code_challenge%20%28S256%29&iss=" + kIss},
      {"unknown prompt", request("&prompt=select_account"), error("invalid_request", "unsupported prompt value")},
      {"prompt none with login", request("&prompt=none%20login"),
       error("invalid_request", "prompt none cannot be combined with other values")},
      {"max_age not a number", request("&max_age=-1"), error("invalid_request", "max_age must be a number of seconds")},
      {"a state too long", request("&state=" + std::string(2048, 's')).replace(request().find("&state=xyz"), 10, ""),
       error("invalid_request", "state is too long", false)},
      {"prompt none without a session", request("&prompt=none"), error("login_required", "the user is not signed in")},
      {"a request object", request("&request=eyJhbGciOiJub25lIn0.e30."),
       error("request_not_supported", "request is not supported")},
      {"a request object by reference", request("&request_uri=https%3A%2F%2Frp.test%2Fr"),
       error("request_uri_not_supported", "request_uri is not supported")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run("authorize", c.query).out, redirect_answer(c.location));
  }
  EXPECT_EQ(file("tokens.json"), "-");
}

TEST_F(SignInTest, WholeAuthorizationFromRequestToCode) {
  ProgramResult asked = run("authorize", request());
  ProgramResult signed_in = sign_in(asked.out, kPassword);
  ASSERT_EQ(header(signed_in.out, "Status"), "303 See Other") << signed_in.out;
  ASSERT_EQ(cookies["id_session"].rfind("sess_", 0), 0u) << signed_in.out;
  EXPECT_EQ(header(signed_in.out, "Set-Cookie"),
            "id_session=" + cookies["id_session"] + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=86400");
  std::string next = header(signed_in.out, "Location");
  ASSERT_EQ(next.rfind("/authorize?pending=", 0), 0u);

  // The consent page names the client (escaped) and the scopes within the client's.
  ProgramResult consent = run("authorize", next.substr(11));
  EXPECT_EQ(header(consent.out, "Status"), "200");
  EXPECT_EQ(header(consent.out, "Content-Security-Policy"),
            "default-src 'none'; style-src 'self'; img-src 'self'; base-uri 'none'; "
            "frame-ancestors 'none'; form-action 'self' https://rp.test");
  EXPECT_NE(consent.out.find("<strong>Demo &lt;App&gt;</strong> asks to:"), std::string::npos);
  EXPECT_NE(consent.out.find("<li>See your email address</li>"), std::string::npos);
  EXPECT_EQ(consent.out.find("phone"), std::string::npos);
  EXPECT_EQ(file("consents.json"), "-");

  ProgramResult allowed = run("consent", "",
                              form_encoded({{"csrf", field(consent.out, "csrf")},
                                            {"pending", field(consent.out, "pending")},
                                            {"decision", "allow"}}));
  std::string location = header(allowed.out, "Location");
  ASSERT_EQ(location.rfind(kCb + "?code=code_", 0), 0u) << allowed.out;
  EXPECT_EQ(location.substr(location.find("&state")), "&state=xyz&iss=" + kIss);
  std::string code = location.substr(kCb.size() + 6, location.find('&') - kCb.size() - 6);
  EXPECT_TRUE(id_consent_covers(alice.c_str(), client.c_str(), "openid email"));

  char sid_user[64];
  int64_t created = 0;
  ASSERT_TRUE(id_session_verify_at(cookies["id_session"].c_str(), sid_user, sizeof sid_user, nullptr, 0, &created));
  id_auth_code_record rec;
  ASSERT_EQ(id_auth_code_consume(code.c_str(), client.c_str(), kCb.c_str(),
                                 "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", &rec), 0);
  EXPECT_STREQ(rec.user_id, alice.c_str());
  EXPECT_STREQ(rec.scope, "openid email");
  EXPECT_STREQ(rec.nonce, "n-1");
  EXPECT_STREQ(rec.code_challenge_method, "S256");
  EXPECT_EQ(rec.auth_time, created);

  // Consent given and a session open: the next request gets its code at once,
  // and prompt=none too; prompt=login asks for the password again.
  EXPECT_EQ(header(run("authorize", request()).out, "Location").rfind(kCb + "?code=", 0), 0u);
  EXPECT_EQ(header(run("authorize", request("&prompt=none")).out, "Location").rfind(kCb + "?code=", 0), 0u);
  EXPECT_EQ(header(run("authorize", request("&prompt=login")).out, "Location").rfind("/login?pending=", 0), 0u);
  std::string wider = request("&prompt=none");
  wider.replace(wider.find("scope=openid%20email"), 20, "scope=openid%20profile");
  EXPECT_EQ(header(run("authorize", wider).out, "Location"),
            kCb + "?error=consent_required&error_description=the%20user%20has%20not%20consented&state=xyz&iss=" + kIss);

  char* events = id_audit_list_json(10);
  std::string ev = events;
  free(events);
  EXPECT_NE(ev.find("\"event\":\"consent_granted\""), std::string::npos) << ev;
  EXPECT_NE(ev.find("\"event\":\"login\",\"user_id\":\"" + alice + "\""), std::string::npos) << ev;
}

TEST_F(SignInTest, DenyGoesBackWithAccessDenied) {
  ProgramResult consent = run("authorize", header(sign_in(run("authorize", request()).out, kPassword).out, "Location").substr(11));
  ProgramResult denied = run("consent", "",
                             form_encoded({{"csrf", field(consent.out, "csrf")},
                                           {"pending", field(consent.out, "pending")},
                                           {"decision", "deny"}}));
  EXPECT_EQ(denied.out, redirect_answer(kCb + "?error=access_denied&error_description=the%20user%20denied%20the%20request&state=xyz&iss=" + kIss));
  EXPECT_EQ(file("consents.json"), "-");
}

TEST_F(SignInTest, FailedSignInsAreCountedAndLockTheAccount) {
  ProgramResult asked = run("authorize", request());
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    ProgramResult r = sign_in(asked.out, "wrong-password");
    EXPECT_EQ(header(r.out, "Status"), i < 3 ? "200" : "429");
    EXPECT_NE(r.out.find("Sign-in failed: wrong username or password."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Account temporarily locked") != std::string::npos, i == 3) << r.out;
    EXPECT_EQ(cookies.count("id_session"), 0u);
  }
  // Locked: even the right password is not tried.
  ProgramResult r = sign_in(asked.out, kPassword);
  EXPECT_NE(r.out.find("Account temporarily locked after repeated failures. Try again in"), std::string::npos);
  EXPECT_EQ(cookies.count("id_session"), 0u);
  EXPECT_NE(file("login_attempts.json").find("acc_alice"), std::string::npos);
  EXPECT_EQ(id_audit_count(), 3);
}

TEST_F(SignInTest, UnknownUserAndWrongPasswordReadTheSame) {
  ProgramResult page = run("login", "");
  auto attempt = [&](const std::string& user) {
    std::string out = run("login", "", form_encoded({{"csrf", field(page.out, "csrf")},
                                                     {"username", user},
                                                     {"password", "not-it-at-all"}})).out;
    size_t at = out.find("<p class=\"alert\"");
    return out.substr(at, out.find("</p>", at) - at);
  };
  EXPECT_EQ(attempt("nobody"), attempt("alice"));
}

TEST_F(SignInTest, PostsWithoutTheFormsTokenOrFromElsewhereChangeNothing) {
  ProgramResult page = run("login", "");
  std::string token = field(page.out, "csrf");
  ASSERT_FALSE(token.empty());
  const struct {
    const char* what;
    std::string body;
    std::vector<std::string> env;
  } cases[] = {
      {"no token", form_encoded({{"username", "alice"}, {"password", kPassword}}), {}},
      {"another origin", form_encoded({{"csrf", token}, {"username", "alice"}, {"password", kPassword}}),
       {"HTTP_ORIGIN=https://evil.test"}},
  };
  std::string before = file("tokens.json") + file("login_attempts.json") + file("audit_log.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramResult r = run("login", "", c.body, c.env);
    EXPECT_EQ(header(r.out, "Status"), "403");
    EXPECT_NE(r.out.find("Request refused"), std::string::npos);
    r = run("consent", "", c.body, c.env);
    EXPECT_EQ(header(r.out, "Status"), "403");
  }
  EXPECT_EQ(file("tokens.json") + file("login_attempts.json") + file("audit_log.json"), before);
  EXPECT_EQ(cookies.count("id_session"), 0u);
}

TEST_F(SignInTest, APendingRequestThatWasChangedIsRefused) {
  std::string location = header(run("authorize", request()).out, "Location");
  std::string pending = location.substr(location.find('=') + 1);
  std::string changed = pending;
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  for (const char* prog : {"login", "authorize"}) {
    ProgramResult r = run(prog, "pending=" + changed);
    EXPECT_EQ(header(r.out, "Status"), "400");
    EXPECT_NE(r.out.find("Sign-in expired"), std::string::npos);
  }
}

TEST_F(SignInTest, SignedInWithoutARequestShowsWhoAndSignOut) {
  ProgramResult page = run("login", "");
  ProgramResult r = run("login", "", form_encoded({{"csrf", field(page.out, "csrf")},
                                                   {"username", "ALICE"},
                                                   {"password", kPassword}}));
  EXPECT_EQ(header(r.out, "Location"), "/login");
  ProgramResult who = run("login", "");
  EXPECT_NE(who.out.find("Signed in as <strong>alice</strong>."), std::string::npos) << who.out;
  EXPECT_NE(who.out.find("<form method=\"post\" action=\"/end_session\">"), std::string::npos);
}

TEST_F(SignInTest, DiscoveryListsTheEndpoints) {
  std::string out = run("discovery", "").out;
  for (const char* member :
       {"\"issuer\": \"http://127.0.0.1:8080\"", "\"authorization_endpoint\": \"http://127.0.0.1:8080/authorize\"",
        "\"jwks_uri\": \"http://127.0.0.1:8080/jwks\"", "\"token_endpoint\": \"http://127.0.0.1:8080/token\"",
        "\"userinfo_endpoint\": \"http://127.0.0.1:8080/userinfo\"",
        "\"revocation_endpoint\": \"http://127.0.0.1:8080/revoke\"",
        "\"introspection_endpoint\": \"http://127.0.0.1:8080/introspect\"", "\"end_session_endpoint\": \"http://127.0.0.1:8080/end_session\"",
        "\"code_challenge_methods_supported\": [\n    \"S256\"\n  ]",
        "\"authorization_response_iss_parameter_supported\": true"})
    EXPECT_NE(out.find(member), std::string::npos) << member << "\n" << out;
}

}  // namespace
