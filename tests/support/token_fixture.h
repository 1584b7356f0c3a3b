// A data directory ready for the token-side programs (a user, a confidential and a
// public client, signing keys), ways to run the programs as the web server does,
// and the exact bytes of their answers; shared by the tests of token, userinfo,
// revoke and introspect.
#pragma once
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstring>
#include <string>
#include <vector>

#include "basic_auth.h"
#include "crypto.h"
#include "identity_common.h"
#include "keys_internal.h"
#include "run_program.h"
#include "temp_dir.h"

const std::string kRpUri = "https://rp.test/cb";
const std::string kRpUriEncoded = "https%3A%2F%2Frp.test%2Fcb";
const std::string kIssuer = "http://127.0.0.1:8080";
// A PKCE verifier and its S256 challenge, computed with python3's hashlib.
const std::string kVerifier = "dBjftJeZ4CVP-mJ0m0ZDyHpzp5OeE6SmDPeFbkkEXM8";
const std::string kChallenge = "6kt-gTZ9Q4VBCSdQMvd4bvJpOY9lEZP9S8VKYyl9NOQ";

inline std::string program_path(const std::string& name) { return std::string(ZEB_BINARY_DIR) + "/" + name; }

// The Authorization header of Basic credentials.
inline std::string basic_header(const std::string& id, const std::string& secret) {
  return "HTTP_AUTHORIZATION=Basic " + std_base64(id + ":" + secret);
}

inline const std::string kJsonHeaders =
    "Content-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\nPragma: no-cache\r\n";
inline const std::string kEnd = "X-Content-Type-Options: nosniff\r\n\r\n";

// The exact answer of a refusal; extra is one more header line (empty: none).
inline std::string error_answer(int status, const std::string& error, const std::string& description,
                                const std::string& extra = "") {
  return "Status: " + std::to_string(status) + "\r\n" + kJsonHeaders + (extra.empty() ? "" : extra + "\r\n") +
         kEnd + "{\"error\":\"" + error + "\",\"error_description\":\"" + description + "\"}\n";
}

// The exact answer of a success with body (a JSON object and its line feed).
inline std::string ok_answer(const std::string& body) { return kJsonHeaders + kEnd + body + "\n"; }

// The body of an answer (after the empty line).
inline std::string body_of(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// The string member of a JSON object text ("(none)" when missing or not a string).
inline std::string json_member(const std::string& json, const char* name) {
  yyjson_doc* doc = yyjson_read(json.data(), json.size(), 0);
  yyjson_val* v = yyjson_obj_get(yyjson_doc_get_root(doc), name);
  std::string out = yyjson_is_str(v) ? yyjson_get_str(v) : "(none)";
  yyjson_doc_free(doc);
  return out;
}

// The JSON text of a compact token's claim set ("" when it cannot be decoded).
inline std::string jwt_payload(const std::string& token) {
  size_t dot = token.find('.');
  std::string part = token.substr(dot + 1, token.find('.', dot + 1) - dot - 1);
  std::string json(part.size(), '\0');
  size_t n = 0;
  if (zeb_base64url_decode(part.data(), part.size(), reinterpret_cast<unsigned char*>(json.data()), json.size(),
                           &n) != 0)
    return "";
  json.resize(n);
  return json;
}

class TokenProgramTest : public TempDataDirTest {
 protected:
  void SetUp() override {
    // Key generation is slow: every test starts from the same signing keys, and
    // from a fresh process's key table.
    static std::string keys_json;
    if (!keys_json.empty()) dir.write_store("keys.json", keys_json);
    zeb::keys_forget();
    char id[64], msg[128];
    ASSERT_EQ(id_user_create("alice", "a long password", "alice@rp.test", id, sizeof id), 0);
    user_id = id;
    ASSERT_EQ(id_user_create("bob", "a long password", nullptr, id, sizeof id), 0);
    bob_id = id;
    char cid[64], secret[64];
    ASSERT_EQ(id_client_create("RP", kRpUri.c_str(), "openid profile email offline_access", cid, sizeof cid, secret,
                               sizeof secret, false, msg, sizeof msg),
              0)
        << msg;
    client_id = cid;
    client_secret = secret;
    ASSERT_EQ(id_client_create("Other", kRpUri.c_str(), nullptr, cid, sizeof cid, secret, sizeof secret, false, msg,
                               sizeof msg),
              0)
        << msg;
    other_id = cid;
    other_secret = secret;
    ASSERT_EQ(id_client_create("App", kRpUri.c_str(), nullptr, cid, sizeof cid, nullptr, 0, true, msg, sizeof msg), 0)
        << msg;
    public_id = cid;
    if (keys_json.empty()) {
      char tok[4096];
      ASSERT_EQ(id_jwt_sign_rs256("{}", tok, sizeof tok), 0);
      keys_json = dir.read_store("keys.json");
    }
  }

  // Runs the named program with env (plus the data directory, an address and GET
  // unless a method is given) and body on stdin.
  ProgramResult run(const std::string& program, std::vector<std::string> env, const std::string& body = "") {
    dir.add_store_env(env);
    env.push_back("REMOTE_ADDR=192.0.2.9");
    bool has_method = false;
    for (auto& e : env) has_method |= e.rfind("REQUEST_METHOD=", 0) == 0;
    if (!has_method) env.push_back("REQUEST_METHOD=GET");
    if (!body.empty()) env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
    ProgramResult r = run_program(program_path(program), env, body, dir.root());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  }

  // A form-encoded POST of body to the program, with more environment.
  std::string post(const std::string& program, const std::string& body, std::vector<std::string> env = {}) {
    env.push_back("REQUEST_METHOD=POST");
    env.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
    return run(program, env, body).out;
  }

  // The form credentials of the confidential client.
  std::string creds() const { return "client_id=" + client_id + "&client_secret=" + client_secret; }

  std::string code_for(const std::string& client, const char* challenge = nullptr, const char* method = nullptr,
                       const char* scope = "openid profile email offline_access",
                       const char* redirect_uri = kRpUri.c_str()) {
    char code[128];
    EXPECT_EQ(id_auth_code_create_v(user_id.c_str(), "alice", client.c_str(), redirect_uri, scope, challenge, method,
                                    "n-0S6", 1700000000, code, sizeof code),
              0);
    return code;
  }

  std::string refresh_for(const std::string& client, const char* scope = "openid profile offline_access") {
    char rt[128];
    EXPECT_EQ(id_refresh_token_create(user_id.c_str(), "alice", client.c_str(), scope, rt, sizeof rt), 0);
    return rt;
  }

  std::string access_for(const std::string& client, const char* scope = "openid profile email",
                         const std::string& sub = "") {
    char tok[4096];
    EXPECT_EQ(id_jwt_mint_access_token(kIssuer.c_str(), (sub.empty() ? user_id : sub).c_str(), "alice",
                                       "alice@rp.test", client.c_str(), scope, 600, tok, sizeof tok),
              0);
    return tok;
  }

  std::string id_token_for(const std::string& client) {
    char tok[4096];
    EXPECT_EQ(id_jwt_mint_id_token_v2(kIssuer.c_str(), user_id.c_str(), "alice", nullptr, client.c_str(), nullptr,
                                      nullptr, 0, 600, tok, sizeof tok),
              0);
    return tok;
  }

  // Makes the code or refresh token named by key expire at `at` (long ago unless
  // given), by editing the token store.
  void expire(const std::string& key, int64_t at_time = 1) {
    std::string tokens = dir.read_store("tokens.json");
    size_t at = tokens.find("\"expires_at\"", tokens.find(key));
    tokens.replace(at, tokens.find_first_of(",}\n", at) - at, "\"expires_at\": " + std::to_string(at_time));
    dir.write_store("tokens.json", tokens);
  }

  // The newest audit event as JSON text.
  std::string last_event() {
    char* events = id_audit_list_json(1);
    std::string ev = events ? events : "";
    free(events);
    return ev;
  }

  std::string user_id, bob_id, client_id, client_secret, other_id, other_secret, public_id;
};
