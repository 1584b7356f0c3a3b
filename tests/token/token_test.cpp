// The token program, run as the web server runs it: code redemption and refresh
// rotation for each way a client authenticates, and every refusal with the exact
// bytes of its answer and what it leaves in the stores.
#include <functional>

#include "crypto.h"
#include "token_fixture.h"

namespace {

const std::string kBasicChallenge = "WWW-Authenticate: Basic realm=\"clients\"";

class TokenTest : public TokenProgramTest {
 protected:
  std::string redeem(const std::string& code, const std::string& auth_body, std::vector<std::string> env = {},
                     const std::string& extra = "") {
    return post("token",
                "grant_type=authorization_code&code=" + code + "&redirect_uri=" + kRpUriEncoded + "&" + auth_body +
                    extra,
                env);
  }

  bool code_stored(const std::string& code) {
    return TempDataDir::read_file(dir.path("tokens.json")).find(code) != std::string::npos;
  }

  // Checks a successful answer's headers and returns its body.
  std::string success_body(const std::string& answer) {
    EXPECT_EQ(answer.substr(0, kJsonHeaders.size() + kEnd.size()), kJsonHeaders + kEnd) << answer;
    return body_of(answer);
  }
};

TEST_F(TokenTest, CodeRedemptionForEveryClientAuthentication) {
  struct Case {
    const char* what;
    std::string client, auth_body;
    std::vector<std::string> env;
    bool pkce;
  } cases[] = {
      {"client_secret_post", client_id, creds(), {}, false},
      {"client_secret_basic", client_id, "", {basic_header(client_id, client_secret)}, false},
      {"basic with the same client_id in the form", client_id, "client_id=" + client_id,
       {basic_header(client_id, client_secret)}, true},
      {"public client with PKCE", public_id, "client_id=" + public_id + "&code_verifier=" + kVerifier, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string code = code_for(c.client, c.pkce ? kChallenge.c_str() : nullptr, c.pkce ? "S256" : nullptr);
    std::string extra = c.pkce && c.client != public_id ? "&code_verifier=" + kVerifier : "";
    std::string body = success_body(redeem(code, c.auth_body, c.env, extra));
    EXPECT_FALSE(code_stored(code));

    std::string access = json_member(body, "access_token");
    std::string id_token = json_member(body, "id_token");
    std::string refresh = json_member(body, "refresh_token");
    std::string expected = "{\"access_token\":\"" + access +
                           "\",\"token_type\":\"Bearer\",\"expires_in\":900,\"scope\":\"openid profile email "
                           "offline_access\",\"id_token\":\"" +
                           id_token + "\",\"refresh_token\":\"" + refresh + "\"}\n";
    EXPECT_EQ(body, expected);

    id_jwt_claims at;
    ASSERT_EQ(id_jwt_verify(access.c_str(), &at), 0);
    EXPECT_STREQ(at.iss, kIssuer.c_str());
    EXPECT_STREQ(at.sub, user_id.c_str());
    EXPECT_STREQ(at.username, "alice");
    EXPECT_STREQ(at.email, "alice@rp.test");
    EXPECT_STREQ(at.aud, c.client.c_str());
    EXPECT_STREQ(at.scope, "openid profile email offline_access");
    EXPECT_STREQ(at.token_use, "access");
    EXPECT_EQ(at.exp - at.iat, 900);

    id_jwt_claims it;
    ASSERT_EQ(id_jwt_verify(id_token.c_str(), &it), 0);
    EXPECT_STREQ(it.token_use, "id");
    EXPECT_STREQ(it.aud, c.client.c_str());
    EXPECT_STREQ(it.sub, user_id.c_str());
    EXPECT_EQ(it.exp - it.iat, 86400);
    // The nonce, auth_time and at_hash are in the payload; id_jwt_claims has no
    // place for them.
    std::string payload = id_token.substr(id_token.find('.') + 1);
    payload = payload.substr(0, payload.find('.'));
    std::string json(payload.size(), '\0');
    size_t n = 0;
    ASSERT_EQ(zeb_base64url_decode(payload.data(), payload.size(), reinterpret_cast<unsigned char*>(json.data()),
                                   json.size(), &n),
              0);
    json.resize(n);
    EXPECT_NE(json.find("\"nonce\":\"n-0S6\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"auth_time\":1700000000"), std::string::npos) << json;
    EXPECT_NE(json.find("\"at_hash\":\""), std::string::npos) << json;

    id_refresh_record rec;
    ASSERT_TRUE(id_refresh_token_find(refresh.c_str(), &rec));
    EXPECT_STREQ(rec.client_id, c.client.c_str());
    EXPECT_STREQ(rec.user_id, user_id.c_str());
    EXPECT_NE(last_event().find("\"event\":\"token_issued\",\"user_id\":\"" + user_id +
                                "\",\"username\":\"alice\",\"ip\":\"192.0.2.9\",\"detail\":\"" + c.client +
                                " authorization_code\""),
              std::string::npos)
        << last_event();
  }
}

// The claims follow the granted scope, and a refresh token comes only with
// offline_access.
TEST_F(TokenTest, ScopeDecidesClaimsAndRefreshToken) {
  std::string body = success_body(redeem(code_for(client_id, nullptr, nullptr, "openid"), creds()));
  EXPECT_EQ(json_member(body, "refresh_token"), "(none)");
  EXPECT_EQ(json_member(body, "scope"), "openid");
  id_jwt_claims at, it;
  ASSERT_EQ(id_jwt_verify(json_member(body, "access_token").c_str(), &at), 0);
  ASSERT_EQ(id_jwt_verify(json_member(body, "id_token").c_str(), &it), 0);
  EXPECT_STREQ(at.email, "");
  EXPECT_STREQ(it.email, "");
  EXPECT_STREQ(it.username, "");
}

TEST_F(TokenTest, RefreshRotationAnswersANewAccessTokenAndTheSuccessor) {
  std::string rt = refresh_for(client_id);
  std::string body = success_body(post("token", "grant_type=refresh_token&refresh_token=" + rt,
                                       {basic_header(client_id, client_secret)}));
  std::string access = json_member(body, "access_token"), next = json_member(body, "refresh_token");
  EXPECT_EQ(body, "{\"access_token\":\"" + access +
                      "\",\"token_type\":\"Bearer\",\"expires_in\":900,\"scope\":\"openid profile "
                      "offline_access\",\"refresh_token\":\"" +
                      next + "\"}\n");
  EXPECT_FALSE(id_refresh_token_find(rt.c_str(), nullptr));
  id_refresh_record rec;
  ASSERT_TRUE(id_refresh_token_find(next.c_str(), &rec));
  EXPECT_STREQ(rec.family, rt.c_str());
  id_jwt_claims at;
  ASSERT_EQ(id_jwt_verify(access.c_str(), &at), 0);
  EXPECT_STREQ(at.sub, user_id.c_str());
  EXPECT_STREQ(at.email, "");  // not granted
}

// Every refusal: its exact answer, whether the grant is used up by it, and one
// audit event.
TEST_F(TokenTest, RefusalsAnswerExactlyAndUseUpTheGrant) {
  const std::string ok_basic = basic_header(client_id, client_secret);
  const std::string wrong_basic = basic_header(client_id, "sec_wrong");
  const std::string form = "application/x-www-form-urlencoded";
  const std::string missing = "Missing client identification";
  const std::string failed = "Client authentication failed: unknown client or bad client_secret";
  const std::string unknown_code = "the code is unknown or was used already";
  struct Request {
    std::string body;
    std::vector<std::string> env;  // a method and content type of its own replace the form POST
    std::string grant;             // the code or refresh token that must be used up after ("": none)
  };
  struct Case {
    const char* what;
    std::function<Request()> make;
    std::string answer;
  };
  auto code_request = [&](const std::string& code, const std::string& more, std::vector<std::string> env = {}) {
    return Request{"grant_type=authorization_code&code=" + code + "&redirect_uri=" + kRpUriEncoded + more, env, ""};
  };
  const Case cases[] = {
      {"GET", [&] { return Request{"", {"REQUEST_METHOD=GET"}, ""}; },
       error_answer(405, "invalid_request", "the request must be a POST", "Allow: POST")},
      {"JSON body",
       [&] { return Request{"{}", {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/json", ok_basic}, ""}; },
       error_answer(400, "invalid_request", "the body must be application/x-www-form-urlencoded")},
      {"form type with a longer name",
       [&] { return Request{"a=b", {"REQUEST_METHOD=POST", "CONTENT_TYPE=" + form + "x", ok_basic}, ""}; },
       error_answer(400, "invalid_request", "the body must be application/x-www-form-urlencoded")},
      {"no client authentication", [&] { return code_request(code_for(client_id), ""); },
       error_answer(401, "invalid_client", missing)},
      {"wrong secret in the form", [&] { return code_request(code_for(client_id), "&client_id=" + client_id + "&client_secret=x"); },
       error_answer(401, "invalid_client", failed)},
      {"wrong Basic secret", [&] { return code_request(code_for(client_id), "", {wrong_basic}); },
       error_answer(401, "invalid_client", failed, kBasicChallenge)},
      {"unreadable Basic header", [&] { return code_request(code_for(client_id), "", {"HTTP_AUTHORIZATION=Basic ####"}); },
       error_answer(401, "invalid_client", missing, kBasicChallenge)},
      {"Basic and client_secret", [&] { return code_request(code_for(client_id), "&client_secret=" + client_secret, {ok_basic}); },
       error_answer(400, "invalid_request", "the client must authenticate in one way only")},
      {"client_id differs from Basic", [&] { return code_request(code_for(client_id), "&client_id=" + other_id, {ok_basic}); },
       error_answer(400, "invalid_request", "client_id differs from the Basic credentials")},
      {"public client with a secret", [&] { return code_request(code_for(public_id), "&client_id=" + public_id + "&client_secret=x"); },
       error_answer(401, "invalid_client", "public client must not authenticate with a secret")},
      {"no grant_type", [&] { return Request{"code=x", {ok_basic}, ""}; },
       error_answer(400, "invalid_request", "parameter grant_type is missing")},
      {"empty grant_type", [&] { return Request{"grant_type=&code=x", {ok_basic}, ""}; },
       error_answer(400, "invalid_request", "parameter grant_type is missing")},
      {"password grant", [&] { return Request{"grant_type=password&username=alice&password=x", {ok_basic}, ""}; },
       error_answer(400, "unsupported_grant_type", "grant_type must be authorization_code or refresh_token")},
      {"grant_type in other case", [&] { return Request{"grant_type=Authorization_Code", {ok_basic}, ""}; },
       error_answer(400, "unsupported_grant_type", "grant_type must be authorization_code or refresh_token")},
      {"no code", [&] { return Request{"grant_type=authorization_code&redirect_uri=" + kRpUriEncoded, {ok_basic}, ""}; },
       error_answer(400, "invalid_request", "parameter code is missing")},
      {"code repeated",
       [&] { std::string c = code_for(client_id); return code_request(c, "&code=" + c, {ok_basic}); },
       error_answer(400, "invalid_request", "parameter code is repeated")},
      {"no redirect_uri",
       [&] { return Request{"grant_type=authorization_code&code=" + code_for(client_id), {ok_basic}, ""}; },
       error_answer(400, "invalid_request", "parameter redirect_uri is missing")},
      {"NUL in the code", [&] { return code_request(code_for(client_id) + "%00", "", {ok_basic}); },
       error_answer(400, "invalid_request", "parameter code is malformed")},
      {"public client without code_verifier",
       [&] { return code_request(code_for(public_id, kChallenge.c_str(), "S256"), "&client_id=" + public_id); },
       error_answer(400, "invalid_request", "parameter code_verifier is missing")},
      {"verifier too short",
       [&] { return code_request(code_for(client_id, kChallenge.c_str(), "S256"), "&code_verifier=" + kVerifier.substr(1), {ok_basic}); },
       error_answer(400, "invalid_request", "code_verifier must be 43 to 128 characters of A-Z a-z 0-9 - . _ ~")},
      {"code used twice",
       [&] {
         std::string c = code_for(client_id);
         EXPECT_EQ(id_auth_code_consume(c.c_str(), client_id.c_str(), kRpUri.c_str(), nullptr, nullptr), 0);
         return code_request(c, "", {ok_basic});
       },
       error_answer(400, "invalid_grant", unknown_code)},
      {"unknown code", [&] { return code_request("code_nothing", "", {ok_basic}); },
       error_answer(400, "invalid_grant", unknown_code)},
      {"code of another client",
       [&] { std::string c = code_for(other_id); return Request{code_request(c, "").body, {ok_basic}, c}; },
       error_answer(400, "invalid_grant", "the code was issued to another client")},
      {"other redirect URI",
       [&] {
         std::string c = code_for(client_id);
         return Request{"grant_type=authorization_code&code=" + c + "&redirect_uri=" + kRpUriEncoded + "%2F", {ok_basic}, c};
       },
       error_answer(400, "invalid_grant", "redirect_uri differs from the one the code was issued for")},
      {"code issued without a redirect URI",
       [&] { std::string c = code_for(client_id, nullptr, nullptr, "openid", nullptr); return Request{code_request(c, "", {ok_basic}).body, {ok_basic}, c}; },
       error_answer(400, "invalid_grant", "redirect_uri differs from the one the code was issued for")},
      {"wrong verifier",
       [&] {
         std::string c = code_for(public_id, kChallenge.c_str(), "S256");
         return Request{code_request(c, "&client_id=" + public_id + "&code_verifier=" + std::string(43, 'v')).body, {}, c};
       },
       error_answer(400, "invalid_grant", "code_verifier does not match the code challenge")},
      {"confidential client without the verifier its code needs",
       [&] { std::string c = code_for(client_id, kChallenge.c_str(), "S256"); return Request{code_request(c, "").body, {ok_basic}, c}; },
       error_answer(400, "invalid_grant", "code_verifier does not match the code challenge")},
      {"verifier for a code without a challenge",
       [&] { std::string c = code_for(client_id); return Request{code_request(c, "&code_verifier=" + kVerifier).body, {ok_basic}, c}; },
       error_answer(400, "invalid_grant", "code_verifier was sent for a code without a code challenge")},
      {"public client with a plain challenge",
       [&] {
         std::string c = code_for(public_id, kVerifier.c_str(), "plain");
         return Request{code_request(c, "&client_id=" + public_id + "&code_verifier=" + kVerifier).body, {}, c};
       },
       error_answer(400, "invalid_grant", "a public client's code needs an S256 code challenge")},
      {"expired code",
       [&] {
         std::string c = code_for(client_id);
         expire(c);
         return Request{code_request(c, "").body, {ok_basic}, c};
       },
       error_answer(400, "invalid_grant", "the code has expired")},
      {"user deleted after the code was issued",
       [&] {
         std::string c = code_for(client_id);
         EXPECT_EQ(id_user_delete(user_id.c_str()), 0);
         return Request{code_request(c, "").body, {ok_basic}, c};
       },
       error_answer(400, "invalid_grant", "the user of the grant no longer exists")},
      {"no refresh_token", [&] { return Request{"grant_type=refresh_token", {ok_basic}, ""}; },
       error_answer(400, "invalid_request", "parameter refresh_token is missing")},
      {"unknown refresh token", [&] { return Request{"grant_type=refresh_token&refresh_token=rt_nothing", {ok_basic}, ""}; },
       error_answer(400, "invalid_grant", "the refresh token is unknown or was revoked")},
      {"refresh token of another client",
       [&] { std::string t = refresh_for(other_id); return Request{"grant_type=refresh_token&refresh_token=" + t, {ok_basic}, t}; },
       error_answer(400, "invalid_grant", "the refresh token was issued to another client")},
      {"expired refresh token",
       [&] { std::string t = refresh_for(client_id); expire(t); return Request{"grant_type=refresh_token&refresh_token=" + t, {ok_basic}, t}; },
       error_answer(400, "invalid_grant", "the refresh token has expired")},
      {"refresh token used twice",
       [&] {
         std::string t = refresh_for(client_id);
         char next[128];
         EXPECT_EQ(id_refresh_token_rotate(t.c_str(), client_id.c_str(), next, sizeof next, nullptr), 0);
         return Request{"grant_type=refresh_token&refresh_token=" + t, {ok_basic}, next};
       },
       error_answer(400, "invalid_grant", "the refresh token was used already; its family is revoked")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request q = c.make();
    bool own_method = false;
    for (const std::string& e : q.env) own_method |= e.rfind("REQUEST_METHOD=", 0) == 0;
    int events = id_audit_count();
    std::string answer = own_method ? run("token", q.env, q.body).out : post("token", q.body, q.env);
    EXPECT_EQ(answer, c.answer);
    if (!q.grant.empty()) {
      EXPECT_FALSE(code_stored(q.grant)) << q.grant << " is still stored";
    }
    ASSERT_EQ(id_audit_count(), events + 1);
    std::string error = json_member(body_of(c.answer), "error");
    EXPECT_NE(last_event().find("\"event\":\"token_refused\""), std::string::npos) << last_event();
    EXPECT_NE(last_event().find(" " + error + ": "), std::string::npos) << last_event();
  }
}

// A refusal before the grant is looked at (the client, the request's form) leaves
// the code to its rightful client.
TEST_F(TokenTest, RefusalsBeforeTheGrantLeaveTheCode) {
  std::string code = code_for(client_id);
  redeem(code, "", {basic_header(client_id, "sec_wrong")});
  redeem(code, "", {basic_header(client_id, client_secret)}, "&code=" + code);
  EXPECT_TRUE(code_stored(code));
  EXPECT_EQ(json_member(body_of(redeem(code, creds())), "token_type"), "Bearer");
}

// Client credentials in Basic are form-encoded before they are joined.
TEST_F(TokenTest, BasicCredentialsAreFormDecoded) {
  std::string encoded_secret;
  for (char ch : client_secret) encoded_secret += ch == '_' ? std::string("%5F") : std::string(1, ch);
  std::string body = body_of(redeem(code_for(client_id), "", {basic_header(client_id, encoded_secret)}));
  EXPECT_EQ(json_member(body, "token_type"), "Bearer") << body;
}

}  // namespace
