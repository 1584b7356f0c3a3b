// The token program, run as the web server runs it: code redemption and refresh
// rotation for each way a client authenticates, and every refusal with the exact
// bytes of its answer and what it leaves in the stores.
#include <functional>
#include <set>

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
    return dir.read_store("tokens.json").find(code) != std::string::npos;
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
    std::string json = jwt_payload(id_token);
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

// The user claims of a claim set or UserInfo answer, in a fixed order, as compact
// JSON: what a scope gave, and nothing it did not.
std::string user_claims(const std::string& json) {
  yyjson_doc* doc = yyjson_read(json.data(), json.size(), 0);
  yyjson_mut_doc* out = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val* obj = yyjson_mut_obj(out);
  yyjson_mut_doc_set_root(out, obj);
  for (const char* name : {"preferred_username", "name", "email", "email_verified"}) {
    if (yyjson_val* v = yyjson_obj_get(yyjson_doc_get_root(doc), name))
      yyjson_mut_obj_add_val(out, obj, name, yyjson_val_mut_copy(out, v));
  }
  char* text = yyjson_mut_write(out, 0, nullptr);
  std::string result = text ? text : "";
  free(text);
  yyjson_mut_doc_free(out);
  yyjson_doc_free(doc);
  return result;
}

// The names of the members of a JSON object text.
std::set<std::string> member_names(const std::string& json) {
  std::set<std::string> names;
  yyjson_doc* doc = yyjson_read(json.data(), json.size(), 0);
  size_t idx, max;
  yyjson_val *key, *val;
  yyjson_obj_foreach(yyjson_doc_get_root(doc), idx, max, key, val) names.insert(yyjson_get_str(key));
  yyjson_doc_free(doc);
  return names;
}

// The modules of the certification plans that check the claims of each scope: the
// ID token and the UserInfo answer carry what the scope grants, and never a claim
// given empty; the discovery document's claims_supported names exactly the claims
// given.
TEST_F(TokenTest, OidccScopeClaimsInTheIdTokenAndUserinfo) {
  char msg[128];
  ASSERT_EQ(id_user_update_profile(user_id.c_str(), "Alice Liddell", 1, msg, sizeof msg), 0) << msg;
  const struct {
    const char* module;
    bool bob;  // a user with neither a display name nor an email
    const char* scope;
    const char* claims;
    const char* acr = nullptr;  // the context the request asked for and got
  } cases[] = {
      {"oidcc-server (openid alone)", false, "openid", "{}"},
      {"a sign-in with the second factor asked for", false, "openid", "{}", "mfa"},
      {"oidcc-scope-profile", false, "openid profile", R"({"preferred_username":"alice","name":"Alice Liddell"})"},
      {"oidcc-scope-profile, no display name", true, "openid profile", R"({"preferred_username":"bob"})"},
      {"oidcc-scope-email", false, "openid email", R"({"email":"alice@rp.test","email_verified":true})"},
      {"oidcc-scope-email, no email", true, "openid email", "{}"},
      {"oidcc-scope-all", false, "openid profile email",
       R"({"preferred_username":"alice","name":"Alice Liddell","email":"alice@rp.test","email_verified":true})"},
  };
  std::set<std::string> given;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    const std::string& user = c.bob ? bob_id : user_id;
    char code[128];
    ASSERT_EQ(id_auth_code_create_amr(user.c_str(), "", client_id.c_str(), kRpUri.c_str(), c.scope, nullptr,
                                      nullptr, "n-1", 1700000000, c.acr ? "pwd otp mfa" : nullptr, c.acr, code,
                                      sizeof code),
              0);
    std::string body = success_body(redeem(code, creds()));
    std::string payload = jwt_payload(json_member(body, "id_token"));
    EXPECT_EQ(user_claims(payload), c.claims) << payload;
    EXPECT_EQ(payload.find("\"\""), std::string::npos) << "an empty claim: " << payload;
    std::string info = body_of(run("userinfo", {"HTTP_AUTHORIZATION=Bearer " + json_member(body, "access_token")}).out);
    EXPECT_EQ(user_claims(info), c.claims) << info;
    given.merge(member_names(payload));
    given.merge(member_names(info));
  }
  given.erase("token_use");  // our own mark of an ID token, no claim about the user
  std::string discovery = body_of(run("discovery", {}).out);
  yyjson_doc* doc = yyjson_read(discovery.data(), discovery.size(), 0);
  std::set<std::string> supported;
  size_t idx, max;
  yyjson_val* name;
  yyjson_arr_foreach(yyjson_obj_get(yyjson_doc_get_root(doc), "claims_supported"), idx, max, name)
      supported.insert(yyjson_get_str(name));
  yyjson_doc_free(doc);
  EXPECT_EQ(supported, given);
}

// The nonce of the request comes back in the ID token byte for byte, up to the
// longest /authorize takes, and a request without one gets none.
TEST_F(TokenTest, NonceComesBackWhole) {
  std::string longest;
  for (int i = 0; longest.size() < 2047; ++i) longest += static_cast<char>(0x20 + i % 95);  // '"' and '\' too
  const struct {
    const char* module;
    std::string nonce;
  } cases[] = {
      {"oidcc-ensure-request-without-nonce-succeeds-for-code-flow", ""},
      {"oidcc-server", "n-0S6_WzA2Mj"},
      {"a nonce of 2047 bytes", longest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    char code[128];
    ASSERT_EQ(id_auth_code_create_v(user_id.c_str(), "alice", client_id.c_str(), kRpUri.c_str(), "openid", nullptr,
                                    nullptr, c.nonce.c_str(), 0, code, sizeof code),
              0);
    std::string body = success_body(redeem(code, creds()));
    std::string payload = jwt_payload(json_member(body, "id_token"));
    EXPECT_EQ(json_member(payload, "nonce"), c.nonce.empty() ? "(none)" : c.nonce);
  }
}

// oidcc-codereuse: a code presented a second time is refused, and what its first
// redemption issued ends: the refresh-token family (the successor of a rotation
// too) and the access token, at UserInfo and introspection alike.
TEST_F(TokenTest, OidccCodereuseRevokesWhatTheFirstRedemptionIssued) {
  std::string code = code_for(client_id);
  std::string body = success_body(redeem(code, creds()));
  std::string access = json_member(body, "access_token");
  std::string rotated = success_body(post("token", "grant_type=refresh_token&refresh_token=" +
                                                       json_member(body, "refresh_token") + "&" + creds()));
  std::string successor = json_member(rotated, "refresh_token");
  ASSERT_TRUE(id_refresh_token_find(successor.c_str(), nullptr));
  std::string bearer = "HTTP_AUTHORIZATION=Bearer " + access;
  ASSERT_EQ(json_member(body_of(run("userinfo", {bearer}).out), "sub"), user_id);

  EXPECT_EQ(redeem(code, creds()), error_answer(400, "invalid_grant", "the code is unknown or was used already"));
  EXPECT_FALSE(id_refresh_token_find(successor.c_str(), nullptr));
  EXPECT_EQ(post("token", "grant_type=refresh_token&refresh_token=" + successor + "&" + creds()),
            error_answer(400, "invalid_grant", "the refresh token is unknown or was revoked"));
  EXPECT_EQ(run("userinfo", {bearer}).out,
            error_answer(401, "invalid_token", "the access token was revoked",
                         "WWW-Authenticate: Bearer error=\"invalid_token\""));
  EXPECT_EQ(post("introspect", "token=" + access + "&" + creds()), ok_answer("{\"active\":false}"));
  // The access token of the family's rotation goes too.
  EXPECT_EQ(post("introspect", "token=" + json_member(rotated, "access_token") + "&" + creds()),
            ok_answer("{\"active\":false}"));
  // A third presentation changes nothing more and is refused the same way.
  EXPECT_EQ(redeem(code, creds()), error_answer(400, "invalid_grant", "the code is unknown or was used already"));
}

// RFC 7636: a verifier of 43 to 128 characters; the longest redeems, one more does not.
TEST_F(TokenTest, VerifierLengthBounds) {
  auto challenge_of = [](const std::string& verifier) {
    unsigned char digest[32];
    zeb_sha256(verifier.data(), verifier.size(), digest);
    char text[64];
    EXPECT_GT(zeb_base64url_encode(digest, sizeof digest, text, sizeof text), 0);
    return std::string(text);
  };
  const struct {
    size_t length;
    bool redeems;
  } cases[] = {{42, false}, {43, true}, {128, true}, {129, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string verifier(c.length, 'v');
    std::string code = code_for(client_id, challenge_of(verifier).c_str(), "S256");
    std::string answer = redeem(code, creds(), {}, "&code_verifier=" + verifier);
    if (c.redeems) {
      EXPECT_EQ(json_member(body_of(answer), "token_type"), "Bearer") << answer;
    } else {
      EXPECT_EQ(answer, error_answer(400, "invalid_request",
                                     "code_verifier must be 43 to 128 characters of A-Z a-z 0-9 - . _ ~"));
    }
  }
}

// A refresh record that names no client, or whose user is gone, is refused at
// /token and leaves no live token of its family behind.
TEST_F(TokenTest, RefreshRecordWithoutClientOrUserIsRefusedAndItsFamilyEnds) {
  auto family_live = [&](const std::string& family) {
    std::string tokens = dir.read_store("tokens.json");
    yyjson_doc* doc = yyjson_read(tokens.data(), tokens.size(), 0);
    bool live = false;
    size_t idx, max;
    yyjson_val* rec;
    yyjson_arr_foreach(yyjson_obj_get(yyjson_doc_get_root(doc), "refresh"), idx, max, rec) {
      live |= yyjson_equals_str(yyjson_obj_get(rec, "family"), family.c_str());
    }
    yyjson_doc_free(doc);
    return live;
  };
  char rt[128];
  ASSERT_EQ(id_refresh_token_create(user_id.c_str(), "alice", nullptr, "openid offline_access", rt, sizeof rt), 0);
  std::string no_client = rt;
  ASSERT_EQ(id_refresh_token_create(bob_id.c_str(), "bob", client_id.c_str(), "openid offline_access", rt, sizeof rt),
            0);
  std::string of_bob = rt;
  // bob leaves the user store, but not by id_user_delete, which would end his tokens.
  std::string users = dir.read_store("users.json");
  yyjson_doc* doc = yyjson_read(users.data(), users.size(), 0);
  yyjson_mut_doc* kept = yyjson_doc_mut_copy(doc, nullptr);
  yyjson_mut_arr_remove(yyjson_mut_doc_get_root(kept), 1);
  char* text = yyjson_mut_write(kept, 0, nullptr);
  ASSERT_NE(text, nullptr);
  dir.write_store("users.json", text);
  std::free(text);
  yyjson_mut_doc_free(kept);
  yyjson_doc_free(doc);
  ASSERT_FALSE(id_user_find_by_id(bob_id.c_str(), nullptr));

  const struct {
    const char* what;
    std::string token, description;
  } cases[] = {
      {"no client", no_client, "the refresh token was issued to another client"},
      {"user gone", of_bob, "the user of the grant no longer exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(family_live(c.token));
    EXPECT_EQ(post("token", "grant_type=refresh_token&refresh_token=" + c.token + "&" + creds()),
              error_answer(400, "invalid_grant", c.description));
    EXPECT_FALSE(family_live(c.token)) << dir.read_store("tokens.json");
  }
}

// Failures of callers that did not authenticate as a client are kept apart in the
// audit log: with the log full of other events, such a failure evicts none of them
// (audit_test holds the many-failures case).
TEST_F(TokenTest, UnauthenticatedFailureEvictsNoOtherEvent) {
  std::string log = "[";
  for (int i = 0; i < 2000; ++i)
    log += std::string(i ? "," : "") + "{\"ts\":1,\"event\":\"" + (i ? "token_issued" : "login") +
           "\",\"user_id\":\"\",\"username\":\"\",\"ip\":\"?\",\"detail\":\"\"}";
  dir.write_store("audit_log.json", log + "]");
  std::string body = "grant_type=authorization_code&code=x&redirect_uri=" + kRpUriEncoded;
  ASSERT_EQ(post("token", body + "&client_id=" + client_id + "&client_secret=wrong"),
            error_answer(401, "invalid_client", "Client authentication failed: unknown client or bad client_secret"));
  // A public client's id is no proof of anything: anyone may send it.
  ASSERT_EQ(post("token", body + "&client_id=" + public_id + "&code_verifier=" + kVerifier).substr(0, 13),
            "Status: 400\r\n");
  EXPECT_EQ(id_audit_count(), 2002);
  char* text = id_audit_list_json(3000);
  std::string events = text;
  free(text);
  EXPECT_NE(events.find("\"event\":\"login\""), std::string::npos);
  // Listed newest first: the refusal, then the other events.
  EXPECT_LT(events.find("\"event\":\"token_refused\""), events.find("\"event\":\"token_issued\""));
}

// The ID token says how the user signed in (amr, RFC 8176) and, when the request
// asked for the second factor and got it, the context (acr); a code from before
// sign-in methods were recorded reads as the password.
TEST_F(TokenTest, IdTokensCarryTheSignInMethods) {
  const struct {
    const char* amr;  // null: a code that records none
    const char* acr;
    std::string claims;
  } cases[] = {
      {nullptr, nullptr, "\"amr\":[\"pwd\"],\"at_hash\""},
      {"pwd", nullptr, "\"amr\":[\"pwd\"],\"at_hash\""},
      {"pwd otp mfa", "mfa", "\"amr\":[\"pwd\",\"otp\",\"mfa\"],\"acr\":\"mfa\",\"at_hash\""},
      {"pwd mfa", nullptr, "\"amr\":[\"pwd\",\"mfa\"],\"at_hash\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amr ? c.amr : "(none)");
    char code[128];
    ASSERT_EQ(id_auth_code_create_amr(user_id.c_str(), "alice", client_id.c_str(), kRpUri.c_str(), "openid",
                                      nullptr, nullptr, nullptr, 1700000000, c.amr, c.acr, code, sizeof code),
              0);
    std::string payload = jwt_payload(json_member(success_body(redeem(code, creds())), "id_token"));
    EXPECT_NE(payload.find("\"auth_time\":1700000000," + c.claims), std::string::npos) << payload;
  }
}

}  // namespace
