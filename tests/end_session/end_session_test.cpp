// The end-session program, run as the web server runs it: an explicit environment,
// a body on stdin, and the exact bytes of the answer and of the stores afterwards.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <yyjson.h>

#include <cstring>

#include "signout_fixture.h"
#include "test_store.h"

namespace {

TEST_F(EndSessionTest, NoCookieNoParametersGoesToLoginAndChangesNothing) {
  std::string before = stores();
  ProgramResult r = run({});
  EXPECT_EQ(r.out, login_answer());
  EXPECT_EQ(stores(), before);
}

// A cookie header carrying an unrelated cookie before id_session checks that the session is found
// among several cookies; afterwards alice's session is gone but other_session and bob's refresh
// token stay, so only the signed-in user's data is removed.
TEST_F(EndSessionTest, VerifiedSessionIsEndedWithTokensAndOneAuditEvent) {
  ProgramResult r = run({"HTTP_COOKIE=theme=dark; id_session=" + session, "HTTP_ACCEPT=application/json"});
  EXPECT_EQ(r.out, json_answer());
  EXPECT_FALSE(session_exists(session));
  EXPECT_TRUE(session_exists(other_session));
  EXPECT_TRUE(id_refresh_token_find(bob_token.c_str(), nullptr));
  std::string tokens = dir.read_store("tokens.json");
  // tokens.json holds no "usr_alice" at all, which covers both alice's session entries and her
  // refresh tokens.
  EXPECT_EQ(tokens.find("usr_alice"), std::string::npos) << tokens;
  char* events = id_audit_list_json(10);
  ASSERT_NE(events, nullptr);
  std::string ev = events;
  free(events);
  EXPECT_NE(ev.find(R"("event":"signout","user_id":"usr_alice","username":"alice","ip":"192.0.2.7","detail":"")"),
            std::string::npos)
      << ev;
  // Exactly one event proves the sign-out is recorded once and nothing else in the run writes to
  // the audit log.
  EXPECT_EQ(id_audit_count(), 1);
}

// A username longer than the program's buffer is cut between characters, so the
// audit event stays valid UTF-8 and is recorded.
TEST_F(EndSessionTest, LongMultiByteUsernameSignsOutAndIsRecorded) {
  // Each name is at least 300 bytes. kept is the byte length of whole characters that fit in 255
  // bytes: 150 two-byte characters keep 127 of them, 254 bytes; "a" plus 100 three-byte characters
  // keeps 1 + 84*3 = 253; 75 four-byte characters keep 63*4 = 252.
  const struct {
    const char* what;
    std::string name;
    size_t kept;  // bytes of whole characters within 255
  } cases[] = {
      {"2-byte characters", [] { std::string s; for (int i = 0; i < 150; ++i) s += "\xC3\xA9"; return s; }(), 254},
      {"3-byte characters", [] { std::string s = "a"; for (int i = 0; i < 100; ++i) s += "\xE2\x82\xAC"; return s; }(), 253},
      {"4-byte characters", [] { std::string s; for (int i = 0; i < 75; ++i) s += "\xF0\x9F\x98\x80"; return s; }(), 252},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.name.size(), 300u);
    char sid[64];
    // The session is created directly with the over-long username, so only the program's own copy
    // of the name is cut.
    ASSERT_EQ(id_session_create("usr_long", c.name.c_str(), sid, sizeof sid), 0);
    int before = id_audit_count();
    EXPECT_EQ(run({"HTTP_COOKIE=id_session=" + std::string(sid), "HTTP_ACCEPT=application/json"}).out, json_answer());
    EXPECT_FALSE(session_exists(sid));
    ASSERT_EQ(id_audit_count(), before + 1);
    char* events = id_audit_list_json(1);
    ASSERT_NE(events, nullptr);
    // The newest event is parsed rather than searched as text, so the username is compared byte
    // for byte after JSON unescaping.
    yyjson_doc* doc = yyjson_read(events, std::strlen(events), 0);
    free(events);
    yyjson_val* newest = yyjson_arr_get(yyjson_doc_get_root(doc), 0);
    auto member = [&](const char* name) {
      yyjson_val* v = yyjson_obj_get(newest, name);
      return std::string(yyjson_is_str(v) ? yyjson_get_str(v) : "(none)");
    };
    EXPECT_EQ(member("event"), "signout");
    EXPECT_EQ(member("user_id"), "usr_long");
    EXPECT_EQ(member("username"), c.name.substr(0, c.kept));
    yyjson_doc_free(doc);
  }
}

// The session and its user's refresh tokens end in one save, and only a sign-out
// that was saved is recorded: a failed save ends nothing, records no event, logs
// the failure, and answers as any sign-out does.
TEST_F(EndSessionTest, FailedSignOutEndsNothingAndRecordsNoEvent) {
  SKIP_UNLESS_FILES_STORE("a directory where the temporary file belongs");
  const std::string before = dir.read_store("tokens.json");
  // A directory at the temporary file's path makes the store's open fail with "Is a directory", so
  // the session and refresh-token save cannot complete.
  ASSERT_EQ(mkdir(dir.path("tokens.json.tmp").c_str(), 0700), 0);
  ProgramResult r = run({"HTTP_COOKIE=id_session=" + session,
                         "QUERY_STRING=id_token_hint=" + hint + "&post_logout_redirect_uri=" + url_encoded(kUri)});
  // The answer is still the relying-party redirect, exactly as for a successful sign-out.
  EXPECT_EQ(r.out, rp_answer(kUri + "?iss=" + kIssEncoded));
  EXPECT_EQ(dir.read_store("tokens.json"), before);
  EXPECT_TRUE(session_exists(session));
  EXPECT_EQ(id_audit_count(), 0);
  std::string log = TempDataDir::read_file(dir.path("server.log"));
  EXPECT_NE(log.find("store tokens.json: open failed: Is a directory"), std::string::npos) << log;
  // Removing the directory lets the same session, still present, be signed out by the second run.
  ASSERT_EQ(rmdir(dir.path("tokens.json.tmp").c_str()), 0);

  // The same sign-out once the store can be saved: one save ends both.
  r = run({"HTTP_COOKIE=id_session=" + session, "HTTP_ACCEPT=application/json"});
  EXPECT_EQ(r.out, json_answer());
  std::string tokens = dir.read_store("tokens.json");
  EXPECT_EQ(tokens.find("usr_alice"), std::string::npos) << tokens;
  EXPECT_EQ(id_audit_count(), 1);
}

TEST_F(EndSessionTest, SessionsThatDoNotVerifyChangeNothing) {
  // An expired session of a third user, written as the store holds it.
  std::string tokens = dir.read_store("tokens.json");
  // 13 is the length of "sessions": {, so the expired entry is inserted right after the opening
  // brace, as the first session; the trailing comma keeps the JSON valid.
  size_t at = tokens.find("\"sessions\": {") + 13;
  tokens.insert(at, "\"sess_old\": {\"user_id\": \"usr_alice\", \"created_at\": 1, \"expires_at\": 2},");
  dir.write_store("tokens.json", tokens);
  std::string before = stores();
  for (const std::string& cookie : std::vector<std::string>{"id_session=sess_old", "id_session=sess_unknown", "id_session=",
                                   "xid_session=" + session, "id_session=; id_session=" + session}) {
    SCOPED_TRACE(cookie);
    ProgramResult r = run({"HTTP_COOKIE=" + cookie});
    EXPECT_EQ(r.out, login_answer());
    EXPECT_EQ(stores(), before);
  }
}

// A JSON answer is chosen by an Accept header listing application/json, even with a lower q and
// not first; by format=json in the query or a form body; or by a JSON body.
TEST_F(EndSessionTest, AnswerFormatSelection) {
  struct Case {
    std::vector<std::string> env;
    std::string body;
    bool json;
  } cases[] = {
      {{"HTTP_ACCEPT=text/html, application/json;q=0.9"}, "", true},
      {{"QUERY_STRING=format=json"}, "", true},
      {{"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded"}, "format=json", true},
      {{"REQUEST_METHOD=POST", "CONTENT_TYPE=application/json"}, "{}", true},
      {{"QUERY_STRING=format=JSON"}, "", false},
      {{"HTTP_ACCEPT=Application/JSON"}, "", false},
      {{"REQUEST_METHOD=GET"}, "format=json", false},  // a GET body is never read
  };
  for (const Case& c : cases) {
    // The trace joins body and first environment entry so each case is identifiable in failures.
    SCOPED_TRACE(c.body + (c.env.empty() ? "" : c.env[0]));
    EXPECT_EQ(run(c.env, c.body).out, c.json ? json_answer() : login_answer());
  }
}

TEST_F(EndSessionTest, RelyingPartyRedirects) {
  std::string q = "id_token_hint=" + hint + "&post_logout_redirect_uri=";
  struct Case {
    std::string query;
    std::string target;
  } cases[] = {
      {q + url_encoded(kUri) + "&state=" + url_encoded("a b&c"), kUri + "?state=a%20b%26c&iss=" + kIssEncoded},
      {q + url_encoded(kUriWithQuery) + "&state=xyz", kUriWithQuery + "&state=xyz&iss=" + kIssEncoded},
      {q + url_encoded(kUri), kUri + "?iss=" + kIssEncoded},
      {q + url_encoded(kUri) + "&state=" + std::string(255, 's'),
       kUri + "?state=" + std::string(255, 's') + "&iss=" + kIssEncoded},
      {q + url_encoded(kUri) + "&state=" + std::string(256, 's'), kUri + "?iss=" + kIssEncoded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.substr(q.size()));
    EXPECT_EQ(run({"QUERY_STRING=" + c.query}).out, rp_answer(c.target));
  }
}

TEST_F(EndSessionTest, RedirectWithSessionOfTheHintsSubject) {
  ProgramResult r = run({"HTTP_COOKIE=id_session=" + session,
                         "QUERY_STRING=id_token_hint=" + hint + "&post_logout_redirect_uri=" + url_encoded(kUri)});
  EXPECT_EQ(r.out, rp_answer(kUri + "?iss=" + kIssEncoded));
  EXPECT_FALSE(session_exists(session));
}

// A hint for alice with bob's session still ends bob's session, deletes his refresh token and
// records one event. The answer is the login page rather than the redirect, because the hint's
// subject does not match the session.
TEST_F(EndSessionTest, HintOfAnotherUserStillSignsOut) {
  ProgramResult r = run({"HTTP_COOKIE=id_session=" + other_session,
                         "QUERY_STRING=id_token_hint=" + hint + "&post_logout_redirect_uri=" + url_encoded(kUri)});
  EXPECT_EQ(r.out, login_answer());
  EXPECT_FALSE(session_exists(other_session));
  EXPECT_FALSE(id_refresh_token_find(bob_token.c_str(), nullptr));
  EXPECT_EQ(id_audit_count(), 1);
}

TEST_F(EndSessionTest, RefusedHintsAndUris) {
  char access[4096];
  // An access token is a validly signed token of the right issuer and client, so it is refused
  // only for being the wrong kind of token.
  ASSERT_EQ(id_jwt_mint_access_token(kBase.c_str(), "usr_alice", "alice", nullptr, client_id.c_str(), nullptr, 600,
                                     access, sizeof access),
            0);
  char first_form[4096];
  ASSERT_EQ(id_jwt_mint_id_token(kBase.c_str(), "usr_alice", "alice", nullptr, client_id.c_str(), nullptr, 600,
                                 first_form, sizeof first_form),
            0);
  char other_client[4096];
  ASSERT_EQ(id_jwt_mint_id_token_v2(kBase.c_str(), "usr_alice", "alice", nullptr, "client_nobody", nullptr, nullptr,
                                    0, 600, other_client, sizeof other_client),
            0);
  std::string tampered = hint;
  // Flipping the low bit of a character just past the first '.' alters the claims segment, so the
  // signature no longer matches.
  tampered[tampered.find('.') + 5] ^= 1;
  struct Case {
    const char* what;
    std::string hint, uri;
  } cases[] = {
      {"access token", access, kUri},
      {"id token without token_use", first_form, kUri},
      {"unregistered client", other_client, kUri},
      {"tampered claims", tampered, kUri},
      {"no hint", "", kUri},
      {"no uri", hint, ""},
      {"case differs", hint, "https://rp.test/After-Logout"},
      {"trailing slash", hint, kUri + "/"},
      {"added query", hint, kUri + "?x=1"},
      {"over-long uri", hint, kUri + "?" + std::string(1024 - kUri.size(), 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string query = "id_token_hint=" + c.hint + "&post_logout_redirect_uri=" + url_encoded(c.uri);
    EXPECT_EQ(run({"QUERY_STRING=" + query}).out, login_answer());
  }
}

TEST_F(EndSessionTest, ExpiredHintGoesToLogin) {
  std::string expired = mint_hint("usr_alice", "a@rp.test", 1);
  // Sleeping two seconds lets the short-lived hint pass its expiry before the program checks it.
  sleep(2);
  EXPECT_EQ(run({"QUERY_STRING=id_token_hint=" + expired + "&post_logout_redirect_uri=" + url_encoded(kUri)}).out,
            login_answer());
}

TEST_F(EndSessionTest, LongHintIsWholeInTheQueryAndInABody) {
  // An ID token of a long nonce passes 4 KiB.
  std::string long_hint = mint_hint("usr_alice", (std::string(3500, 'e') + "@rp.test").c_str());
  // Over 4095 bytes, so a 4 KiB buffer for the query or body would cut the hint and fail its
  // signature.
  ASSERT_GT(long_hint.size(), 4095u);
  std::string params = "id_token_hint=" + long_hint + "&post_logout_redirect_uri=" + url_encoded(kUri);
  EXPECT_EQ(run({"QUERY_STRING=" + params}).out, rp_answer(kUri + "?iss=" + kIssEncoded));
  EXPECT_EQ(run({"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded"}, params).out,
            rp_answer(kUri + "?iss=" + kIssEncoded));
}

TEST_F(EndSessionTest, ParametersFromFormAndJsonBodies) {
  std::string target = kUri + "?state=s1&iss=" + kIssEncoded;
  std::string form = "id_token_hint=" + hint + "&post_logout_redirect_uri=" + url_encoded(kUri) + "&state=s1";
  EXPECT_EQ(run({"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded"}, form).out,
            rp_answer(target));
  // A JSON body asks for the JSON answer by its content type.
  std::string json = R"({"id_token_hint":")" + hint + R"(","post_logout_redirect_uri":")" + kUri + R"("})";
  // Even with a valid hint and registered URI, a JSON body gets the JSON answer instead of the
  // redirect.
  EXPECT_EQ(run({"REQUEST_METHOD=POST", "CONTENT_TYPE=application/json"}, json).out, json_answer());
}

TEST_F(EndSessionTest, SecureCookieBehindHttpsProxy) {
  EXPECT_EQ(run({"HTTP_X_FORWARDED_PROTO=HTTPS"}).out, login_answer(true));
  // Under an https address the cookie is the __Host- one.
  std::string host_cookie = json_answer(true);
  // Under an https base URL the expected cookie name gains the __Host- prefix; the rest of the
  // JSON answer is unchanged.
  host_cookie.insert(host_cookie.find("id_session="), "__Host-");
  EXPECT_EQ(run({"HTTP_ACCEPT=application/json", "IDENTITY_BASE_URL=https://id.test"}).out, host_cookie);
  EXPECT_EQ(run({"HTTP_X_FORWARDED_PROTO=http"}).out, login_answer(false));
}

TEST_F(EndSessionTest, ManySignOutsAtOnceLoseNoUpdate) {
  const int kUsers = 24;
  std::vector<std::string> sessions;
  for (int i = 0; i < kUsers; ++i) {
    std::string uid = "usr_" + std::to_string(i);
    char sid[64], rt[64];
    ASSERT_EQ(id_session_create(uid.c_str(), uid.c_str(), sid, sizeof sid), 0);
    // Each user gets a session and a refresh token, so every concurrent run must rewrite
    // tokens.json twice over without losing another run's removal.
    ASSERT_EQ(id_refresh_token_create(uid.c_str(), uid.c_str(), client_id.c_str(), nullptr, rt, sizeof rt), 0);
    sessions.push_back(sid);
  }
  std::vector<pid_t> kids;
  for (int i = 0; i < kUsers; ++i) {
    // Each child runs the program once for its own user and reports through its exit code; _exit
    // skips the parent's atexit handlers and static destructors in the child.
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<std::string> env = {"REQUEST_METHOD=GET", "HTTP_COOKIE=id_session=" + sessions[i],
                                      "HTTP_ACCEPT=application/json"};
      dir.add_store_env(env);
      ProgramResult r = run_program(ZEB_END_SESSION, env, "", dir.root());
      _exit(r.exit_code == 0 && r.out == json_answer() ? 0 : 1);
    }
    kids.push_back(pid);
  }
  // Readers running meanwhile only ever see whole stores.
  for (bool running = true; running;) {
    for (const char* f : {"tokens.json", "audit_log.json"}) {
      if (!TempDataDir::exists(dir.path(f))) continue;
      // A null document means the store could not be parsed, for example because it was read
      // mid-write.
      yyjson_doc* doc = id_load_json_file(f);
      EXPECT_NE(doc, nullptr) << f << " was seen half-written";
      yyjson_doc_free(doc);
    }
    running = false;
    for (pid_t k : kids) running |= waitpid(k, nullptr, WNOHANG) == 0;
  }
  for (pid_t k : kids) {
    int status = 0;
    waitpid(k, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string tokens = dir.read_store("tokens.json");
  for (int i = 0; i < kUsers; ++i) {
    EXPECT_FALSE(session_exists(sessions[i]));
    // The user id is searched with its quotes, so "usr_1" does not match inside "usr_10".
    EXPECT_EQ(tokens.find("\"usr_" + std::to_string(i) + "\""), std::string::npos) << i;
  }
  // The fixture's own session, not among those signed out, survives all 24 rewrites.
  EXPECT_TRUE(session_exists(session));
  EXPECT_EQ(id_audit_count(), kUsers);
}

}  // namespace
