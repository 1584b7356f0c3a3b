// The revocation program, run as the web server runs it: what each kind of token
// takes with it, that a client reaches only its own tokens, and the refusals.
#include "token_fixture.h"

namespace {

// The answer each revoke is compared with, whether or not something was revoked.
const std::string kRevoked = ok_answer("{}");

class RevokeTest : public TokenProgramTest {
 protected:
  std::string revoke(const std::string& token, const std::string& id, const std::string& secret) {
    // The hint is always refresh_token, even for access tokens, so these tests also show that the
    // hint does not decide how the token is looked up.
    return post("revoke", "token=" + token + "&token_type_hint=refresh_token", {basic_header(id, secret)});
  }
  // A nonzero find counts as live.
  bool live(const std::string& rt) { return id_refresh_token_find(rt.c_str(), nullptr); }
  // Returns the userinfo program's whole output for a bearer token.
  std::string userinfo(const std::string& at) { return run("userinfo", {"HTTP_AUTHORIZATION=Bearer " + at}).out; }
};

// A refresh token takes its whole family: the tokens rotated from the same grant,
// whichever of them is presented (a retired one too).
TEST_F(RevokeTest, RefreshTokenTakesItsFamily) {
  // Runs once presenting the rotated token and once presenting the retired first one; both must
  // take the family.
  for (bool retired : {false, true}) {
    SCOPED_TRACE(retired ? "retired token" : "live token");
    // unrelated comes from its own grant, so it must outlive the revocation.
    std::string first = refresh_for(client_id), unrelated = refresh_for(client_id);
    char next[128];
    ASSERT_EQ(id_refresh_token_rotate(first.c_str(), client_id.c_str(), next, sizeof next, nullptr), 0);
    int events = id_audit_count();
    EXPECT_EQ(revoke(retired ? first : next, client_id, client_secret), kRevoked);
    EXPECT_FALSE(live(next));
    EXPECT_TRUE(live(unrelated));
    // Exactly one audit event per revocation.
    EXPECT_EQ(id_audit_count(), events + 1);
    EXPECT_NE(last_event().find("\"event\":\"token_revoked\""), std::string::npos) << last_event();
  }
}

TEST_F(RevokeTest, AccessTokenJoinsTheRevocationList) {
  std::string at = access_for(client_id, "openid");
  EXPECT_EQ(revoke(at, client_id, client_secret), kRevoked);
  id_jwt_claims c;
  ASSERT_EQ(id_jwt_verify(at.c_str(), &c), 0);
  // The access token stays validly signed, so revocation rests on its jti being listed.
  EXPECT_TRUE(id_revoke_is_jti(c.jti));
  EXPECT_EQ(body_of(userinfo(at)), "{\"error\":\"invalid_token\",\"error_description\":\"the access token was revoked\"}\n");
}

// Another client's tokens, unknown tokens and tokens that are not live are
// answered like revoked ones, and nothing changes.
TEST_F(RevokeTest, WhatIsNotTheClientsChangesNothing) {
  std::string rt = refresh_for(client_id), at = access_for(client_id, "openid");
  std::string id_token = id_token_for(client_id);
  // A snapshot of the store to compare after the attempts.
  std::string before = dir.read_store("tokens.json");
  int events = id_audit_count();
  // Five tokens, none of them the other client's: a refresh token, an access token, an unknown
  // refresh token, something token-shaped and an ID token.
  for (const std::string& token : {rt, at, std::string("rt_unknown"), std::string("a.b.c"), id_token}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(revoke(token, other_id, other_secret), kRevoked);
  }
  // Even the owner revoking an ID token changes nothing.
  EXPECT_EQ(revoke(id_token, client_id, client_secret), kRevoked);
  EXPECT_EQ(dir.read_store("tokens.json"), before);
  // No revocation list file appears, so no access token was listed.
  EXPECT_FALSE(TempDataDir::exists(dir.path("revoked.json")));
  EXPECT_EQ(id_audit_count(), events);
  // The access token still answers userinfo.
  EXPECT_EQ(body_of(userinfo(at)), "{\"sub\":\"" + user_id + "\"}\n");
}

TEST_F(RevokeTest, Refusals) {
  std::string rt = refresh_for(client_id);
  const struct {
    const char* what;
    std::vector<std::string> env;
    std::string body, answer;
  } cases[] = {
      {"GET", {"REQUEST_METHOD=GET"}, "", error_answer(405, "invalid_request", "the request must be a POST", "Allow: POST")},
      {"no client", {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded"}, "token=" + rt,
       error_answer(401, "invalid_client", "Missing client identification")},
      {"wrong secret", {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
                        basic_header(client_id, "x")}, "token=" + rt,
       error_answer(401, "invalid_client", "Client authentication failed: unknown client or bad client_secret",
                    "WWW-Authenticate: Basic realm=\"clients\"")},
      {"no token", {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
                    basic_header(client_id, client_secret)}, "token_type_hint=access_token",
       error_answer(400, "invalid_request", "parameter token is missing")},
      {"hint repeated", {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
                         basic_header(client_id, client_secret)}, "token=" + rt + "&token_type_hint=a&token_type_hint=b",
       error_answer(400, "invalid_request", "parameter token_type_hint is repeated")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run("revoke", c.env, c.body).out, c.answer);
  }
  // No refusal took the refresh token.
  EXPECT_TRUE(live(rt));
}

}  // namespace
