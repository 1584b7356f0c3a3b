// The sign-in programs (authorize, login, consent, discovery), run as the web
// server runs them: the exact answers of their error paths and the stores
// afterwards, and one whole authorization from request to code.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "fake_clock.h"
#include "audit_events.h"
#include "identity_common.h"
#include "mfa_codes.h"
#include "page_forms.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

// Each program name is joined to this directory with a slash, so every run uses the programs built
// alongside the test.
const std::string kBin = ZEB_BINARY_DIR;
// The issuer as it appears in the iss parameter of a redirect: the base URL set in run, with ':'
// as %3A and each '/' as %2F, so every expected Location can end with "&iss=" + kIss.
const std::string kIss = "http%3A%2F%2F127.0.0.1%3A8080";
const std::string kCb = "https://rp.test/cb";
// Sent as code_challenge with method S256; it is 43 characters, the only length the authorize
// program accepts (see the short and 44-character cases), and the verifier passed to
// id_auth_code_consume later must match it for a code to be consumed.
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
const std::string kPassword = "alice-password";

// The tests compare whole answers, so the header order, the CRLF after each header and the blank
// line that ends the block must match exactly what the programs print for a 303.
std::string redirect_answer(const std::string& location) {
  return "Status: 303 See Other\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
         "Location: " + location + "\r\nX-Content-Type-Options: nosniff\r\n\r\n";
}

// The cookies map plays one browser: every run sends it and keeps what the answer sets, and a test
// clears or swaps it to act as another browser. alice and the four clients are made anew for each
// test.
class SignInTest : public TempDataDirTest {
 protected:
  // The buffers are reused for every create call; each id is copied into its member at once, and
  // the client secrets are never read.
  void SetUp() override {
    char id[64], secret[64], msg[128];
    ASSERT_EQ(id_user_create("alice", kPassword.c_str(), "alice@example.test", id, sizeof id), 0);
    alice = id;
    // The client's name holds angle brackets so the consent page can be checked for escaping; its
    // registered scopes leave out phone, which request() asks for, and its last flag is false,
    // unlike the two clients that must send PKCE.
    ASSERT_EQ(id_client_create("Demo <App>", kCb.c_str(), "openid profile email", id, sizeof id,
                               secret, sizeof secret, false, msg, sizeof msg), 0) << msg;
    client = id;
    // Registered without a scope list and with the flag set: requests without a code_challenge are
    // refused for it as a public client, while scope=openid is still granted.
    ASSERT_EQ(id_client_create("Spa", "https://spa.test/cb", nullptr, id, sizeof id, secret,
                               sizeof secret, true, msg, sizeof msg), 0) << msg;
    spa = id;
    // Registered with "profile" alone, so an openid request from it gets invalid_scope rather than
    // an error page.
    ASSERT_EQ(id_client_create("No OpenID", kCb.c_str(), "profile", id, sizeof id, secret,
                               sizeof secret, false, msg, sizeof msg), 0) << msg;
    no_openid = id;
    // Its redirect URI carries a query of its own, which the code and error parameters must extend
    // with '&' rather than a second '?'.
    ASSERT_EQ(id_client_create("Tenant", "https://rp.test/cb?tenant=1", nullptr, id, sizeof id,
                               secret, sizeof secret, true, msg, sizeof msg), 0) << msg;
    tenant = id;
  }

  // Runs program prog with a GET query or, with a body, a POST from this origin.
  // cookies are sent and the ones the answer sets are kept.
  ProgramResult run(const std::string& prog, const std::string& query, const std::string& body = "",
                    std::vector<std::string> env = {}) {
    // Points the program at the same store the test process reads and writes through the id_
    // functions, so setup done here is seen by the run.
    dir.add_store_env(env);
    // Fixes the issuer and every endpoint URL the programs print; kIss and the discovery test
    // depend on this exact value.
    env.push_back("IDENTITY_BASE_URL=http://127.0.0.1:8080");
    // One fixed client address for every run, so the per-address count of failed sign-ins adds up
    // across a test.
    env.push_back("REMOTE_ADDR=192.0.2.7");
    env.push_back("QUERY_STRING=" + query);
    // An empty body means GET, so this helper cannot send a POST without a body.
    env.push_back(std::string("REQUEST_METHOD=") + (body.empty() ? "GET" : "POST"));
    if (!body.empty()) {
      // The byte length of the encoded form, which the program needs to read the whole body.
      env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
      env.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
    }
    // The Cookie header is built only from a non-empty jar, so a cleared jar sends no header at
    // all.
    if (std::string jar = cookie_header(cookies); !jar.empty()) env.push_back("HTTP_COOKIE=" + jar);
    // The body goes to the program as the request input, and the run starts in the test's data
    // root.
    ProgramResult r = run_program(kBin + "/" + prog, env, body, dir.root());
    // The programs report refusals in the Status header, not the exit code: even 400, 403, 429 and
    // 500 answers must exit 0 here.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Taking the answer's Set-Cookie values into the jar is what makes the next run the same
    // browser, carrying id_csrf and id_session forward.
    keep_cookies(r.out, &cookies);
    return r;
  }

  // extra is appended at the end, so a position found in request() also holds in request(extra);
  // tests rely on this when they replace parts of it. The scope asks for phone, which the client
  // is not registered for.
  std::string request(const std::string& extra = "", const std::string& client_id = "") {
    return "client_id=" + (client_id.empty() ? client : client_id) +
           "&redirect_uri=https%3A%2F%2Frp.test%2Fcb&response_type=code&scope=openid%20email%20phone"
           "&state=xyz&nonce=n-1&code_challenge=" + kChallenge + "&code_challenge_method=S256" + extra;
  }

  // Signs alice in through the pending request of an authorize answer; returns
  // the answer of the sign-in post.
  ProgramResult sign_in(const std::string& authorize_answer, const std::string& password) {
    // An authorize answer that needs a sign-in sends the browser to "/login?pending=...".
    std::string location = header(authorize_answer, "Location");
    // rfind(prefix, 0) == 0 tests that the string starts with prefix, as throughout this file.
    EXPECT_EQ(location.rfind("/login?", 0), 0u) << authorize_answer;
    // substr(7) drops "/login?", leaving "pending=..." as the query; the GET gives the form with
    // its csrf and pending fields and sets the id_csrf cookie the post needs.
    ProgramResult page = run("login", location.substr(7));
    return run("login", "",
               form_encoded({{"csrf", field(page.out, "csrf")},
                             {"pending", field(page.out, "pending")},
                             {"username", "alice"},
                             {"password", password}}));
  }

  // "-" tells a store never written apart from one that is empty, so a test can assert nothing was
  // ever stored.
  std::string file(const char* name) {
    return dir.has_store(name) ? dir.read_store(name) : "-";
  }

  // Signs username in on the sign-in page without a request, in this browser.
  ProgramResult sign_in_alone(const std::string& username, const std::string& password) {
    // A signed-in browser is shown who is signed in: the form comes without the
    // session (the form's token depends on the id_csrf cookie alone).
    auto session = cookies.find("id_session");
    // The session value is kept aside and restored after the form is fetched.
    std::string kept = session == cookies.end() ? "" : session->second;
    // Without the session the login program shows the plain form instead of who is signed in, so
    // the csrf field is there to read.
    if (session != cookies.end()) cookies.erase(session);
    ProgramResult page = run("login", "");
    // Restored before the post, so the sign-in runs in a browser that is already signed in; this
    // is how a second sign-in can be seen to end the first session.
    if (!kept.empty()) cookies["id_session"] = kept;
    return run("login", "", form_encoded({{"csrf", field(page.out, "csrf")},
                                          {"username", username},
                                          {"password", password}}));
  }

  // The path and query of the Location of an answer (the sign-in's hand-over).
  std::string next_of(const ProgramResult& r) {
    // The sign-in's hand-over is a Location of "/authorize?pending=...".
    std::string location = header(r.out, "Location");
    EXPECT_EQ(location.rfind("/authorize?pending=", 0), 0u) << r.out;
    // Everything after the '?' is "pending=...", the query to run authorize with.
    return location.substr(location.find('?') + 1);
  }

  // The consent page for request(extra), alice signing in for it unless she is.
  ProgramResult consent_page(const std::string& extra = "") {
    // With a session already open, authorize answers with the consent page at once; otherwise it
    // redirects to /login and alice signs in first.
    ProgramResult page = run("authorize", request(extra));
    if (header(page.out, "Location").rfind("/login?", 0) == 0)
      page = run("authorize", next_of(sign_in(page.out, kPassword)));
    // When consent is already stored the answer is a code rather than this page, so callers use
    // this only where consent is still missing.
    EXPECT_NE(page.out.find("Allow access?"), std::string::npos) << page.out;
    return page;
  }

  // csrf and pending are set after extra is copied, so extra cannot replace them; the map also
  // puts the form's fields in key order.
  ProgramResult decide(const ProgramResult& page, const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> fields = extra;
    fields["csrf"] = field(page.out, "csrf");
    fields["pending"] = field(page.out, "pending");
    return run("consent", "", form_encoded(fields));
  }

  // Makes this browser's session seconds older than it is.
  void age_session(int seconds) {
    // tokens.json is edited as text: the first "created_at" after this browser's session id is
    // taken as that session's.
    std::string text = file("tokens.json");
    size_t at = text.find("\"created_at\": ", text.find(cookies["id_session"]));
    ASSERT_NE(at, std::string::npos) << text;
    // 14 is the length of "\"created_at\": ", so at now points at the first digit.
    at += 14;
    size_t end = text.find_first_not_of("0123456789", at);
    // The digits are read, lowered by seconds and written back in place; with 1000 and seconds 2
    // the record holds 998.
    text.replace(at, end - at, std::to_string(std::stoll(text.substr(at, end - at)) - seconds));
    // Written back through the store, so the next program run sees the older session.
    dir.write_store("tokens.json", text);
  }

  // The number of codes in tokens.json (each record names its challenge method).
  int codes() {
    std::string tokens = file("tokens.json");
    int n = 0;
    // Each match moves the search one past its start, so every record is counted once.
    for (size_t at = 0; (at = tokens.find("\"code_challenge_method\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  std::string alice, client, spa, no_openid, tenant;
  // Cookie name to value; the jar of the one browser the runs act as.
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
      {"the client twice", request("&client_id=" + spa),
       "The application sent its request with client_id more than once."},
      {"the same client twice", request("&client_id=" + client),
       "The application sent its request with client_id more than once."},
      {"the redirect URI twice", request("&redirect_uri=https%3A%2F%2Frp.test%2Fcb"),
       "The application sent its request with redirect_uri more than once."},
  };
  // None of these requests can name a redirect URI that is safe to use, so each must get an error
  // page in place of a redirect.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramResult r = run("authorize", c.query);
    // find of the blank line plus 4 keeps the header block with its ending "\r\n\r\n", compared
    // byte for byte, security headers included.
    EXPECT_EQ(r.out.substr(0, r.out.find("\r\n\r\n") + 4),
              "Status: 400\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
              "Pragma: no-cache\r\nContent-Security-Policy: default-src 'none'; style-src 'self'; "
              "img-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'\r\n"
              "X-Frame-Options: DENY\r\nReferrer-Policy: strict-origin\r\n"
              "X-Content-Type-Options: nosniff\r\n\r\n");
    // The message is looked for inside the page's alert paragraph, not just anywhere in the
    // answer.
    EXPECT_NE(r.out.find("<p class=\"alert\" role=\"alert\">" + c.message + "</p>"), std::string::npos)
        << r.out;
    // No refused request may write anything: tokens.json must never have been created.
    EXPECT_EQ(file("tokens.json"), "-");
  }
}

TEST_F(SignInTest, OtherErrorsGoBackToTheRedirectUri) {
  // Only spaces are encoded as %20, enough for these descriptions; the ones holding parentheses
  // are written out in full. state is false where the state itself is refused, so it is not
  // echoed.
  auto error = [&](const std::string& code, const std::string& description, bool state = true) {
    std::string enc;
    for (char c : description) enc += c == ' ' ? std::string("%20") : std::string(1, c);
    return kCb + "?error=" + code + "&error_description=" + enc + (state ? "&state=xyz" : "") +
           "&iss=" + kIss;
  };
  // A request with client, redirect URI and state but no response_type or scope; each case adds
  // what it tests.
  const std::string base = "client_id=" + client + "&redirect_uri=https%3A%2F%2Frp.test%2Fcb&state=xyz";
  const struct {
    const char* what;
    std::string query;
    std::string location;
  } cases[] = {
      {"no response type", base + "&scope=openid", error("invalid_request", "response_type is missing")},
      // The shortest state still comes back, byte for byte.
      {"a one-character state", "client_id=" + client + "&redirect_uri=https%3A%2F%2Frp.test%2Fcb&state=x&scope=openid",
       kCb + "?error=invalid_request&error_description=response_type%20is%20missing&state=x&iss=" + kIss},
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
      // Each parameter at most once.
      {"state twice", request("&state=abc"), error("invalid_request", "state is repeated")},
      {"scope twice", request("&scope=openid"), error("invalid_request", "scope is repeated")},
      {"code_challenge twice", request("&code_challenge=" + kChallenge),
       error("invalid_request", "code_challenge is repeated")},
      {"nonce twice", request("&nonce=n-2"), error("invalid_request", "nonce is repeated")},
      {"response_type twice", request("&response_type=code"), error("invalid_request", "response_type is repeated")},
      {"prompt twice", request("&prompt=login&prompt=consent"), error("invalid_request", "prompt is repeated")},
      {"max_age twice", request("&max_age=1&max_age=2"), error("invalid_request", "max_age is repeated")},
      // What could not come back as it was sent is refused, not cut.
      {"a state holding a NUL byte", request().replace(request().find("&state=xyz"), 10, "&state=x%00y"),
       error("invalid_request", "state holds a NUL byte", false)},
      // Each value within bounds, the whole longer than an address can carry.
      {"a request too long to travel on",
       request("&login_hint=" + std::string(2047, '!'))
           .replace(request().find("&nonce=n-1"), 10, "&nonce=" + std::string(2047, '!')),
       error("invalid_request", "the request is too long")},
      {"response type code id_token", base + "&response_type=code%20id_token&scope=openid",
       error("unsupported_response_type", "only response_type code is supported")},
      {"response type codex", base + "&response_type=codex&scope=openid",
       error("unsupported_response_type", "only response_type code is supported")},
      {"a 44-character challenge", request().replace(request().find(kChallenge), 43, kChallenge + "A"),
       error("invalid_request", "code_challenge must be 43 base64url characters")},
      {"a client registered without openid",
       "client_id=" + no_openid + "&redirect_uri=https%3A%2F%2Frp.test%2Fcb&response_type=code&scope=openid&state=xyz",
       error("invalid_scope", "the client may not ask for the openid scope")},
      {"an id_token_hint that is no token", request("&id_token_hint=abc.def.ghi"),
       error("invalid_request", "id_token_hint is not an ID token of this provider")},
      {"a redirect URI with a query of its own",
       "client_id=" + tenant + "&redirect_uri=https%3A%2F%2Frp.test%2Fcb%3Ftenant%3D1&response_type=code&scope=openid&state=xyz",
       "https://rp.test/cb?tenant=1&error=invalid_request&error_description=a%20public%20client%20must%20send%20a%20"
       "code_challenge%20%28S256%29&state=xyz&iss=" + kIss},
  };
  // The whole answer is compared, so each redirect must also carry its headers exactly. A
  // 2048-character state is refused here while the 2047-character one in the long-state test comes
  // back whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run("authorize", c.query).out, redirect_answer(c.location));
  }
  // Errors sent back to the redirect URI store nothing either.
  EXPECT_EQ(file("tokens.json"), "-");
}

TEST_F(SignInTest, WholeAuthorizationFromRequestToCode) {
  ProgramResult asked = run("authorize", request());
  ProgramResult signed_in = sign_in(asked.out, kPassword);
  // A correct password answers with a 303 that hands the request on.
  ASSERT_EQ(header(signed_in.out, "Status"), "303 See Other") << signed_in.out;
  // The session cookie's value starts with "sess_".
  ASSERT_EQ(cookies["id_session"].rfind("sess_", 0), 0u) << signed_in.out;
  // Max-Age 86400 is one day; the cookie is HttpOnly and SameSite=Lax for the whole site.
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
  // The client's name is HTML-escaped where the page names it.
  EXPECT_NE(consent.out.find("<strong>Demo &lt;App&gt;</strong> asks to:"), std::string::npos);
  EXPECT_NE(consent.out.find("<li>See your email address</li>"), std::string::npos);
  // phone was asked for but is not among the client's registered scopes, so the page must not
  // mention it at all.
  EXPECT_EQ(consent.out.find("phone"), std::string::npos);
  // Nothing is stored for consent until the user answers.
  EXPECT_EQ(file("consents.json"), "-");

  ProgramResult allowed = run("consent", "",
                              form_encoded({{"csrf", field(consent.out, "csrf")},
                                            {"pending", field(consent.out, "pending")},
                                            {"decision", "allow"}}));
  std::string location = header(allowed.out, "Location");
  // The issued code starts with "code_".
  ASSERT_EQ(location.rfind(kCb + "?code=code_", 0), 0u) << allowed.out;
  // After the code come the state, unchanged, and the issuer.
  EXPECT_EQ(location.substr(location.find("&state")), "&state=xyz&iss=" + kIss);
  // kCb is 18 characters and "?code=" 6, so the code starts at 24 and ends before the first '&'.
  std::string code = location.substr(kCb.size() + 6, location.find('&') - kCb.size() - 6);
  // The consent stored is the scope granted, openid and email, with phone dropped.
  EXPECT_TRUE(id_consent_covers(alice.c_str(), client.c_str(), "openid email"));

  char sid_user[64];
  int64_t created = 0;
  // The session's creation time is read back to compare with the code's auth_time.
  ASSERT_TRUE(id_session_verify_at(cookies["id_session"].c_str(), sid_user, sizeof sid_user, nullptr, 0, &created));
  id_auth_code_record rec;
  // Consuming the code needs the same client and redirect URI and the PKCE verifier matching
  // kChallenge.
  ASSERT_EQ(id_auth_code_consume(code.c_str(), client.c_str(), kCb.c_str(),
                                 "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", &rec), 0);
  EXPECT_STREQ(rec.user_id, alice.c_str());
  EXPECT_STREQ(rec.scope, "openid email");
  EXPECT_STREQ(rec.nonce, "n-1");
  EXPECT_STREQ(rec.code_challenge_method, "S256");
  // auth_time is when the session was created, not when the code was issued.
  EXPECT_EQ(rec.auth_time, created);

  // Consent given and a session open: the next request gets its code at once,
  // and prompt=none too; prompt=login asks for the password again.
  EXPECT_EQ(header(run("authorize", request()).out, "Location").rfind(kCb + "?code=", 0), 0u);
  EXPECT_EQ(header(run("authorize", request("&prompt=none")).out, "Location").rfind(kCb + "?code=", 0), 0u);
  // prompt=login asks for the password even with a valid session.
  EXPECT_EQ(header(run("authorize", request("&prompt=login")).out, "Location").rfind("/login?pending=", 0), 0u);
  // profile is registered for this client but was never consented to.
  std::string wider = request("&prompt=none");
  // "scope=openid%20email" is 20 characters, replaced whole by the wider scope.
  wider.replace(wider.find("scope=openid%20email"), 20, "scope=openid%20profile");
  // prompt=none forbids showing the consent page, so missing consent becomes a consent_required
  // error.
  EXPECT_EQ(header(run("authorize", wider).out, "Location"),
            kCb + "?error=consent_required&error_description=the%20user%20has%20not%20consented&state=xyz&iss=" + kIss);

  // The list comes back as an allocated C string; the caller owns it and frees it right after
  // copying.
  char* events = id_audit_list_json(10);
  std::string ev = events;
  free(events);
  EXPECT_NE(ev.find("\"event\":\"consent_granted\""), std::string::npos) << ev;
  EXPECT_NE(ev.find("\"event\":\"login\",\"user_id\":\"" + alice + "\""), std::string::npos) << ev;
}

TEST_F(SignInTest, DenyGoesBackWithAccessDenied) {
  // authorize, then sign in, then substr(11) of the hand-over's Location gives the consent page.
  ProgramResult consent = run("authorize", header(sign_in(run("authorize", request()).out, kPassword).out, "Location").substr(11));
  ProgramResult denied = run("consent", "",
                             form_encoded({{"csrf", field(consent.out, "csrf")},
                                           {"pending", field(consent.out, "pending")},
                                           {"decision", "deny"}}));
  // A denial goes back to the redirect URI with access_denied, the state and the issuer.
  EXPECT_EQ(denied.out, redirect_answer(kCb + "?error=access_denied&error_description=the%20user%20denied%20the%20request&state=xyz&iss=" + kIss));
  // A denial stores no consent.
  EXPECT_EQ(file("consents.json"), "-");
  EXPECT_EQ(audit_events("consent_denied"), 1);
  EXPECT_EQ(audit_events("consent_granted"), 0);
}

TEST_F(SignInTest, OnlyAllowAllows) {
  // No field, an empty one, other cases, a trailing space, and "allow" sent under another field
  // name: only the exact value "allow" in decision grants.
  const std::map<std::string, std::string> answers[] = {
      {}, {{"decision", ""}}, {{"decision", "Allow"}}, {{"decision", "ALLOW"}}, {{"decision", "allow "}},
      {{"decision", "deny"}, {"x", "allow"}},
  };
  // Each answer gets a fresh consent page; after the first, alice is already signed in, so
  // consent_page goes straight to the page.
  for (const auto& answer : answers) {
    SCOPED_TRACE(form_encoded(answer));
    std::string location = header(decide(consent_page(), answer).out, "Location");
    EXPECT_EQ(location.rfind(kCb + "?error=access_denied&", 0), 0u) << location;
    EXPECT_EQ(file("consents.json"), "-");
  }
  // None of these answers may have issued a code.
  EXPECT_EQ(codes(), 0);
}

// A sign-in hands its request on to /authorize once, and a consent page is
// answered once, in the browser they were made for.
TEST_F(SignInTest, EachHandOverIsGoodOnceAndInItsOwnBrowser) {
  // With consent stored, the hand-over leads straight to a code once the browser is the one it was
  // made for.
  ASSERT_EQ(id_consent_set(alice.c_str(), client.c_str(), "openid email"), 0);
  // prompt=login forces a sign-in even though consent exists, so next is a fresh hand-over from
  // alice's sign-in.
  std::string next = next_of(sign_in(run("authorize", request("&prompt=login")).out, kPassword));
  // alice's first browser, kept to be restored.
  auto alices_browser = cookies;
  // Alice in another browser, with a session of her own.
  cookies.clear();
  // A sign-in without a request lands back on /login.
  ASSERT_EQ(header(sign_in_alone("alice", kPassword).out, "Location"), "/login");
  // Same user, another browser and session: the hand-over is not honoured and the password is
  // asked for again.
  EXPECT_EQ(header(run("authorize", next).out, "Location").rfind("/login?pending=", 0), 0u);
  // Back in the browser the hand-over was made for.
  cookies = alices_browser;
  EXPECT_EQ(header(run("authorize", next).out, "Location").rfind(kCb + "?code=", 0), 0u);
  // Used: prompt=login asks again.
  EXPECT_EQ(header(run("authorize", next).out, "Location").rfind("/login?pending=", 0), 0u);

  // The hand-over's single use issued exactly one code.
  EXPECT_EQ(codes(), 1);
  // Withdrawing the consent takes the open code with it.
  ASSERT_EQ(id_consent_revoke(alice.c_str(), client.c_str()), 0);
  // Revoking the consent removes the code not yet consumed.
  EXPECT_EQ(codes(), 0);
  // Consent is gone, so authorize shows the page again, now in a signed-in browser.
  ProgramResult page = consent_page();
  EXPECT_EQ(header(decide(page, {{"decision", "allow"}}).out, "Location").rfind(kCb + "?code=", 0), 0u);
  // The page was answered once; a second answer, either way, is refused with 403 and neither
  // grants nor denies.
  for (const char* decision : {"allow", "deny"}) {
    ProgramResult again = decide(page, {{"decision", decision}});
    EXPECT_EQ(header(again.out, "Status"), "403") << decision;
    EXPECT_NE(again.out.find("this page was already answered"), std::string::npos);
  }
  // Only the first answer was audited; the refused ones add no consent event.
  EXPECT_EQ(audit_events("consent_granted"), 1);
  EXPECT_EQ(audit_events("consent_denied"), 0);
  // Only the answer that was let through left a code.
  EXPECT_EQ(codes(), 1);
}

TEST_F(SignInTest, AnotherUserInTheSameBrowserGetsNothingOfTheFirstOnes) {
  char id[64];
  ASSERT_EQ(id_user_create("bob", "bob-password", nullptr, id, sizeof id), 0);
  // bob has consent of his own for this client, so a hand-over taken over by him would give a code
  // at once.
  ASSERT_EQ(id_consent_set(id, client.c_str(), "openid email"), 0);
  // alice signs in with prompt=login and her hand-over is kept.
  std::string next = next_of(sign_in(run("authorize", request("&prompt=login")).out, kPassword));
  // bob signs in in the same browser, which ends alice's session there.
  ASSERT_EQ(header(sign_in_alone("bob", "bob-password").out, "Location"), "/login");
  // alice's hand-over is not honoured for bob's session: he is asked to sign in.
  EXPECT_EQ(header(run("authorize", next).out, "Location").rfind("/login?pending=", 0), 0u);

  cookies.clear();
  // A consent page for alice, in a fresh browser.
  ProgramResult page = consent_page();
  ASSERT_EQ(header(sign_in_alone("bob", "bob-password").out, "Location"), "/login");
  // The page was made for alice's session; bob's session cannot answer it.
  ProgramResult r = decide(page, {{"decision", "allow"}});
  EXPECT_EQ(header(r.out, "Status"), "403");
  EXPECT_EQ(codes(), 0);
  // bob's answer stored no consent for alice, not even openid alone.
  EXPECT_FALSE(id_consent_covers(alice.c_str(), client.c_str(), "openid"));
}

TEST_F(SignInTest, ANewSignInEndsTheBrowsersPreviousSession) {
  ASSERT_EQ(header(sign_in_alone("alice", kPassword).out, "Location"), "/login");
  std::string first = cookies["id_session"];
  ASSERT_EQ(header(sign_in_alone("alice", kPassword).out, "Location"), "/login");
  EXPECT_NE(cookies["id_session"], first);
  // Signing in again ended the first session: its cookie value no longer verifies.
  EXPECT_FALSE(id_session_verify(first.c_str(), nullptr, 0, nullptr, 0));
  EXPECT_TRUE(id_session_verify(cookies["id_session"].c_str(), nullptr, 0, nullptr, 0));
}

// What decides, for a signed-in browser whose user has consented, between the
// code, the sign-in page and the consent page.
TEST_F(SignInTest, WhenASignedInUserIsAskedAgain) {
  // Consent is stored and the session opened, so only the request's own parameters decide the
  // outcome.
  ASSERT_EQ(id_consent_set(alice.c_str(), client.c_str(), "openid email"), 0);
  ASSERT_EQ(header(sign_in_alone("alice", kPassword).out, "Location"), "/login");
  // The session is made 2 seconds older, so max_age=1 is shorter than its age and max_age=3600
  // longer.
  age_session(2);
  const struct {
    const char* what;
    std::string extra;
    std::string outcome;  // "code", "login" or "consent"
  } cases[] = {
      {"nothing more", "", "code"},
      {"max_age longer than the session", "&max_age=3600", "code"},
      {"max_age shorter than the session", "&max_age=1", "login"},
      {"max_age 0", "&max_age=0", "login"},
      {"prompt=login", "&prompt=login", "login"},
      // Markers of a sign-in made for the request are never read from it.
      {"prompt=login with a user_id", "&prompt=login&user_id=" + alice, "login"},
      {"prompt=login with a user_id and a ticket", "&prompt=login&user_id=" + alice + "&ticket=t", "login"},
      {"max_age with a user_id", "&max_age=1&user_id=" + alice, "login"},
      {"prompt=consent with consent stored", "&prompt=consent", "consent"},
  };
  // Every case runs with the same session and consent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramResult r = run("authorize", request(c.extra));
    std::string location = header(r.out, "Location");
    // The answer is classed by its Location, or as the consent page by its text; otherwise the
    // whole answer becomes the outcome, so a failure shows it.
    std::string outcome = location.rfind(kCb + "?code=", 0) == 0             ? "code"
                          : location.rfind("/login?pending=", 0) == 0          ? "login"
                          : r.out.find("Allow access?") != std::string::npos ? "consent"
                                                                              : r.out;
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST_F(SignInTest, ARedirectUriWithAQueryGetsTheCodeAppended) {
  // Consent is stored for the tenant client, so the request gets a code at once.
  ASSERT_EQ(id_consent_set(alice.c_str(), tenant.c_str(), "openid profile"), 0);
  ASSERT_EQ(header(sign_in_alone("alice", kPassword).out, "Location"), "/login");
  std::string location =
      header(run("authorize", "client_id=" + tenant + "&redirect_uri=https%3A%2F%2Frp.test%2Fcb%3Ftenant%3D1"
                              "&response_type=code&scope=openid&state=s&code_challenge=" + kChallenge +
                              "&code_challenge_method=S256").out,
             "Location");
  // The code is joined to the registered query with '&'.
  EXPECT_EQ(location.rfind("https://rp.test/cb?tenant=1&code=code_", 0), 0u) << location;
  // Exactly one '?' in the address: no second query was started.
  EXPECT_EQ(std::count(location.begin(), location.end(), '?'), 1);
}

// An id_token_hint names whom the relying party expects: another user than the
// one signed in is asked to sign in.
TEST_F(SignInTest, AnIdTokenHintForAnotherUserAsksForASignIn) {
  char id[64];
  ASSERT_EQ(id_user_create("bob", "bob-password", nullptr, id, sizeof id), 0);
  const std::string bob = id;
  ASSERT_EQ(id_consent_set(alice.c_str(), client.c_str(), "openid email"), 0);
  // One current time for every token minted in this test.
  const int64_t now = std::time(nullptr);
  // The clock is faked for each mint; at 0 means now. The tokens live 600 seconds.
  auto id_token = [&](const std::string& sub, const char* iss = "http://127.0.0.1:8080", int64_t at = 0) {
    // Minted an hour ago means issued at now-4200 and expired at now-3600, yet it still names
    // alice and is still accepted as a hint.
    FakeClock clock(at ? at : now);
    char token[4096];
    EXPECT_EQ(id_jwt_mint_id_token_v2(iss, sub.c_str(), "x", nullptr, client.c_str(), nullptr, nullptr, 0, 600,
                                      token, sizeof token), 0);
    return std::string(token);
  };
  char access[4096];
  // A valid token of this provider, but an access token, not an ID token.
  ASSERT_EQ(id_jwt_mint_access_token("http://127.0.0.1:8080", alice.c_str(), "alice", nullptr, client.c_str(),
                                     "openid", 600, access, sizeof access), 0);
  ASSERT_EQ(header(sign_in_alone("alice", kPassword).out, "Location"), "/login");
  // Same encoding as in OtherErrorsGoBackToTheRedirectUri: spaces become %20, and state and issuer
  // follow.
  auto error = [&](const char* code, const char* description) {
    std::string enc;
    for (char c : std::string(description)) enc += c == ' ' ? std::string("%20") : std::string(1, c);
    return kCb + "?error=" + code + "&error_description=" + enc + "&state=xyz&iss=" + kIss;
  };
  const std::string not_ours = error("invalid_request", "id_token_hint is not an ID token of this provider");
  const struct {
    const char* what;
    std::string hint, extra;
    // Some cases give the whole Location, others its start; the check below is a prefix match
    // either way.
    std::string location;  // or its start
  } cases[] = {
      {"alice's", id_token(alice), "", kCb + "?code="},
      {"alice's, expired an hour ago", id_token(alice, "http://127.0.0.1:8080", now - 4200), "", kCb + "?code="},
      {"bob's", id_token(bob), "", "/login?pending="},
      {"bob's, prompt=none", id_token(bob), "&prompt=none",
       error("login_required", "the user signed in is not the one id_token_hint names")},
      {"an access token", access, "", not_ours},
      {"another issuer's", id_token(alice, "https://other.test"), "", not_ours},
      {"alice's with a changed signature", id_token(alice) + "A", "", not_ours},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string location = header(run("authorize", request("&id_token_hint=" + c.hint + c.extra)).out, "Location");
    // Prefix match: rfind at 0 returns 0 only when location starts with c.location.
    EXPECT_EQ(location.rfind(c.location, 0), 0u) << location;
  }
  // Asked for bob, alice signs in again: the relying party hears that it is not bob.
  ProgramResult r = sign_in(run("authorize", request("&id_token_hint=" + id_token(bob))).out, kPassword);
  // alice's sign-in completes, but the hint named bob, so the answer is login_required rather than
  // a code.
  EXPECT_EQ(header(run("authorize", next_of(r)).out, "Location"),
            error("login_required", "the user signed in is not the one id_token_hint names"));
}

// Values that pass the length rule come back byte for byte, whether the request
// came as a query or as a posted form.
TEST_F(SignInTest, LongStateAndNonceComeBackWhole) {
  std::string state, nonce;
  // 2047 characters, one less than the state refused as too long; the characters are all
  // unreserved, so they need no percent-encoding.
  for (int i = 0; i < 2047; ++i) {
    state += "Ab0-._~"[i % 7];
    nonce += "xY9_"[i % 4];
  }
  // Once as a query and once as a posted form, with the same values.
  for (bool post : {false, true}) {
    SCOPED_TRACE(post ? "POST" : "GET");
    // A fresh browser each round, so alice signs in again.
    cookies.clear();
    // Consent is revoked, so each round reaches the consent page and its allow answer.
    ASSERT_EQ(id_consent_revoke(alice.c_str(), client.c_str()), 0);
    std::string query = request();
    query.replace(query.find("&state=xyz"), 10, "&state=" + state);
    query.replace(query.find("&nonce=n-1"), 10, "&nonce=" + nonce);
    // For POST the query text itself is the form body.
    ProgramResult asked = post ? run("authorize", "", query) : run("authorize", query);
    ProgramResult page = run("authorize", next_of(sign_in(asked.out, kPassword)));
    std::string location = header(decide(page, {{"decision", "allow"}}).out, "Location");
    ASSERT_EQ(location.rfind(kCb + "?code=", 0), 0u) << location;
    // The state comes back whole, just before the issuer.
    EXPECT_EQ(location.substr(location.find("&state=")), "&state=" + state + "&iss=" + kIss);
    // The nonce is stored whole in tokens.json with the code.
    EXPECT_NE(file("tokens.json").find("\"" + nonce + "\""), std::string::npos);
  }
}


TEST_F(SignInTest, FailedSignInsAreCountedAndLockTheAccount) {
  ProgramResult asked = run("authorize", request());
  // Three wrong passwords in a row for the same pending request.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    ProgramResult r = sign_in(asked.out, "wrong-password");
    // The third failure locks the account and turns the status to 429.
    EXPECT_EQ(header(r.out, "Status"), i < 3 ? "200" : "429");
    EXPECT_NE(r.out.find("Sign-in failed: wrong username or password."), std::string::npos) << r.out;
    // The lock is named only on the third failure.
    EXPECT_EQ(r.out.find("Account temporarily locked") != std::string::npos, i == 3) << r.out;
    EXPECT_EQ(cookies.count("id_session"), 0u);
  }
  // Locked: even the right password is not tried.
  ProgramResult r = sign_in(asked.out, kPassword);
  // Locked: the right password gets the lock message and no session.
  EXPECT_NE(r.out.find("Account temporarily locked after repeated failures. Try again in"), std::string::npos);
  EXPECT_EQ(cookies.count("id_session"), 0u);
  // The failures are kept in login_attempts.json under a key naming alice.
  EXPECT_NE(file("login_attempts.json").find("acc_alice"), std::string::npos);
  // Three failures audited; the refused right password adds no event.
  EXPECT_EQ(id_audit_count(), 3);
}

TEST_F(SignInTest, UnknownUserAndWrongPasswordReadTheSame) {
  ProgramResult page = run("login", "");
  // Returns the alert paragraph from its start to before its "</p>".
  auto attempt = [&](const std::string& user) {
    std::string out = run("login", "", form_encoded({{"csrf", field(page.out, "csrf")},
                                                     {"username", user},
                                                     {"password", "not-it-at-all"}})).out;
    size_t at = out.find("<p class=\"alert\"");
    return out.substr(at, out.find("</p>", at) - at);
  };
  // The alert text is the same for a name that does not exist and for a wrong password.
  EXPECT_EQ(attempt("nobody"), attempt("alice"));
}

TEST_F(SignInTest, PostsWithoutTheFormsTokenOrFromElsewhereChangeNothing) {
  ProgramResult page = run("login", "");
  // A real token exists, so the first case fails for lacking it and the second for its origin.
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
  // The stores a sign-in could touch, taken together before the posts.
  std::string before = file("tokens.json") + file("login_attempts.json") + file("audit_log.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The login program refuses both posts with 403 before any sign-in is tried.
    ProgramResult r = run("login", "", c.body, c.env);
    EXPECT_EQ(header(r.out, "Status"), "403");
    EXPECT_NE(r.out.find("Request refused"), std::string::npos);
    // The consent program refuses the same posts too.
    r = run("consent", "", c.body, c.env);
    EXPECT_EQ(header(r.out, "Status"), "403");
  }
  // Neither refused post changed any store.
  EXPECT_EQ(file("tokens.json") + file("login_attempts.json") + file("audit_log.json"), before);
  EXPECT_EQ(cookies.count("id_session"), 0u);
}

TEST_F(SignInTest, APendingRequestThatWasChangedIsRefused) {
  std::string location = header(run("authorize", request()).out, "Location");
  // The pending value follows the first '=' of "/login?pending=...".
  std::string pending = location.substr(location.find('=') + 1);
  std::string changed = pending;
  // One character changes to another base64url letter; both programs must then refuse the value as
  // expired with 400.
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  for (const char* prog : {"login", "authorize"}) {
    ProgramResult r = run(prog, "pending=" + changed);
    EXPECT_EQ(header(r.out, "Status"), "400");
    EXPECT_NE(r.out.find("Sign-in expired"), std::string::npos);
  }
}

TEST_F(SignInTest, SignedInWithoutARequestShowsWhoAndSignOut) {
  ProgramResult page = run("login", "");
  // The name is typed in upper case; it still signs alice in, and the page shows her stored name.
  ProgramResult r = run("login", "", form_encoded({{"csrf", field(page.out, "csrf")},
                                                   {"username", "ALICE"},
                                                   {"password", kPassword}}));
  // Without a request the sign-in leads back to /login.
  EXPECT_EQ(header(r.out, "Location"), "/login");
  ProgramResult who = run("login", "");
  // The returning page shows who is signed in and offers a sign-out form that posts to
  // /end_session.
  EXPECT_NE(who.out.find("Signed in as <strong>alice</strong>."), std::string::npos) << who.out;
  EXPECT_NE(who.out.find("<form method=\"post\" action=\"/end_session\">"), std::string::npos);
}

// The sign-in throttles as a person meets them: the text of the page, and whether
// even the right password gets through.
class ThrottleTest : public SignInTest {
 protected:
  // The status and the alert text of a sign-in without a request.
  std::string attempt(const std::string& username, const std::string& password) {
    // Each attempt runs two programs: the form, then the post.
    std::string out = sign_in_alone(username, password).out;
    size_t at = out.find("role=\"alert\">");
    // 13 is the length of "role=\"alert\">", so alert starts at the text and ends before "</p>";
    // no alert gives "".
    std::string alert = at == std::string::npos ? "" : out.substr(at + 13, out.find("</p>", at) - at - 13);
    // The wait told may be a second shorter when the clock ticks in between.
    size_t wait = alert.find("Try again in ");
    // "Try again in " is also 13 characters; the number after it, up to the next space, becomes N.
    if (wait != std::string::npos) alert.replace(wait + 13, alert.find(' ', wait + 13) - wait - 13, "N");
    // E.g. "200 Sign-in failed: ..." or, with no alert, "303 See Other ".
    return header(out, "Status") + " " + alert;
  }
};

TEST_F(ThrottleTest, AnUnknownNameLocksAsAKnownOneAndCaseDoesNotMatter) {
  // The messages after one and two failures, and after the third.
  const std::string failed = "200 Sign-in failed: wrong username or password.";
  const std::string locked = "429 Sign-in failed: wrong username or password. Account temporarily locked "
                             "after repeated failures. Try again in N s.";
  const struct {
    std::vector<std::string> failing, locked_too;
    std::string password;  // the right one, for alice
  } cases[] = {
      {{"alice", "ALICE", "Alice"}, {"alice", "aLiCe"}, kPassword},
      {{"nobody", "NOBODY", "Nobody"}, {"nobody", "nObOdY"}, kPassword},
  };
  // Three failures under any case of one name lock it; the lock then holds for other cases of the
  // same name, even with alice's right password.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing[0]);
    EXPECT_EQ(attempt(c.failing[0], "wrong-password"), failed);
    EXPECT_EQ(attempt(c.failing[1], "wrong-password"), failed);
    EXPECT_EQ(attempt(c.failing[2], "wrong-password"), locked);
    for (const std::string& name : c.locked_too) EXPECT_EQ(attempt(name, c.password).substr(0, 4), "429 ") << name;
  }
  // No attempt, right password included, opened a session.
  EXPECT_EQ(cookies.count("id_session"), 0u);
  // A known account's failures are audited under its stored name; an unknown
  // name's are kept apart with the anonymous events, which never evict others.
  EXPECT_EQ(audit_events("login_failed"), 6);
  std::string stored = file("audit_log.json");
  size_t n = 0;
  for (size_t at = 0; (at = stored.find("\"anonymous\": true", at)) != std::string::npos; ++at) ++n;
  // Exactly the three failures for the name that does not exist are kept as anonymous events.
  EXPECT_EQ(n, 3u) << stored;
  // alice's failures are audited under her stored lower-case name, whichever case was typed.
  EXPECT_NE(stored.find("\"username\": \"alice\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"detail\": \"NOBODY \""), std::string::npos) << stored;
}

TEST_F(ThrottleTest, TwentyFailuresFromOneAddressStopTheNextSignIn) {
  // Twenty failures, each under its own unknown name, so no single name is locked.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(attempt("nobody" + std::to_string(i), "wrong-password").substr(0, 4), "200 ");
  }
  // The next attempt from the same address is refused even for a known user with the right
  // password.
  std::string r = attempt("alice", kPassword);
  EXPECT_EQ(r.rfind("429 Too many failed sign-ins from your address. Try again in ", 0), 0u) << r;
  EXPECT_EQ(cookies.count("id_session"), 0u);
}

TEST_F(ThrottleTest, TheRightPasswordClearsTheStrikes) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Two failures each round, one short of the lock at three.
    EXPECT_EQ(attempt("alice", "wrong-password").substr(0, 4), "200 ");
    EXPECT_EQ(attempt("Alice", "wrong-password").substr(0, 4), "200 ");
    // The right password signs in and clears the strikes, so the next round starts again from
    // zero.
    EXPECT_EQ(attempt("alice", kPassword), "303 See Other ");
  }
}

// Checking an unknown name's password costs the derivation a known name's does, so
// the time of the answer does not tell which names exist. The processor time of
// the program is compared: its waits for the disk would hide a missing derivation.
TEST_F(ThrottleTest, AnUnknownNameCostsWhatAKnownOneDoes) {
  constexpr int kSamples = 5;
  // Five known users with the same password; the unknown names are nobody0 to nobody4.
  for (int i = 0; i < kSamples; ++i)
    ASSERT_EQ(id_user_create(("user" + std::to_string(i)).c_str(), kPassword.c_str(), nullptr, nullptr, 0), 0);
  // getrusage with RUSAGE_CHILDREN totals the user and system time of waited-for child processes,
  // so the difference around one attempt is the time of its two programs.
  auto cpu_ms = [] {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  };
  // Taken in turns, so that a change of the machine's load falls on both.
  std::vector<double> ms[2];
  // Known and unknown names alternate within each sample.
  for (int i = 0; i < kSamples; ++i) {
    for (int unknown_name = 0; unknown_name < 2; ++unknown_name) {
      double start = cpu_ms();
      std::string name = (unknown_name ? "nobody" : "user") + std::to_string(i);
      EXPECT_EQ(attempt(name, "wrong-password").substr(0, 4), "200 ");
      // Index 0 holds the known names' times, index 1 the unknown names'.
      ms[unknown_name].push_back(cpu_ms() - start);
    }
  }
  for (auto& v : ms) std::sort(v.begin(), v.end());
  // Sorted, index kSamples / 2 = 2 is the median of five, so one slow outlier moves neither
  // figure.
  double known = ms[0][kSamples / 2], unknown = ms[1][kSamples / 2];
  // The unknown name must cost between half and twice a known one.
  EXPECT_GT(unknown / known, 0.5) << unknown << " ms against " << known << " ms";
  EXPECT_LT(unknown / known, 2.0) << unknown << " ms against " << known << " ms";
}

TEST_F(SignInTest, DiscoveryListsTheEndpoints) {
  std::string out = run("discovery", "").out;
  // The JSON is matched as the program prints it, two-space indentation and line breaks included.
  for (const char* member :
       {"\"issuer\": \"http://127.0.0.1:8080\"", "\"authorization_endpoint\": \"http://127.0.0.1:8080/authorize\"",
        "\"jwks_uri\": \"http://127.0.0.1:8080/jwks\"", "\"token_endpoint\": \"http://127.0.0.1:8080/token\"",
        "\"userinfo_endpoint\": \"http://127.0.0.1:8080/userinfo\"",
        "\"revocation_endpoint\": \"http://127.0.0.1:8080/revoke\"",
        "\"introspection_endpoint\": \"http://127.0.0.1:8080/introspect\"", "\"end_session_endpoint\": \"http://127.0.0.1:8080/end_session\"",
        "\"code_challenge_methods_supported\": [\n    \"S256\"\n  ]",
        "\"acr_values_supported\": [\n    \"mfa\"\n  ]",
        "\"authorization_response_iss_parameter_supported\": true"})
    EXPECT_NE(out.find(member), std::string::npos) << member << "\n" << out;
}

// A user with a second factor: after the password, the code page; only a right
// code opens the session, and the account's failures stay counted until then.
class SecondStepTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    char msg[128];
    // Creates the sealing key the second step needs; the tests below remove it as mfa.key.
    ASSERT_EQ(id_mfa_key_create(msg, sizeof msg), 0) << msg;
    id_mfa_new_secret s;
    // A new secret with an issuer label and alice's name; only its secret text is kept.
    ASSERT_EQ(id_mfa_secret_new("Zeb", "alice", &s), 0);
    secret = s.secret;
    // Enrolled with the previous step's code, so that this step's is still unused.
    ASSERT_EQ(id_mfa_enroll(alice.c_str(), secret.c_str(), code(-1).c_str(), &recovery), 0);
  }

  // The code of alice's factor `steps` steps from now, by the platform clock the
  // programs read too.
  std::string code(int steps = 0) const { return totp_code(secret, steps); }

  // The password step of an authorization: the code page.
  ProgramResult code_page() {
    // A password sign-in for a new request; for alice it must end on the code page, not a
    // redirect.
    ProgramResult page = sign_in(run("authorize", request()).out, kPassword);
    EXPECT_EQ(header(page.out, "Status"), "200") << page.out;
    EXPECT_NE(page.out.find("Enter your code"), std::string::npos) << page.out;
    return page;
  }

  // The code form posts the csrf token and the signin token the code page carries, never the
  // password.
  ProgramResult send_code(const ProgramResult& page, const std::string& value,
                          std::vector<std::string> env = {}) {
    return run("login", "", form_encoded({{"csrf", field(page.out, "csrf")},
                                          {"signin", field(page.out, "signin")},
                                          {"code", value}}), env);
  }

  int sessions() {
    std::string tokens = file("tokens.json");
    int n = 0;
    // Each session record id starts with "sess_".
    for (size_t at = 0; (at = tokens.find("\"sess_", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  std::string secret;
  // The recovery codes given at enrollment, kept for the tests.
  id_mfa_recovery_codes recovery{};
};

TEST_F(SecondStepTest, ThePasswordAloneOpensNothingAndTheCodeOpensTheSession) {
  // One wrong password first: the right one must not clear it before the code.
  ProgramResult asked = run("authorize", request());
  // One wrong password first, so alice's account has a strike counted.
  ASSERT_EQ(header(sign_in(asked.out, "wrong-password").out, "Status"), "200");
  ProgramResult page = code_page();
  // The password step opened no session, neither in the browser nor in the store.
  EXPECT_EQ(cookies.count("id_session"), 0u);
  EXPECT_EQ(sessions(), 0);
  // The right password did not clear the strike: it is cleared only when the code is right.
  EXPECT_NE(file("login_attempts.json").find("acc_alice"), std::string::npos);
  // The code form may lead on to the client, so its origin is allowed as form-action.
  EXPECT_EQ(header(page.out, "Content-Security-Policy"),
            "default-src 'none'; style-src 'self'; img-src 'self'; base-uri 'none'; "
            "frame-ancestors 'none'; form-action 'self' https://rp.test");
  for (const char* part :
       {"<form method=\"post\" action=\"/login\">",
        "<input type=\"text\" id=\"code\" name=\"code\" autocomplete=\"one-time-code\" "
        "inputmode=\"numeric\"",
        "<label for=\"recovery\">Recovery code</label>"})
    EXPECT_NE(page.out.find(part), std::string::npos) << part;
  // Nothing of the pending request or the password shows in the clear.
  EXPECT_EQ(page.out.find(kPassword), std::string::npos);
  // The nonce of the pending request is not readable on the code page.
  EXPECT_EQ(page.out.find("n-1"), std::string::npos);

  // A code for the current step completes the sign-in.
  ProgramResult done = send_code(page, code());
  ASSERT_EQ(header(done.out, "Status"), "303 See Other") << done.out;
  ASSERT_EQ(cookies["id_session"].rfind("sess_", 0), 0u);
  EXPECT_EQ(sessions(), 1);
  // Now the strike is cleared.
  EXPECT_EQ(file("login_attempts.json").find("acc_alice"), std::string::npos);
  // One successful sign-in is audited.
  EXPECT_EQ(audit_events("login"), 1);
  // The pending request goes on to the consent page, for alice.
  ProgramResult consent = run("authorize", next_of(done));
  EXPECT_NE(consent.out.find("Allow access?"), std::string::npos) << consent.out;
  // The consent page names the user the second step signed in.
  EXPECT_NE(consent.out.find("Signed in as alice."), std::string::npos);
}

TEST_F(SecondStepTest, WrongReplayedOrOldCodesAreRefusedAndCounted) {
  // The current step's code is used once, successfully.
  std::string used = code();
  ASSERT_EQ(header(send_code(code_page(), used).out, "Status"), "303 See Other");
  // Forget the session, so each code_page below signs in anew.
  cookies.erase("id_session");
  int before = sessions();
  // A wrong six-digit code certain to differ from the used one.
  std::string wrong = used == "123456" ? "654321" : "123456";
  const struct {
    const char* what;
    std::string code;
  } cases[] = {
      {"replayed", used},
      {"two steps old", code(-2)},
  };
  int failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramResult r = send_code(code_page(), c.code);
    EXPECT_EQ(header(r.out, "Status"), "200");
    EXPECT_NE(r.out.find("That code is not right, or was used already."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("name=\"signin\""), std::string::npos);
    EXPECT_EQ(cookies.count("id_session"), 0u);
    EXPECT_EQ(sessions(), before);
    // Each refusal counts as one failed sign-in.
    EXPECT_EQ(audit_events("login_failed"), ++failures);
  }
  // The third failure locks the account: even a right code is not tried then.
  ProgramResult page = code_page();
  // The third failure for the account: the lock starts.
  ProgramResult locked = send_code(page, wrong);
  EXPECT_EQ(header(locked.out, "Status"), "429");
  EXPECT_NE(locked.out.find("Account temporarily locked"), std::string::npos) << locked.out;
  // A code for the next step, never used before, is also refused while locked.
  ProgramResult right = send_code(page, code(1));
  EXPECT_EQ(header(right.out, "Status"), "429");
  EXPECT_EQ(cookies.count("id_session"), 0u);
  EXPECT_EQ(sessions(), before);
  id_mfa_status st;
  ASSERT_EQ(id_mfa_status_get(alice.c_str(), &st), 0);
  // The refused codes consumed no recovery code.
  EXPECT_EQ(st.recovery_left, ID_MFA_RECOVERY_COUNT);
}

TEST_F(SecondStepTest, ARecoveryCodeWorksOnce) {
  // Any of the recovery codes is accepted in place of a code.
  std::string spare = recovery.codes[3];
  ProgramResult done = send_code(code_page(), spare);
  ASSERT_EQ(header(done.out, "Status"), "303 See Other") << done.out;
  EXPECT_EQ(sessions(), 1);
  cookies.erase("id_session");
  // A recovery code is single-use: the same one later is refused.
  ProgramResult again = send_code(code_page(), spare);
  EXPECT_NE(again.out.find("That code is not right, or was used already."), std::string::npos);
  EXPECT_EQ(cookies.count("id_session"), 0u);
  id_mfa_status st;
  ASSERT_EQ(id_mfa_status_get(alice.c_str(), &st), 0);
  // One recovery code is spent.
  EXPECT_EQ(st.recovery_left, ID_MFA_RECOVERY_COUNT - 1);
}

TEST_F(SecondStepTest, ACodePostThatIsNotThisBrowsersOwnChangesNothing) {
  ProgramResult page = code_page();
  // A pending value from a new request, to be sent where the step's token belongs.
  std::string pending = header(run("authorize", request()).out, "Location");
  pending = pending.substr(pending.find('=') + 1);
  std::string changed = field(page.out, "signin");
  // One character of this browser's signin token changes.
  changed[5] = changed[5] == 'A' ? 'B' : 'A';
  // This browser's jar, with id_csrf and the pending step.
  std::map<std::string, std::string> own = cookies;
  // Another browser: its own form token, with the step of this one.
  cookies.clear();
  // Another browser's own form token.
  std::string other_token = field(run("login", "").out, "csrf");
  std::map<std::string, std::string> other = cookies;
  const struct {
    const char* what;
    std::map<std::string, std::string> jar;
    std::map<std::string, std::string> fields;
    std::vector<std::string> env;
    std::string status;
  } cases[] = {
      {"another origin", own, {{"csrf", field(page.out, "csrf")}, {"signin", field(page.out, "signin")}},
       {"HTTP_ORIGIN=https://evil.test"}, "403"},
      {"no form token", own, {{"signin", field(page.out, "signin")}}, {}, "403"},
      {"another browser", other, {{"csrf", other_token}, {"signin", field(page.out, "signin")}}, {}, "400"},
      {"a changed step", own, {{"csrf", field(page.out, "csrf")}, {"signin", changed}}, {}, "400"},
      {"a pending request for a step", own, {{"csrf", field(page.out, "csrf")}, {"signin", pending}}, {},
       "400"},
  };
  // Every store the second step could change, users.json included.
  std::string before = file("tokens.json") + file("login_attempts.json") + file("audit_log.json") +
                       file("users.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cookies = c.jar;
    std::map<std::string, std::string> fields = c.fields;
    // Every case sends the right code, so only the form or the browser is wrong.
    fields["code"] = code();
    ProgramResult r = run("login", "", form_encoded(fields), c.env);
    EXPECT_EQ(header(r.out, "Status"), c.status) << r.out;
    EXPECT_EQ(cookies.count("id_session"), 0u);
  }
  // No case changed any store.
  EXPECT_EQ(file("tokens.json") + file("login_attempts.json") + file("audit_log.json") +
                file("users.json"),
            before);
}

TEST_F(SecondStepTest, WithoutTheSealingKeyTheSecondStepFailsClosed) {
  ProgramResult page = code_page();
  // The key is gone after the password step and before the code is sent.
  ASSERT_EQ(std::remove("mfa.key"), 0);
  ProgramResult r = send_code(page, code());
  // The step fails with 500 and a message, and opens no session rather than skip the code.
  EXPECT_EQ(header(r.out, "Status"), "500");
  EXPECT_NE(r.out.find("Your second factor cannot be checked right now"), std::string::npos) << r.out;
  EXPECT_EQ(cookies.count("id_session"), 0u);
  EXPECT_EQ(sessions(), 0);
}

// A user who must set a factor up is shown no secret that could never be saved.
TEST_F(SecondStepTest, WithoutTheSealingKeyNoSetupIsOffered) {
  char id[64], msg[128];
  // bob has no factor, and the setting makes every user need one.
  ASSERT_EQ(id_user_create_role("bob", kPassword.c_str(), nullptr, "user", id, sizeof id, msg, sizeof msg), 0);
  TempDataDir::write_file("config.json", "{\"require_mfa\": \"all\"}");
  ASSERT_EQ(std::remove("mfa.key"), 0);
  ProgramResult r = sign_in_alone("bob", kPassword);
  // The setup page cannot be shown without the key: a 500 with no QR image and no key on the page.
  EXPECT_EQ(header(r.out, "Status"), "500") << r.out;
  EXPECT_EQ(r.out.find("<svg class=\"qr\""), std::string::npos);
  EXPECT_EQ(key_on_page(r.out), "");
  EXPECT_EQ(sessions(), 0);
}

TEST_F(SecondStepTest, WithoutARequestTheCodeLeadsBackToTheAccountPage) {
  // The form is asked for with return=account and posts it back.
  ProgramResult form = run("login", "return=account");
  ProgramResult page = run("login", "", form_encoded({{"csrf", field(form.out, "csrf")},
                                                      {"return", "account"},
                                                      {"username", "alice"},
                                                      {"password", kPassword}}));
  ASSERT_NE(page.out.find("Enter your code"), std::string::npos) << page.out;
  // No request means no client, so form-action names no https origin.
  EXPECT_EQ(header(page.out, "Content-Security-Policy").find("https://"), std::string::npos);
  ProgramResult done = send_code(page, code());
  // The right code leads back to the account page.
  EXPECT_EQ(header(done.out, "Location"), "/account") << done.out;
  EXPECT_EQ(sessions(), 1);
}

// How the user signed in travels from the session to the code (amr), and a
// request or client that asks for the second factor gets a sign-in with it.
TEST_F(SecondStepTest, TheSignInMethodsTravelToTheCode) {
  char id[64];
  // bob has no second factor.
  ASSERT_EQ(id_user_create("bob", kPassword.c_str(), nullptr, id, sizeof id), 0);
  const struct {
    const char* what;
    // A case with an empty code signs in with the password alone.
    std::string username, code;  // code "": no second step
    std::string amr;
  } cases[] = {
      {"the password alone", "bob", "", "pwd"},
      {"a one-time code", "alice", code(), "pwd otp mfa"},
      {"a recovery code", "alice", recovery.codes[0], "pwd mfa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sign-in for each case.
    cookies.erase("id_session");
    std::string location = header(run("authorize", request()).out, "Location");
    // substr(7) drops "/login?" from the authorize redirect.
    ProgramResult form = run("login", location.substr(7));
    ProgramResult r = run("login", "", form_encoded({{"csrf", field(form.out, "csrf")},
                                                     {"pending", field(form.out, "pending")},
                                                     {"username", c.username},
                                                     {"password", kPassword}}));
    // Only alice's sign-ins go on to the code page.
    if (!c.code.empty()) r = send_code(r, c.code);
    char amr[64] = "";
    // The methods the session was opened with are read from it.
    ASSERT_TRUE(id_session_verify_amr(cookies["id_session"].c_str(), nullptr, 0, nullptr, 0, nullptr,
                                      amr, sizeof amr)) << r.out;
    EXPECT_STREQ(amr, c.amr.c_str());
    ProgramResult answer = run("authorize", next_of(r));
    // Consent is asked once per user.
    if (answer.out.find("Allow access?") != std::string::npos) answer = decide(answer, {{"decision", "allow"}});
    std::string code = header(answer.out, "Location");
    ASSERT_EQ(code.rfind(kCb + "?code=", 0), 0u) << answer.out;
    // kCb plus "?code=" is 24 characters before the code starts.
    code = code.substr(kCb.size() + 6, code.find('&') - kCb.size() - 6);
    id_auth_code_record rec;
    ASSERT_EQ(id_auth_code_consume(code.c_str(), client.c_str(), kCb.c_str(),
                                   "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", &rec), 0);
    // The code carries the methods of the session it came from.
    EXPECT_STREQ(rec.amr, c.amr.c_str());
    // No acr_values were asked for, so the code names no context.
    EXPECT_STREQ(rec.acr, "");
  }
}

TEST_F(SecondStepTest, ARequestOrClientAskingForTheSecondFactorGetsIt) {
  char id[64], msg[128];
  ASSERT_EQ(id_user_create("bob", kPassword.c_str(), nullptr, id, sizeof id), 0);
  std::string bob = id;
  // The public client now requires a second factor for any request.
  ASSERT_EQ(id_client_set_require_mfa(spa.c_str(), true, msg, sizeof msg), 0) << msg;
  id_client found;
  ASSERT_TRUE(id_client_find_by_id(spa.c_str(), &found));
  EXPECT_TRUE(found.require_mfa);
  // Consents are stored, so the outcomes below depend only on how the sessions were opened.
  ASSERT_TRUE(id_consent_set(alice.c_str(), client.c_str(), "openid email") == 0);
  ASSERT_TRUE(id_consent_set(alice.c_str(), spa.c_str(), "openid") == 0);
  ASSERT_TRUE(id_consent_set(bob.c_str(), client.c_str(), "openid email") == 0);
  std::string spa_request = "client_id=" + spa +
                            "&redirect_uri=https%3A%2F%2Fspa.test%2Fcb&response_type=code&scope=openid"
                            "&state=s&code_challenge=" + kChallenge + "&code_challenge_method=S256";
  // Sessions opened with the password alone, one of them from before sessions
  // recorded how (no amr: read as "pwd").
  char old_session[128], bob_session[128];
  // This session records no methods; it counts as a password sign-in.
  ASSERT_EQ(id_session_create_ua(alice.c_str(), "alice", nullptr, old_session, sizeof old_session), 0);
  // bob's session, password alone; he has no factor to use.
  ASSERT_EQ(id_session_create_amr(bob.c_str(), "bob", nullptr, "pwd", bob_session, sizeof bob_session), 0);
  const struct {
    const char* what;
    std::string session, query, location;
  } cases[] = {
      {"no acr_values", old_session, request(), kCb + "?code="},
      {"acr_values mfa", old_session, request("&acr_values=mfa"), "/login?pending="},
      {"another acr value", old_session, request("&acr_values=silver"), kCb + "?code="},
      {"mfa among others", old_session, request("&acr_values=silver%20mfa"), "/login?pending="},
      {"with prompt none", old_session, request("&acr_values=mfa&prompt=none"),
       kCb + "?error=login_required&error_description=the%20request%20needs%20a%20sign-in%20with%20a"
             "%20second%20factor&state=xyz&iss=" + kIss},
      {"a client requiring it", old_session, spa_request, "/login?pending="},
      {"a user without a factor", bob_session, request("&acr_values=mfa"), "/login?pending="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case sets the browser's session directly.
    cookies["id_session"] = c.session;
    std::string location = header(run("authorize", c.query).out, "Location");
    // A prefix of the whole Location is compared.
    EXPECT_EQ(location.substr(0, c.location.size()), c.location);
  }
  // Signed in again with the code: the code says so, and names the context.
  cookies["id_session"] = old_session;
  // A request for the mfa context, from a session opened with the password alone.
  std::string location = header(run("authorize", request("&acr_values=mfa")).out, "Location");
  // sign_in reads the Location from an answer's text, so the address is wrapped as a header block.
  ProgramResult page = sign_in("Location: " + location + "\r\n\r\n", kPassword);
  ProgramResult done = send_code(page, code());
  location = header(run("authorize", next_of(done)).out, "Location");
  ASSERT_EQ(location.rfind(kCb + "?code=", 0), 0u) << location;
  // kCb plus "?code=" is 24 characters, as before.
  std::string code_text = location.substr(kCb.size() + 6, location.find('&') - kCb.size() - 6);
  id_auth_code_record rec;
  ASSERT_EQ(id_auth_code_consume(code_text.c_str(), client.c_str(), kCb.c_str(),
                                 "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", &rec), 0);
  // The second step adds otp and mfa to pwd.
  EXPECT_STREQ(rec.amr, "pwd otp mfa");
  // The code names the context asked for.
  EXPECT_STREQ(rec.acr, "mfa");
  // That session now answers a request for the second factor at once.
  EXPECT_EQ(header(run("authorize", spa_request).out, "Location").rfind("https://spa.test/cb?code=", 0), 0u);
}

// Who must have a second factor and has none sets one up right after the
// password: the users the setting covers, and anyone signing in for a request
// that asks for one.
TEST_F(SecondStepTest, WhoMustHaveAFactorAndHasNoneSetsOneUpAfterThePassword) {
  char id[64], msg[128];
  // A user and an admin, neither with a factor.
  ASSERT_EQ(id_user_create_role("bob", kPassword.c_str(), nullptr, "user", id, sizeof id, msg, sizeof msg), 0);
  ASSERT_EQ(id_user_create_role("carol", kPassword.c_str(), nullptr, "admin", id, sizeof id, msg, sizeof msg), 0);
  id_user owner;
  ASSERT_TRUE(id_user_find_by_id(alice.c_str(), &owner));
  // alice is the owner; the owner counts under the admins setting.
  ASSERT_STREQ(owner.role, "owner");
  const struct {
    // Written inside braces as config.json: "" gives "{}", no setting.
    const char* setting;  // the member of config.json, or "" for none
    const char* username;
    // 303 means the password alone signed in; 200 is the code page or the setup page.
    const char* status;   // 303: signed in; 200: the code page or the setup page
    const char* page;
  } cases[] = {
      {"", "bob", "303 See Other", ""},
      {"\"require_mfa\": \"none\"", "carol", "303 See Other", ""},
      {"\"require_mfa\": \"admins\"", "bob", "303 See Other", ""},
      {"\"require_mfa\": \"admins\"", "carol", "200", "Set up your authenticator app"},
      {"\"require_mfa\": \"admins\"", "alice", "200", "Enter your code"},
      {"\"require_mfa\": \"all\"", "bob", "200", "Set up your authenticator app"},
      {"\"require_mfa\": \"everyone\"", "bob", "200", "Set up your authenticator app"},
      {"\"require_mfa\": true", "bob", "200", "Set up your authenticator app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " " + c.username);
    // The setting is rewritten for each case; the programs read it on each run.
    TempDataDir::write_file("config.json", std::string("{") + c.setting + "}");
    cookies.erase("id_session");
    int before = sessions();
    ProgramResult r = sign_in_alone(c.username, kPassword);
    EXPECT_EQ(header(r.out, "Status"), c.status) << r.out;
    // A session is added only when the password alone sufficed.
    EXPECT_EQ(sessions(), before + (std::string(c.status) == "303 See Other"));
    // Where page is "", find returns 0, so the check holds for any answer.
    EXPECT_NE(r.out.find(c.page), std::string::npos);
  }
  // A request asking for the second factor: bob sets one up on the way.
  TempDataDir::write_file("config.json", "{}");
  cookies.clear();
  // acr_values=mfa requires a second factor even with no setting.
  std::string location = header(run("authorize", request("&acr_values=mfa")).out, "Location");
  ProgramResult form = run("login", location.substr(7));
  ProgramResult setup = run("login", "", form_encoded({{"csrf", field(form.out, "csrf")},
                                                       {"pending", field(form.out, "pending")},
                                                       {"username", "bob"},
                                                       {"password", kPassword}}));
  ASSERT_NE(setup.out.find("Set up your authenticator app"), std::string::npos) << setup.out;
  // The setup page shows the key as a QR image too.
  EXPECT_NE(setup.out.find("<svg class=\"qr\""), std::string::npos);
  // The setup form may lead on to the client's origin.
  EXPECT_EQ(header(setup.out, "Content-Security-Policy"),
            "default-src 'none'; style-src 'self'; img-src 'self'; base-uri 'none'; "
            "frame-ancestors 'none'; form-action 'self' https://rp.test");
  std::string key = key_on_page(setup.out);
  // The key on the page is 32 characters.
  ASSERT_EQ(key.size(), 32u) << setup.out;
  // Posts the setup token from the page given, with a code.
  auto send = [&](const ProgramResult& page, const std::string& code) {
    return run("login", "", form_encoded({{"csrf", field(page.out, "csrf")},
                                          {"setup", field(page.out, "setup")},
                                          {"code", code}}));
  };
  // users.json before any code is sent.
  std::string users = file("users.json");
  // A wrong code saves nothing, opens nothing and shows the same key again.
  ProgramResult wrong = send(setup, totp_code(key, 3));
  EXPECT_EQ(header(wrong.out, "Status"), "400") << wrong.out;
  EXPECT_NE(wrong.out.find("That code is not right."), std::string::npos);
  // The refused page shows the same key again, and its form goes on to be used.
  EXPECT_EQ(key_on_page(wrong.out), key);
  EXPECT_EQ(file("users.json"), users);
  EXPECT_EQ(cookies.count("id_session"), 0u);
  // The app's code saves the factor, opens a session signed in with it and shows
  // the recovery codes once, with the way on to the request.
  ProgramResult saved = send(wrong, totp_code(key));
  ASSERT_EQ(header(saved.out, "Status"), "200") << saved.out;
  std::vector<std::string> codes = codes_on_page(saved.out);
  // Ten recovery codes are shown.
  EXPECT_EQ(codes.size(), 10u) << saved.out;
  char amr[64] = "", bob[64] = "";
  ASSERT_TRUE(id_session_verify_amr(cookies["id_session"].c_str(), bob, sizeof bob, nullptr, 0, nullptr,
                                    amr, sizeof amr));
  // The new session was opened as with a code: pwd otp mfa.
  EXPECT_STREQ(amr, "pwd otp mfa");
  EXPECT_EQ(id_mfa_has_factor(bob), 1);
  // The key text is not stored in users.json as shown.
  EXPECT_EQ(file("users.json").find(key), std::string::npos);
  // Adding the factor is audited once.
  EXPECT_EQ(audit_events("mfa_added"), 1);
  std::string href = "<a class=\"button\" href=\"/authorize?pending=";
  size_t at = saved.out.find(href);
  ASSERT_NE(at, std::string::npos) << saved.out;
  // Backing up 8 characters, the length of "pending=", makes next start with "pending=".
  at += href.size() - 8;
  std::string next = saved.out.substr(at, saved.out.find('"', at) - at);
  ProgramResult consent = run("authorize", next);
  // The request goes on to the consent page.
  EXPECT_NE(consent.out.find("Allow access?"), std::string::npos) << consent.out;
  // The last of the ten shown codes is a valid recovery code.
  EXPECT_EQ(id_mfa_verify(bob, codes[9].c_str()), ID_MFA_RECOVERY);
  // The same setup form again saves nothing more: the factor is there, so its
  // code is asked for.
  std::string after = file("users.json");
  // The factor now exists: the old setup form asks for a code and saves nothing.
  ProgramResult again = send(setup, totp_code(key, 1));
  EXPECT_NE(again.out.find("Enter your code"), std::string::npos) << again.out;
  EXPECT_EQ(file("users.json"), after);
}

}  // namespace
