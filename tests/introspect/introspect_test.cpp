// The introspection program, run as the web server runs it: the claims of an
// active token of each kind, and {"active":false} for everything else.
#include "platform.h"
#include "token_fixture.h"

namespace {

// The complete response for any inactive token, whatever the reason, wrapped as a successful
// answer.
const std::string kInactive = ok_answer("{\"active\":false}");

class IntrospectTest : public TokenProgramTest {
 protected:
  // Authenticates the client with an HTTP Basic header; the refresh test sends the credentials as
  // form fields instead.
  std::string introspect(const std::string& token, const std::string& id, const std::string& secret) {
    return post("introspect", "token=" + token, {basic_header(id, secret)});
  }
};

TEST_F(IntrospectTest, ActiveAccessToken) {
  std::string at = access_for(client_id, "openid profile");
  id_jwt_claims c;
  ASSERT_EQ(id_jwt_verify(at.c_str(), &c), 0);
  // Members in order: active, scope, client_id, username, token_type, exp, iat, sub, aud, iss and
  // jti. exp, iat and jti are taken from the verified token itself.
  EXPECT_EQ(introspect(at, client_id, client_secret),
            ok_answer("{\"active\":true,\"scope\":\"openid profile\",\"client_id\":\"" + client_id +
                      "\",\"username\":\"alice\",\"token_type\":\"Bearer\",\"exp\":" + std::to_string(c.exp) +
                      ",\"iat\":" + std::to_string(c.iat) + ",\"sub\":\"" + user_id + "\",\"aud\":\"" + client_id +
                      "\",\"iss\":\"" + kIssuer + "\",\"jti\":\"" + c.jti + "\"}"));
}

TEST_F(IntrospectTest, ActiveRefreshToken) {
  std::string rt = refresh_for(client_id);
  id_refresh_record rec;
  ASSERT_TRUE(id_refresh_token_find(rt.c_str(), &rec));
  // A refresh token's answer has no token_type, iat, aud, iss or jti, and its exp comes from the
  // stored record's expires_at.
  EXPECT_EQ(post("introspect", "token=" + rt + "&client_id=" + client_id + "&client_secret=" + client_secret),
            ok_answer("{\"active\":true,\"scope\":\"openid profile offline_access\",\"client_id\":\"" + client_id +
                      "\",\"username\":\"alice\",\"exp\":" + std::to_string(rec.expires_at) + ",\"sub\":\"" +
                      user_id + "\"}"));
}

TEST_F(IntrospectTest, InactiveTokens) {
  std::string revoked_at = access_for(client_id);
  id_jwt_claims c;
  ASSERT_EQ(id_jwt_verify(revoked_at.c_str(), &c), 0);
  // Revoking by jti makes a token inactive even though its signature still verifies.
  ASSERT_EQ(id_revoke_add_jti(c.jti, c.exp, c.sub, client_id.c_str()), 0);
  std::string rotated = refresh_for(client_id);
  // Rotation invalidates the presented token, so this one is no longer active.
  ASSERT_EQ(id_refresh_token_rotate(rotated.c_str(), client_id.c_str(), nullptr, 0, nullptr), 0);
  std::string expired = refresh_for(client_id);
  std::string of_bob = access_for(client_id, "openid", bob_id);
  // bob's access token was issued before his deletion, and it must be inactive afterwards.
  ASSERT_EQ(id_user_delete(bob_id.c_str()), 0);
  std::string id_token = id_token_for(client_id);
  const struct {
    const char* what;
    std::string token;
  } cases[] = {
      {"revoked access token", revoked_at},
      {"another client's access token", access_for(other_id)},
      {"another client's refresh token", refresh_for(other_id)},
      {"rotated refresh token", rotated},
      {"expired refresh token", expired},
      {"access token of a deleted user", of_bob},
      {"ID token", id_token},
      {"unknown", "rt_unknown"},
      {"garbage", "a.b.c"},
  };
  // After the last save of tokens.json: every save leaves out what has lapsed.
  expire(expired);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(introspect(c.token, client_id, client_secret), kInactive);
  }
  // A bad client secret fails authentication with 401 and a Basic challenge before any token is
  // examined, so the answer is not {"active":false}.
  EXPECT_EQ(introspect(revoked_at, client_id, "wrong"),
            error_answer(401, "invalid_client", "Client authentication failed: unknown client or bad client_secret",
                         "WWW-Authenticate: Basic realm=\"clients\""));
}

// A refresh token is good until its expiry: one second past it, inactive.
TEST_F(IntrospectTest, RefreshTokenExpiredOneSecondAgoIsInactive) {
  const struct {
    int64_t expires_in;
    bool active;
  } cases[] = {{-1, false}, {60, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    std::string rt = refresh_for(client_id);
    expire(rt, zeb_time_now() + c.expires_in);
    std::string answer = introspect(rt, client_id, client_secret);
    EXPECT_EQ(answer == kInactive, !c.active) << answer;
  }
}

}  // namespace
