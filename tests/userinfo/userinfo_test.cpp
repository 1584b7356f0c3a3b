// The userinfo program, run as the web server runs it: the claims of each scope,
// the two ways of sending the token, and every refusal with its exact bytes.
#include "token_fixture.h"

namespace {

// The challenge header expected whenever a token arrives but is refused for itself: malformed, not
// valid, expired, revoked or its user gone. Requests that carry no token at all get the bare
// "WWW-Authenticate: Bearer" instead.
const std::string kInvalidToken = "WWW-Authenticate: Bearer error=\"invalid_token\"";

class UserinfoTest : public TokenProgramTest {
 protected:
  // Sends the token only in the Authorization header, with no method or body set. The whole
  // standard output is returned, so the header lines and body bytes are compared exactly.
  std::string get(const std::string& token) { return run("userinfo", {"HTTP_AUTHORIZATION=Bearer " + token}).out; }

  // An access token of ours signed over a claim set of the test's making.
  std::string signed_claims(const std::string& claims) {
    char tok[4096];
    // A nonzero return from signing marks the test failed.
    EXPECT_EQ(id_jwt_sign_rs256(claims.c_str(), tok, sizeof tok), 0);
    return tok;
  }
};

TEST_F(UserinfoTest, ClaimsFollowTheScope) {
  // Each body writes the subject as '@'. The comma-separated scope must give the same claims as
  // the space-separated one.
  const struct {
    const char* scope;
    bool bob;
    std::string body;
  } cases[] = {
      {"openid", false, "{\"sub\":\"@\"}"},
      {"openid profile", false, "{\"sub\":\"@\",\"preferred_username\":\"alice\"}"},
      {"openid email", false, "{\"sub\":\"@\",\"email\":\"alice@rp.test\",\"email_verified\":false}"},
      {"openid,profile,email", false,
       "{\"sub\":\"@\",\"preferred_username\":\"alice\",\"email\":\"alice@rp.test\",\"email_verified\":false}"},
      {"openid profile email", true, "{\"sub\":\"@\",\"preferred_username\":\"bob\"}"},  // no email stored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    std::string sub = c.bob ? bob_id : user_id;
    std::string body = c.body;
    body.replace(body.find('@'), 1, sub);
    // Exact equality with ok_answer pins both the claim order and the absence of spaces.
    EXPECT_EQ(get(access_for(client_id, c.scope, sub)), ok_answer(body));
  }
}

TEST_F(UserinfoTest, TokenInTheHeaderOrTheFormBody) {
  std::string token = access_for(client_id, "openid");
  std::string expected = ok_answer("{\"sub\":\"" + user_id + "\"}");
  // A lowercase scheme followed by two spaces is still accepted.
  EXPECT_EQ(run("userinfo", {"HTTP_AUTHORIZATION=bearer  " + token}).out, expected);
  EXPECT_EQ(post("userinfo", "access_token=" + token), expected);
  // A POST that carries the token only in the header, with no body, is answered the same as a GET.
  EXPECT_EQ(run("userinfo", {"HTTP_AUTHORIZATION=Bearer " + token, "REQUEST_METHOD=POST"}).out, expected);
}

TEST_F(UserinfoTest, Refusals) {
  std::string good = access_for(client_id, "openid");
  // The second token is made like the first, then revoked by adding its jti with its own exp, sub
  // and client. Because of this, only the revocation list tells the two apart.
  std::string revoked = access_for(client_id, "openid");
  id_jwt_claims c;
  ASSERT_EQ(id_jwt_verify(revoked.c_str(), &c), 0);
  ASSERT_EQ(id_revoke_add_jti(c.jti, c.exp, c.sub, client_id.c_str()), 0);
  // Bob's token is issued before he is deleted. It stays validly signed, so the refusal can only
  // come from the missing user.
  std::string of_bob = access_for(client_id, "openid", bob_id);
  ASSERT_EQ(id_user_delete(bob_id.c_str()), 0);
  std::string id_token = id_token_for(client_id);
  std::string tampered = good;
  // Flips the low bit of the fifth character after the first dot, leaving the signed text no
  // longer matching its signature.
  tampered[tampered.find('.') + 5] ^= 1;
  // An exp of 2 is long past, so the answer is "has expired" rather than "not valid".
  std::string expired = signed_claims(R"({"sub":")" + user_id +
                                      R"(","scope":"openid","jti":"j1","token_use":"access","iat":1,"exp":2})");
  // The exp lies far in the future, so only the missing jti can cause the refusal.
  std::string no_jti =
      signed_claims(R"({"sub":")" + user_id + R"(","scope":"openid","token_use":"access","exp":4000000000})");
  // Tampered, ID and jti-less tokens share this one message.
  const std::string not_valid = "the access token is not valid";
  // env lists the request variables for one run and body is its posted input. The cases show that
  // a token in the query string counts as no token, that sending a token both ways gives 400, and
  // that a PUT gets 405 with an Allow header.
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string body;
    std::string answer;
  } cases[] = {
      {"no token", {}, "", error_answer(401, "invalid_token", "no access token was sent", "WWW-Authenticate: Bearer")},
      {"Basic credentials", {basic_header(client_id, client_secret)}, "",
       error_answer(401, "invalid_token", "no access token was sent", "WWW-Authenticate: Bearer")},
      {"token in the query", {"QUERY_STRING=access_token=" + good}, "",
       error_answer(401, "invalid_token", "no access token was sent", "WWW-Authenticate: Bearer")},
      {"not a b64token", {"HTTP_AUTHORIZATION=Bearer a b"}, "",
       error_answer(401, "invalid_token", "the access token is malformed", kInvalidToken)},
      {"empty bearer", {"HTTP_AUTHORIZATION=Bearer  "}, "",
       error_answer(401, "invalid_token", "the access token is malformed", kInvalidToken)},
      {"header and body", {"HTTP_AUTHORIZATION=Bearer " + good, "REQUEST_METHOD=POST",
                           "CONTENT_TYPE=application/x-www-form-urlencoded"}, "access_token=" + good,
       error_answer(400, "invalid_request", "the access token must be sent in one way only",
                    "WWW-Authenticate: Bearer error=\"invalid_request\"")},
      {"body token repeated", {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded"},
       "access_token=" + good + "&access_token=" + good,
       error_answer(400, "invalid_request", "parameter access_token is repeated",
                    "WWW-Authenticate: Bearer error=\"invalid_request\"")},
      {"PUT", {"REQUEST_METHOD=PUT", "HTTP_AUTHORIZATION=Bearer " + good}, "",
       error_answer(405, "invalid_request", "the request must be a GET or a POST", "Allow: GET, POST")},
      {"tampered", {"HTTP_AUTHORIZATION=Bearer " + tampered}, "", error_answer(401, "invalid_token", not_valid, kInvalidToken)},
      {"ID token", {"HTTP_AUTHORIZATION=Bearer " + id_token}, "",
       error_answer(401, "invalid_token", not_valid, kInvalidToken)},
      {"no jti", {"HTTP_AUTHORIZATION=Bearer " + no_jti}, "", error_answer(401, "invalid_token", not_valid, kInvalidToken)},
      {"expired", {"HTTP_AUTHORIZATION=Bearer " + expired}, "",
       error_answer(401, "invalid_token", "the access token has expired", kInvalidToken)},
      {"revoked", {"HTTP_AUTHORIZATION=Bearer " + revoked}, "",
       error_answer(401, "invalid_token", "the access token was revoked", kInvalidToken)},
      {"user deleted", {"HTTP_AUTHORIZATION=Bearer " + of_bob}, "",
       error_answer(401, "invalid_token", "the user of the access token no longer exists", kInvalidToken)},
      {"no openid scope", {"HTTP_AUTHORIZATION=Bearer " + access_for(client_id, "profile email")}, "",
       error_answer(403, "insufficient_scope", "the access token was not issued for OpenID Connect",
                    "WWW-Authenticate: Bearer error=\"insufficient_scope\", scope=\"openid\"")},
  };
  for (const Case& c : cases) {
    // Each case runs with only its own variables and body, so one case's token cannot reach
    // another.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run("userinfo", c.env, c.body).out, c.answer);
  }
}

}  // namespace
