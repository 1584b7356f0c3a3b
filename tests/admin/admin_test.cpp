// identity-admin run as a program: an explicit environment and working directory,
// arguments, a password on stdin, and its stdout, stderr and exit code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "identity_common.h"
#include "keys_internal.h"
#include "run_program.h"
#include "temp_dir.h"
#include "test_store.h"

namespace {

const std::string kIss = "https://issuer.example.test";
const std::string kUri = "https://app.example.test/cb";
// The verifier and S256 challenge of RFC 7636 appendix B.
const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

using Words = std::vector<std::string>;

class AdminTest : public TempDataDirTest {
 protected:
  // Tokens made here must be signed with this test's keys, not an earlier test's.
  AdminTest() { zeb::keys_forget(); }

  // "{name}" in an argument stands for a value an earlier answer gave.
  std::map<std::string, std::string> vars;

  std::string subst(std::string s) const {
    for (const auto& [name, value] : vars) {
      const std::string key = "{" + name + "}";
      for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    }
    return s;
  }

  // Both the arguments and stdin may use "{name}".
  ProgramResult run(Words args, const std::string& in = "", bool with_data_env = true) const {
    for (std::string& a : args) a = subst(a);
    Words env = {"IDENTITY_BASE_URL=" + kIss};
    if (with_data_env) dir.add_store_env(env);
    return run_program(ZEB_PROGRAM, env, subst(in), dir.root(), args);
  }

  // Runs a command that must succeed and returns the value of member `name`.
  std::string value_of(const Words& args, const char* name, const std::string& in = "") {
    ProgramResult r = run(args, in);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_json(r.out, {std::string(name) + "->" + name});
    return vars[name];
  }

  static std::string render(yyjson_val* v) {
    if (yyjson_is_str(v)) return yyjson_get_str(v);
    char* text = yyjson_val_write(v, 0, nullptr);
    std::string s = text ? text : "";
    free(text);
    return s;
  }

  // Checks one JSON document against expectations: "name" is present, "!name"
  // absent, "name=value" has that value, "name->var" is kept as {var}, "#N" the
  // root is an array of N elements, "[]" the root is an array.
  void expect_json(const std::string& out, const Words& expect) {
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one document, newline-terminated: " << out;
    yyjson_doc* doc = yyjson_read(out.data(), out.size(), 0);
    ASSERT_NE(doc, nullptr) << out;
    yyjson_val* root = yyjson_doc_get_root(doc);
    for (const std::string& raw : expect) {
      std::string e = subst(raw);
      SCOPED_TRACE(e);
      if (e == "[]") {
        EXPECT_TRUE(yyjson_is_arr(root)) << out;
      } else if (e[0] == '#') {
        EXPECT_TRUE(yyjson_is_arr(root)) << out;
        EXPECT_EQ(yyjson_arr_size(root), std::stoul(e.substr(1))) << out;
      } else if (e[0] == '!') {
        EXPECT_EQ(yyjson_obj_get(root, e.c_str() + 1), nullptr) << out;
      } else if (size_t arrow = e.find("->"); arrow != std::string::npos) {
        yyjson_val* v = yyjson_obj_get(root, e.substr(0, arrow).c_str());
        EXPECT_NE(v, nullptr) << out;
        vars[e.substr(arrow + 2)] = v ? render(v) : "";
      } else if (size_t eq = e.find('='); eq != std::string::npos) {
        yyjson_val* v = yyjson_obj_get(root, e.substr(0, eq).c_str());
        EXPECT_TRUE(v && render(v) == e.substr(eq + 1)) << out;
      } else {
        EXPECT_NE(yyjson_obj_get(root, e.c_str()), nullptr) << out;
      }
    }
    yyjson_doc_free(doc);
  }

  // "area verb" of every subcommand, as the top-level help lists them.
  std::vector<Words> all_commands() const {
    std::vector<Words> out;
    for (const std::string& line : lines(run({"--help"}).out)) {
      if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] == ' ') continue;
      size_t a = line.find(' ', 2), b = line.find(' ', a + 1);
      out.push_back(
          {line.substr(2, a - 2), line.substr(a + 1, b == std::string::npos ? b : b - a - 1)});
    }
    return out;
  }
};

struct Step {
  Words args;
  std::string in;
  Words expect;
};

// Every subcommand's main path, in an order where each step may use what an
// earlier one made.
const Step kSteps[] = {
    {{"users", "create", "--username", "alice", "--email", "alice@example.test", "--name", "Alice Liddell"},
     "alice-password\n",
     {"id->alice"}},
    {{"users", "create", "--username", "bob", "--role", "admin"}, "bob-password", {"id->bob"}},
    {{"users", "show", "--id", "{alice}"},
     "",
     {"id={alice}", "username=alice", "email=alice@example.test", "role=owner", "created",
      "name=Alice Liddell", "!email_verified", "!pass_hash"}},
    {{"users", "show", "--username", "bob"}, "", {"id={bob}", "role=admin", "!name", "!pass_hash"}},
    {{"users", "update", "--username", "alice", "--name", "Alice L.", "--email-verified", "true"}, "", {"ok=true"}},
    {{"users", "show", "--username", "alice"}, "", {"name=Alice L.", "email_verified=true", "email=alice@example.test"}},
    {{"users", "update", "--username", "alice", "--name", "", "--email-verified", "false"}, "", {"ok=true"}},
    {{"users", "show", "--username", "alice"}, "", {"!name", "!email_verified", "email=alice@example.test"}},
    {{"users", "list"}, "", {"#2"}},
    {{"users", "passwd", "--id", "{bob}"}, "bob-new-password\n", {"ok=true"}},
    {{"clients", "create", "--name", "App", "--redirect-uri", kUri, "--scopes", "openid email"},
     "",
     {"client_id->client", "client_secret"}},
    {{"clients", "create", "--name", "Spa", "--redirect-uri", "https://spa.example.test/",
      "--public", "--require-mfa"},
     "",
     {"client_id->spa", "client_secret="}},
    {{"clients", "show", "--id", "{client}"},
     "",
     {"client_id={client}", "name=App", "scopes=openid email", "public=false", "require_mfa=false",
      "redirect_uris=[\"" + kUri + "\"]", "!secret"}},
    {{"clients", "show", "--id", "{spa}"}, "", {"public=true", "require_mfa=true"}},
    {{"clients", "update", "--id", "{spa}", "--require-mfa", "no"}, "", {"ok=true"}},
    {{"clients", "show", "--id", "{spa}"}, "", {"require_mfa=false"}},
    {{"clients", "update", "--id", "{client}", "--require-mfa", "yes"}, "", {"ok=true"}},
    {{"clients", "show", "--id", "{client}"}, "", {"require_mfa=true"}},
    {{"clients", "list"}, "", {"#2"}},
    {{"clients", "add-redirect-uri", "--id", "{client}", "--redirect-uri", "https://app.example.test/out"},
     "",
     {"ok=true"}},
    {{"clients", "remove-redirect-uri", "--id", "{client}", "--redirect-uri", "https://app.example.test/out"},
     "",
     {"ok=true"}},
    {{"sessions", "create", "--user-id", "{alice}", "--username", "alice"},
     "",
     {"session_id->sid"}},
    {{"sessions", "create", "--user-id", "{bob}"}, "", {"session_id->sid2"}},
    {{"sessions", "list"}, "", {"#2"}},
    {{"sessions", "list", "--user-id", "{alice}"}, "", {"#1"}},
    {{"sessions", "delete"}, "{sid}\n", {"ok=true"}},
    {{"sessions", "delete-user", "--user-id", "{bob}"}, "", {"ok=true"}},
    {{"sessions", "list"}, "", {"#0"}},
    {{"refresh", "issue", "--user-id", "{alice}", "--client-id", "{client}", "--scope", "openid"},
     "",
     {"refresh_token->rt1"}},
    {{"refresh", "rotate", "--client-id", "{client}"}, "{rt1}\n", {"refresh_token->rt2"}},
    {{"refresh", "list", "--user-id", "{alice}"}, "", {"sessions", "refresh", "rotated"}},
    {{"refresh", "revoke-family"}, "{rt1}\n", {"revoked=1"}},
    {{"refresh", "issue", "--user-id", "{bob}", "--client-id", "{client}"},
     "",
     {"refresh_token->rt3"}},
    {{"refresh", "revoke"}, "{rt3}", {"ok=true"}},
    {{"codes",   "issue",     "--client-id", "{client}",    "--redirect-uri",
      kUri,      "--user-id", "{alice}",     "--username",  "alice",
      "--scope", "openid",    "--challenge", kChallenge,    "--method",
      "S256",    "--nonce",   "n-1",         "--auth-time", "1700000000"},
     "",
     {"code->code"}},
    {{"codes", "redeem", "--client-id", "{client}", "--redirect-uri", kUri, "--verifier"},
     "{code}\n" + kVerifier + "\n",
     {"user_id={alice}", "username=alice", "scope=openid", "code_challenge_method=S256",
      "nonce=n-1", "auth_time=1700000000"}},
    {{"consent", "set", "--user-id", "{alice}", "--client-id", "{client}", "--scopes",
      "openid profile"},
     "",
     {"ok=true"}},
    {{"consent", "covers", "--user-id", "{alice}", "--client-id", "{client}", "--scopes", "openid"},
     "",
     {"covers=true"}},
    {{"consent", "covers", "--user-id", "{alice}", "--client-id", "{client}", "--scopes", "email"},
     "",
     {"covers=false"}},
    {{"consent", "list"}, "", {"#1"}},
    {{"consent", "revoke", "--user-id", "{alice}", "--client-id", "{client}"}, "", {"ok=true"}},
    {{"consent", "covers", "--user-id", "{alice}", "--client-id", "{client}"},
     "",
     {"covers=false"}},
    {{"revoked", "add", "--jti", "jti-1", "--exp", "4102444800", "--sub", "{alice}"},
     "",
     {"ok=true"}},
    {{"revoked", "check", "--jti", "jti-1"}, "", {"revoked=true"}},
    {{"revoked", "check", "--jti", "jti-2"}, "", {"revoked=false"}},
    {{"keys", "list"}, "", {"#1"}},
    {{"keys", "rotate"}, "", {"ok=true", "kid"}},
    {{"keys", "prune"}, "", {"removed=0"}},  // the retired key is younger than the default age
    {{"keys", "list"}, "", {"#2"}},
    {{"keys", "jwks"}, "", {"keys"}},
    {{"tokens", "mint-access", "--sub", "{alice}", "--username", "alice", "--client-id", "{client}",
      "--scope", "openid", "--lifetime", "600"},
     "",
     {"token->at"}},
    {{"tokens", "verify"},
     "{at}\n",
     {"iss=" + kIss, "sub={alice}", "aud={client}", "scope=openid", "token_use=access", "jti"}},
    {{"tokens", "mint-id", "--sub", "{alice}", "--aud", "{client}", "--v2", "--access-token",
      "--auth-time", "1700000000"},
     "{at}\n",
     {"token->idt"}},
    {{"tokens", "verify"}, "{idt}\n", {"sub={alice}", "aud={client}", "token_use=id"}},
    // The family of rt1 was revoked above: its rotated entry no longer matters.
    {{"tokens", "purge-expired"},
     "",
     {"sessions=0", "codes=0", "refresh_tokens=0", "rotated=1", "login_accounts=0", "login_address_events=0"}},
    {{"audit", "count"}, "", {"count=3"}},
    {{"audit", "list", "--max", "2"}, "", {"#2"}},
    {{"audit", "prune", "--keep", "1"}, "", {"removed=2"}},
    {{"users", "delete", "--id", "{bob}"},
     "",
     {"ok=true"}},  // alice, the owner, stays an administrator
    {{"clients", "delete", "--id", "{spa}"}, "", {"ok=true"}},
    {{"mfa", "key-create"}, "", {"key=mfa.key"}},
};

TEST_F(AdminTest, EverySubcommandsMainPath) {
  for (const char* event : {"signin", "signout", "signin"})
    ASSERT_EQ(id_audit_record(event, "", "", "", ""), 0);
  std::set<std::string> covered;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(subst(s.args[0] + " " + s.args[1] + " " + (s.args.size() > 3 ? s.args[3] : "")));
    ProgramResult r = run(s.args, s.in);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_json(r.out, s.expect);
    covered.insert(s.args[0] + " " + s.args[1]);
  }
  // The store area needs a database: StoreCopyRoundTripsEveryStoreAndSecret.
  covered.insert({"store init", "store copy"});
  // A reset needs an enrolled factor: MfaResetRemovesTheFactorAndIsAudited.
  covered.insert("users mfa-reset");
  std::vector<Words> commands = all_commands();
  EXPECT_EQ(commands.size(), covered.size());
  for (const Words& c : commands)
    EXPECT_TRUE(covered.count(c[0] + " " + c[1])) << c[0] << " " << c[1];
}

struct Refusal {
  Words args;
  std::string in;
  int exit_code;
  std::string message;
};

TEST_F(AdminTest, MfaKeyCreateRefusesToReplaceTheKey) {
  ProgramResult r = run({"mfa", "key-create"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"key\":\"mfa.key\"}\n");
  const std::string key = TempDataDir::read_file(dir.root() + "/mfa.key");
  EXPECT_EQ(key.size(), 32u);
  r = run({"mfa", "key-create"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "identity-admin: mfa.key exists: it is left as it is (the stored secrets need it)\n");
  EXPECT_EQ(TempDataDir::read_file(dir.root() + "/mfa.key"), key);
}

TEST_F(AdminTest, MfaResetRemovesTheFactorAndIsAudited) {
  FakeClock clock(1700000010);
  std::string alice = value_of({"users", "create", "--username", "alice"}, "id", "alice-password\n");
  ASSERT_EQ(run({"mfa", "key-create"}).exit_code, 0);
  id_mfa_new_secret s;
  ASSERT_EQ(id_mfa_secret_new("Zeb", "alice", &s), 0);
  unsigned char key[32];
  size_t len = 0;
  ASSERT_EQ(id_base32_decode(s.secret, key, sizeof key, &len), 0);
  char code[8];
  ASSERT_EQ(id_totp_code(key, len, FakeClock::now(), 6, code, sizeof code), 0);
  id_mfa_recovery_codes codes;
  ASSERT_EQ(id_mfa_enroll(alice.c_str(), s.secret, code, &codes), 0);
  const std::string before = dir.read_store("users.json");

  ProgramResult r = run({"users", "mfa-reset", "--username", "alice"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  EXPECT_EQ(id_mfa_has_factor(alice.c_str()), 0);
  std::string after = dir.read_store("users.json");
  EXPECT_EQ(after.find("\"mfa\""), std::string::npos);
  EXPECT_NE(before.find("\"mfa\""), std::string::npos);
  std::unique_ptr<char, decltype(&std::free)> audit(id_audit_list_json(1), &std::free);
  std::string events = audit.get();
  EXPECT_NE(events.find("\"event\":\"mfa_reset\""), std::string::npos) << events;
  EXPECT_NE(events.find(alice), std::string::npos) << events;

  const Refusal cases[] = {
      {{"users", "mfa-reset", "--username", "alice"}, "", 1, "the user has no second factor"},
      {{"users", "mfa-reset", "--username", "nobody"}, "", 1, "user not found"},
      {{"users", "mfa-reset"}, "", 2, "missing required option --username for users mfa-reset"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.message);
    r = run(c.args, c.in);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("identity-admin: " + c.message, 0), 0u) << r.err;
  }
  EXPECT_EQ(dir.read_store("users.json"), after);
  EXPECT_EQ(id_audit_count(), 1);
}

TEST_F(AdminTest, RefusalsAndUsageErrors) {
  std::string alice =
      value_of({"users", "create", "--username", "alice"}, "id", "alice-password\n");
  vars["alice"] = alice;
  vars["client"] =
      value_of({"clients", "create", "--name", "App", "--redirect-uri", kUri}, "client_id");
  vars["rt"] = value_of({"refresh", "issue", "--user-id", alice, "--client-id", "{client}"},
                        "refresh_token");
  value_of({"refresh", "rotate"}, "refresh_token", "{rt}\n");
  vars["rt_other"] = value_of({"refresh", "issue", "--user-id", alice, "--client-id", "{client}"},
                              "refresh_token");
  for (const char* name : {"code_client", "code_uri", "code_pkce"}) {
    char code[128];
    ASSERT_EQ(id_auth_code_create(alice.c_str(), "alice", vars["client"].c_str(), kUri.c_str(),
                                  nullptr, kChallenge.c_str(), "S256", code, sizeof code),
              0);
    vars[name] = code;
  }
  char token[8192];
  ASSERT_EQ(id_jwt_mint_access_token(kIss.c_str(), alice.c_str(), "alice", nullptr, nullptr,
                                     nullptr, 60, token, sizeof token),
            0);
  std::string tampered = token;
  char& c = tampered[tampered.rfind('.') + 10];
  c = c == 'A' ? 'B' : 'A';
  vars["tampered"] = tampered;
  {
    FakeClock clock(1000);
    ASSERT_EQ(id_jwt_mint_access_token(kIss.c_str(), alice.c_str(), "alice", nullptr, nullptr,
                                       nullptr, 60, token, sizeof token),
              0);
  }
  vars["expired"] = token;

  const Refusal cases[] = {
      {{}, "", 2, "missing area (see --help)"},
      {{"frob"}, "", 2, "unknown area frob"},
      {{"users"}, "", 2, "missing verb for users"},
      {{"users", "frob"}, "", 2, "unknown verb frob for users"},
      {{"--data-dir"}, "", 2, "missing value for --data-dir"},
      {{"--verbose", "users", "list"}, "", 2, "unknown option --verbose"},
      {{"users", "create"},
       "carol-password\n",
       2,
       "missing required option --username for users create"},
      {{"users", "create", "--username"}, "carol-password\n", 2, "missing value for --username"},
      {{"users", "create", "--username", "a", "--username", "b"},
       "carol-password\n",
       2,
       "option --username given twice"},
      {{"users", "list", "extra"}, "", 2, "unexpected argument extra"},
      {{"clients", "create", "--name", "x", "--redirect-uri", kUri, "--public", "yes"},
       "",
       2,
       "unexpected argument yes"},
      {{"audit", "list", "--max", "x"}, "", 2, "bad number for --max: x"},
      {{"audit", "list", "--max", "-1"}, "", 2, "bad number for --max: -1"},
      {{"tokens", "mint-access", "--sub", "s", "--lifetime", "2147483648"},
       "",
       2,
       "bad number for --lifetime: 2147483648"},
      {{"revoked", "add", "--jti", "j", "--exp", "99999999999999999999"},
       "",
       2,
       "bad number for --exp: 99999999999999999999"},
      {{"users", "show"}, "", 2, "users show takes one of --id or --username"},
      {{"users", "update", "--username", "alice"}, "", 2, "users update takes --name or --email-verified"},
      {{"users", "update", "--username", "alice", "--email-verified", "yes"}, "", 2,
       "--email-verified takes true or false"},
      {{"users", "update", "--username", "nobody", "--name", "N"}, "", 1, "user not found"},
      {{"users", "update", "--username", "alice", "--name", "a\tb"}, "", 1,
       "name must not contain control characters"},
      {{"users", "create", "--username", "carol", "--name", std::string(256, 'n')}, "carol-password\n", 1,
       "name too long (max 255 bytes)"},
      {{"users", "show", "--id", "{alice}", "--username", "alice"},
       "",
       2,
       "users show takes one of --id or --username"},
      {{"users", "create", "--username", "ALICE"}, "another-password\n", 1, "user already exists"},
      {{"users", "create", "--username", "carol"}, "short\n", 1, "password too short (min 8)"},
      {{"users", "create", "--username", "carol"}, "", 1, "no password on standard input"},
      {{"users", "create", "--username", "carol", "--email", "carol"},
       "carol-password\n",
       1,
       "email must look like name@example.com"},
      {{"users", "show", "--id", "usr_missing"}, "", 1, "user not found"},
      {{"users", "passwd", "--id", "usr_missing"}, "new-password\n", 1, "user not found"},
      {{"users", "passwd", "--id", "{alice}"}, "alice\n", 1, "password too short (min 8)"},
      {{"users", "delete", "--id", "{alice}"}, "", 1, "cannot delete the last administrator"},
      {{"users", "delete", "--id", "usr_missing"},
       "",
       1,
       "user not found, or the user store could not be saved"},
      {{"clients", "create", "--name", "x", "--redirect-uri", "ftp://a.example.test/"},
       "",
       1,
       "redirect_uri must be an absolute http:// or https:// URL"},
      {{"clients", "create", "--name", "x", "--redirect-uri", kUri + "/" + std::string(255, 'p')},
       "",
       1,
       "redirect_uri too long (max 255 bytes)"},
      {{"clients", "show", "--id", "client_missing"}, "", 1, "client not found"},
      {{"clients", "update", "--id", "client_missing", "--require-mfa", "yes"}, "", 1, "client not found"},
      {{"clients", "update", "--id", "{client}", "--require-mfa", "on"}, "", 1,
       "--require-mfa takes yes or no"},
      {{"clients", "remove-redirect-uri", "--id", "client_missing", "--redirect-uri", kUri},
       "",
       1,
       "client not found"},
      {{"clients", "delete", "--id", "client_missing"},
       "",
       1,
       "client not found, or the client registry could not be saved"},
      {{"refresh", "rotate"},
       "rt_missing\n",
       1,
       "unknown refresh token, or the token store could not be saved"},
      {{"refresh", "rotate", "--client-id", "client_other"},
       "{rt_other}\n",
       1,
       "refresh token of another client"},
      {{"refresh", "rotate"}, "{rt}\n", 1, "refresh token already used: its family is revoked"},
      {{"refresh", "revoke"},
       "rt_missing\n",
       1,
       "unknown refresh token, or the token store could not be saved"},
      {{"codes", "redeem", "--client-id", "{client}"},
       "code_missing\n",
       1,
       "unknown code, or the token store could not be saved"},
      {{"codes", "redeem", "--client-id", "client_other"},
       "{code_client}\n",
       1,
       "code of another client"},
      {{"codes", "redeem", "--client-id", "{client}", "--redirect-uri", kUri + "x"},
       "{code_uri}\n",
       1,
       "redirect URI does not match the code's"},
      {{"codes", "redeem", "--client-id", "{client}", "--verifier"},
       "{code_pkce}\n" + kChallenge + "\n",
       1,
       "PKCE verifier does not match"},
      {{"tokens", "verify"}, "not.a.token\n", 1, "malformed or unacceptable token"},
      {{"tokens", "verify"}, "{tampered}\n", 1, "bad signature or no usable key"},
      {{"tokens", "verify"}, "{expired}\n", 1, "token expired"},
      // Every secret a command needs must be on stdin, in the order it is asked for.
      {{"refresh", "rotate"}, "", 1, "no refresh token on standard input"},
      {{"refresh", "revoke-family"}, "", 1, "no refresh token on standard input"},
      {{"sessions", "delete"}, "", 1, "no session id on standard input"},
      {{"codes", "redeem", "--client-id", "{client}"},
       "",
       1,
       "no authorization code on standard input"},
      {{"codes", "redeem", "--client-id", "{client}", "--verifier"},
       "{code_pkce}\n",
       1,
       "no PKCE verifier on standard input"},
      {{"tokens", "verify"}, "", 1, "no token on standard input"},
      {{"tokens", "mint-id", "--sub", "s", "--aud", "a", "--access-token"},
       "",
       1,
       "no access token on standard input"},
  };
  for (const Refusal& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    ProgramResult r = run(c.args, c.in);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, "identity-admin: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// Two deletions at once of the last two administrators: both are held at the
// token store's lock until each has made its check, then let go together. One
// is refused and an administrator remains.
TEST_F(AdminTest, DeletionsAtOnceNeverRemoveTheLastAdministrator) {
  dir.write_store("users.json",
                          R"([{"id":"usr_a","username":"alice","role":"owner"},)"
                          R"({"id":"usr_b","username":"bob","role":"admin"}])");
  const std::string ids[] = {"usr_a", "usr_b"};
  std::vector<int> codes = run_held_at_store(dir.data_dir(), "tokens.json", 2, [&](int i) {
    ProgramResult r = run({"users", "delete", "--id", ids[i]});
    TempDataDir::write_file(dir.root() + "/answer" + std::to_string(i), r.out + r.err);
    return r.exit_code;
  });
  std::multiset<std::string> answers;
  for (int i = 0; i < 2; ++i) answers.insert(TempDataDir::read_file(dir.root() + "/answer" + std::to_string(i)));
  EXPECT_EQ(answers, (std::multiset<std::string>{"{\"ok\":true}\n",
                                                 "identity-admin: cannot delete the last administrator\n"}));
  EXPECT_EQ(codes[0] + codes[1], 1);
  EXPECT_EQ(id_user_admin_count(), 1);
}

// One Latin-1 byte written by hand into users.json or clients.json: every verb of
// that area says the store cannot be read (exit 1), nothing is listed as empty,
// nobody is made owner and the file stays exactly as it was.
TEST_F(AdminTest, UnreadableUsersOrClientsStoreRefusesEveryVerbOfItsArea) {
  SKIP_UNLESS_FILES_STORE("unreadable files");
  const struct {
    const char* file;
    std::string text;
    const char* what;
    std::vector<Step> verbs;  // the expectations of each are the refusal
  } stores[] = {
      {"users.json",
       R"([{"id":"usr_a","username":"Ren)" "\xE9" R"(","role":"owner"}])",
       "the user store users.json",
       {{{"users", "list"}, "", {}},
        {{"users", "create", "--username", "mallory"}, "mallory-password\n", {}},
        {{"users", "show", "--id", "usr_a"}, "", {}},
        {{"users", "passwd", "--id", "usr_a"}, "new-password\n", {}},
        {{"users", "delete", "--id", "usr_a"}, "", {}}}},
      {"clients.json",
       R"([{"client_id":"client_a","name":"Caf)" "\xE9" R"("}])",
       "the client registry clients.json",
       {{{"clients", "list"}, "", {}},
        {{"clients", "create", "--name", "App", "--redirect-uri", kUri}, "", {}},
        {{"clients", "show", "--id", "client_a"}, "", {}},
        {{"clients", "delete", "--id", "client_a"}, "", {}}}},
  };
  for (const auto& store : stores) {
    TempDataDir::write_file(dir.path(store.file), store.text);
    for (const Step& v : store.verbs) {
      SCOPED_TRACE(v.args[0] + " " + v.args[1]);
      ProgramResult r = run(v.args, v.in);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string("identity-admin: ") + store.what +
                           " exists but cannot be read; nothing was done: restore it from a "
                           "backup, or move it away to start an empty one\n");
      EXPECT_EQ(TempDataDir::read_file(dir.path(store.file)), store.text);
    }
  }
  // The other area still works, and a new store starts once the old one is moved away.
  ProgramResult sessions = run({"sessions", "list"});
  EXPECT_EQ(sessions.exit_code, 0) << sessions.err;
  ASSERT_EQ(std::rename(dir.path("users.json").c_str(), dir.path("users.json.damaged").c_str()), 0);
  ProgramResult created = run({"users", "create", "--username", "olga"}, "olga-password\n");
  EXPECT_EQ(created.exit_code, 0) << created.err;
}

TEST_F(AdminTest, HelpAtEveryLevel) {
  const Words cases[] = {{"--help"},
                         {"-h"},
                         {"--data-dir", "elsewhere", "--help"},
                         {"users", "--help"},
                         {"tokens", "-h"},
                         {"users", "create", "--help"},
                         {"codes", "issue", "--client-id", "x", "-h"}};
  for (const Words& args : cases) {
    SCOPED_TRACE(args[0] + " " + args.back());
    ProgramResult r = run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: identity-admin [--data-dir DIR] ", 0), 0u) << r.out;
  }
  EXPECT_EQ(run({"users", "--help"}).out.find("  clients "), std::string::npos);
  EXPECT_NE(run({"users", "create", "--help"})
                .out.find("users create --username USERNAME [--email EMAIL] [--role ROLE]"),
            std::string::npos);
  // A command's secrets are listed in the order they are read from stdin.
  EXPECT_EQ(run({"codes", "redeem", "--help"}).out,
            "usage: identity-admin [--data-dir DIR] codes redeem --client-id CLIENT_ID "
            "[--redirect-uri REDIRECT_URI] [--verifier]\n"
            "  use a code up and show its record\n"
            "  stdin: the authorization code, then the PKCE verifier (with --verifier)\n");
  EXPECT_NE(run({"refresh", "--help"})
                .out.find("  refresh rotate [--client-id CLIENT_ID]\n"
                          "      use a refresh token up and issue its successor\n"
                          "      stdin: the refresh token\n"),
            std::string::npos);
  std::vector<Words> commands = all_commands();
  EXPECT_GE(commands.size(), 30u);
  for (const Words& c : commands) {
    SCOPED_TRACE(c[0] + " " + c[1]);
    ProgramResult r = run({c[0], c[1], "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find(c[0] + " " + c[1]), std::string::npos) << r.out;
  }
}

// No subcommand takes a password from the command line, and a refused one changes
// nothing.
TEST_F(AdminTest, PasswordsComeOnlyFromStdin) {
  for (const Words& c : all_commands()) {
    SCOPED_TRACE(c[0] + " " + c[1]);
    ProgramResult r = run({c[0], c[1], "--password", "alice-password"}, "alice-password\n");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "identity-admin: unknown option --password for " + c[0] + " " + c[1] + "\n");
  }
  EXPECT_FALSE(TempDataDir::exists(dir.path("users.json")));

  struct Case {
    std::string in;
    std::string password;
  } cases[] = {
      {"first-line-pass\nsecond line\n", "first-line-pass"},
      {"no-line-feed-pass", "no-line-feed-pass"},
      {"with spaces  inside\n", "with spaces  inside"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string id =
        value_of({"users", "create", "--username", "user" + std::to_string(n++)}, "id", c.in);
    id_user u;
    ASSERT_TRUE(id_user_find_by_id(id.c_str(), &u));
    EXPECT_TRUE(id_verify_password(c.password.c_str(), u.pass_hash));
    if (c.in != c.password) {
      EXPECT_FALSE(id_verify_password(c.in.c_str(), u.pass_hash));
    }
  }
  std::string id = vars["id"];
  ProgramResult r = run({"users", "passwd", "--id", id}, "changed-password\nignored\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  id_user u;
  ASSERT_TRUE(id_user_find_by_id(id.c_str(), &u));
  EXPECT_TRUE(id_verify_password("changed-password", u.pass_hash));
}

// A command that needs a secret (a token, code, verifier or session id) reads it
// from stdin: given as an argument, in any form, it is a usage error that names
// the way to pass it and does not show the value, and nothing changes; the same
// value on stdin works.
struct SecretCase {
  Words args;          // the command, without the secret
  std::string option;  // the secret's option
  std::string what;
  bool optional;       // asked for by the option as a switch
  std::string value;   // the secret, as a "{name}"
  std::string in;      // the whole of stdin for the command
  Words expect;
};

TEST_F(AdminTest, SecretsComeOnlyFromStdin) {
  vars["alice"] = value_of({"users", "create", "--username", "alice"}, "id", "alice-password\n");
  vars["client"] =
      value_of({"clients", "create", "--name", "App", "--redirect-uri", kUri}, "client_id");
  for (const char* name : {"rt_rotate", "rt_revoke", "rt_family"})
    vars[name] = value_of({"refresh", "issue", "--user-id", "{alice}", "--client-id", "{client}"},
                          "refresh_token");
  vars["sid"] = value_of({"sessions", "create", "--user-id", "{alice}"}, "session_id");
  for (const char* name : {"code", "code_pkce"}) {
    char code[128];
    ASSERT_EQ(id_auth_code_create(vars["alice"].c_str(), "alice", vars["client"].c_str(),
                                  kUri.c_str(), nullptr, kChallenge.c_str(), "S256", code,
                                  sizeof code),
              0);
    vars[name] = code;
  }
  vars["at"] =
      value_of({"tokens", "mint-access", "--sub", "{alice}", "--lifetime", "600"}, "token");

  const SecretCase cases[] = {
      {{"refresh", "rotate", "--client-id", "{client}"}, "token", "refresh token", false,
       "{rt_rotate}", "{rt_rotate}\n", {"refresh_token"}},
      {{"refresh", "revoke"}, "token", "refresh token", false, "{rt_revoke}", "{rt_revoke}\n",
       {"ok=true"}},
      {{"refresh", "revoke-family", "--client-id", "{client}"}, "token", "refresh token", false,
       "{rt_family}", "{rt_family}\n", {"revoked=1"}},
      {{"sessions", "delete"}, "id", "session id", false, "{sid}", "{sid}\n", {"ok=true"}},
      {{"codes", "redeem", "--client-id", "{client}", "--redirect-uri", kUri, "--verifier"}, "code",
       "authorization code", false, "{code}", "{code}\n" + kVerifier + "\n", {"user_id={alice}"}},
      {{"codes", "redeem", "--client-id", "{client}", "--redirect-uri", kUri}, "verifier",
       "PKCE verifier", true, kVerifier, "{code_pkce}\n" + kVerifier + "\n",
       {"code_challenge_method=S256"}},
      {{"tokens", "verify"}, "token", "token", false, "{at}", "{at}\n", {"token_use=access"}},
      {{"tokens", "mint-id", "--sub", "{alice}", "--aud", "{client}"}, "access-token",
       "access token", true, "{at}", "{at}\n", {"token"}},
  };
  for (const SecretCase& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " --" + c.option);
    const std::string value = subst(c.value);
    const std::string how = " on the command line: give the " + c.what + " on standard input";
    struct Form {
      Words words;
      std::string message;
    } refused[] = {
        {{"--" + c.option, value},
         c.optional ? "--" + c.option + " takes no value: give the " + c.what + " on standard input"
                    : "--" + c.option + " is not taken" + how},
        {{"--" + c.option + "=" + value}, "--" + c.option + " is not taken" + how},
    };
    const std::string tokens_before = dir.read_store("tokens.json");
    for (const Form& f : refused) {
      Words args = c.args;
      args.insert(args.end(), f.words.begin(), f.words.end());
      ProgramResult r = run(args, c.in);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.err, "identity-admin: " + f.message + "\n");
      EXPECT_EQ(r.err.find(value), std::string::npos) << "the refusal shows the secret";
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(dir.read_store("tokens.json"), tokens_before);

    Words args = c.args;
    if (c.optional) args.push_back("--" + c.option);
    ProgramResult r = run(args, c.in);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_json(r.out, c.expect);
  }

  // No command offers a value for a secret in its synopsis.
  std::string help = run({"--help"}).out;
  for (const char* meta : {"TOKEN", "CODE", "VERIFIER", "SECRET", "PASSWORD"})
    EXPECT_EQ(help.find(meta), std::string::npos) << meta << " in\n" << help;
}

// Texts of records the tool shows are cut between characters, so that a hand-
// edited store with multi-byte text still gives a JSON answer.
TEST_F(AdminTest, ShownTextsAreCutBetweenCharacters) {
  std::string long_name;
  for (int i = 0; i < 150; ++i) long_name += "\xC3\xA9";
  dir.write_store("clients.json",
                          "[{\"client_id\":\"c1\",\"name\":\"" + long_name +
                              "\",\"secret\":\"sec_abc\\u00e9x\",\"redirect_uris\":[\"" + kUri + "\"]}]");
  ProgramResult r = run({"clients", "show", "--id", "c1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expect_json(r.out, {"secret_prefix=sec_abc", "name=" + long_name.substr(0, 254)});
}

TEST_F(AdminTest, DataDirOptionChoosesTheStores) {
  SKIP_UNLESS_FILES_STORE("which directory the files go to");
  std::string other = dir.root() + "/other";
  ProgramResult r = run({"--data-dir", other, "users", "create", "--username", "alice"},
                        "alice-password\n", false);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(TempDataDir::exists(other + "/users.json"));
  // Without the option the default "data" of the working directory is used.
  EXPECT_FALSE(TempDataDir::exists(dir.path("users.json")));
}

// Run by root against a data directory the web server's user owns, the tool acts
// as that user: every file it writes stays the owner's, none is left to root.
TEST_F(AdminTest, AsRootWritesAsTheDataDirectorysOwner) {
  SKIP_UNLESS_FILES_STORE("the owner of the files");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const uid_t nobody = 65534;
  ASSERT_EQ(::chmod(dir.root().c_str(), 0711), 0);
  ASSERT_EQ(::chown(dir.data_dir().c_str(), nobody, nobody), 0);
  ProgramResult r = run({"users", "create", "--username", "alice"}, "alice-password\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* name : {"users.json", "users.json.lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, nobody) << name;
    EXPECT_EQ(st.st_gid, nobody) << name;
  }
  // A data directory of root's own is used as root.
  ASSERT_EQ(::chown(dir.data_dir().c_str(), 0, 0), 0);
  r = run({"clients", "create", "--name", "Shop", "--redirect-uri", kUri});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(dir.path("clients.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(AdminTest, RoundTripFromUserToVerifiedIdToken) {
  vars["user"] =
      value_of({"users", "create", "--username", "alice", "--email", "alice@example.test"}, "id",
               "alice-password\n");
  vars["client"] =
      value_of({"clients", "create", "--name", "App", "--redirect-uri", kUri}, "client_id");
  std::string sid =
      value_of({"sessions", "create", "--user-id", "{user}", "--username", "alice"}, "session_id");
  char user_id[256] = {};
  EXPECT_TRUE(id_session_verify(sid.c_str(), user_id, sizeof user_id, nullptr, 0));
  EXPECT_EQ(user_id, vars["user"]);
  std::string token =
      value_of({"tokens", "mint-id", "--sub", "{user}", "--aud", "{client}", "--username", "alice",
                "--email", "alice@example.test", "--nonce", "n-0", "--lifetime", "300"},
               "token");
  ProgramResult r = run({"tokens", "verify"}, token + "\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_json(r.out, {"iss=" + kIss, "sub={user}", "aud={client}", "username=alice",
                      "email=alice@example.test", "token_use=", "exp->exp", "iat->iat"});
  EXPECT_EQ(std::stoll(vars["exp"]) - std::stoll(vars["iat"]), 300);
}

// store copy: every store and both secrets of a data directory go into the empty
// test database and come back into an empty data directory as the same records;
// a destination that holds anything, or a connection string with a password, is
// refused and changes nothing.
TEST_F(AdminTest, StoreCopyRoundTripsEveryStoreAndSecret) {
  if (test_store_is_files()) GTEST_SKIP() << "needs the test database";
  Words db_env;
  dir.add_store_env(db_env);
  const std::string conninfo = db_env.back().substr(std::strlen("IDENTITY_STORE="));
  const std::string source = dir.data_dir();
  const std::string back = dir.root() + "/back";
  // The admin program on the files of data.
  auto files = [&](const std::string& data, Words args, const std::string& in = "") {
    for (std::string& a : args) a = subst(a);
    return run_program(ZEB_PROGRAM, {"IDENTITY_BASE_URL=" + kIss, "IDENTITY_DATA_DIR=" + data}, subst(in),
                       dir.root(), args);
  };
  // The schema is there already: init finds nothing to do.
  ProgramResult r = run({"store", "init"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_json(r.out, {"engine=postgresql", "schema_version=1"});
  const std::string secrets[] = {"secret.key", "flow.key"};
  for (size_t i = 0; i < 2; ++i) TempDataDir::write_file(source + "/" + secrets[i], std::string(32, char('a' + i)));
  const Step fixture[] = {
      {{"users", "create", "--username", "alice", "--email", "alice@example.test", "--name", "Älice"}, "alice-password\n",
       {"id->alice"}},
      {{"users", "create", "--username", "bob"}, "bob-password\n", {"id"}},
      {{"clients", "create", "--name", "App", "--redirect-uri", kUri}, "", {"client_id->client"}},
      {{"sessions", "create", "--user-id", "{alice}", "--username", "alice"}, "", {"session_id"}},
      {{"refresh", "issue", "--user-id", "{alice}", "--client-id", "{client}"}, "", {"refresh_token->rt"}},
      {{"refresh", "rotate", "--client-id", "{client}"}, "{rt}\n", {"refresh_token"}},
      {{"codes", "issue", "--client-id", "{client}", "--redirect-uri", kUri, "--user-id", "{alice}"}, "",
       {"code->code"}},
      {{"codes", "redeem", "--client-id", "{client}", "--redirect-uri", kUri}, "{code}\n", {"user_id"}},
      {{"codes", "issue", "--client-id", "{client}", "--redirect-uri", kUri, "--user-id", "{alice}"}, "", {"code"}},
      {{"consent", "set", "--user-id", "{alice}", "--client-id", "{client}", "--scopes", "openid"}, "", {"ok"}},
      {{"revoked", "add", "--jti", "jti-1", "--exp", "4102444800"}, "", {"ok"}},
      {{"keys", "rotate"}, "", {"kid"}},
  };
  for (const Step& step : fixture) {
    SCOPED_TRACE(step.args[0] + " " + step.args[1]);
    ProgramResult r = files(source, step.args, step.in);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_json(r.out, step.expect);
  }
  {
    // Sign-in throttling and audit events are written by the web programs.
    ScopedEnv on_files("IDENTITY_STORE", std::nullopt);
    id_login_failed("alice", "192.0.2.1");
    ASSERT_EQ(id_audit_record("login", vars["alice"].c_str(), "alice", "192.0.2.1", ""), 0);
    ASSERT_EQ(id_audit_record_anonymous("token_refused", "192.0.2.2", "- invalid_client"), 0);
  }
  const char* stores[] = {"tokens.json",         "users.json",             "clients.json",
                          "consents.json",       "revoked.json",           "login_attempts.json",
                          "login_attempts_ip.json", "audit_log.json",      "keys.json"};
  std::map<std::string, std::string> before;
  for (const char* name : stores) {
    ASSERT_TRUE(TempDataDir::exists(source + "/" + name)) << name;
    before[name] = TempDataDir::read_file(source + "/" + name);
  }

  r = files(source, {"store", "copy", "--to", conninfo});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = files(back, {"store", "copy", "--from", conninfo});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* name : stores) {
    SCOPED_TRACE(name);
    yyjson_doc* a = yyjson_read(before[name].data(), before[name].size(), 0);
    const std::string text = TempDataDir::read_file(back + "/" + name);
    yyjson_doc* b = yyjson_read(text.data(), text.size(), 0);
    EXPECT_TRUE(a && b && yyjson_equals(yyjson_doc_get_root(a), yyjson_doc_get_root(b))) << text;
    yyjson_doc_free(a);
    yyjson_doc_free(b);
  }
  for (const std::string& s : secrets)
    EXPECT_EQ(TempDataDir::read_file(back + "/" + s), TempDataDir::read_file(source + "/" + s)) << s;

  // Refused, and nothing changes on either side.
  std::map<std::string, std::string> in_db;
  for (const char* name : stores) in_db[name] = dir.read_store(name);
  const struct {
    Words args;
    const char* why;
  } refusals[] = {
      {{"store", "copy", "--to", conninfo}, "not empty"},
      {{"store", "copy", "--from", conninfo}, "not empty"},
      {{"store", "copy", "--to", conninfo + " password=secret"}, "password"},
      {{"store", "copy", "--to", "postgresql://zeb:secret@localhost/zeb"}, "password"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.args[2] + " " + c.args[3]);
    r = files(source, c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  }
  for (const char* name : stores) {
    EXPECT_EQ(TempDataDir::read_file(source + "/" + name), before[name]) << name;
    EXPECT_EQ(dir.read_store(name), in_db[name]) << name;
  }

  // A copy that fails part of the way (keys.json, copied last, is damaged) leaves
  // the database as empty as it found it, so that it can be run again.
  test_store_fresh();
  TempDataDir::write_file(source + "/keys.json", "{");
  r = files(source, {"store", "copy", "--to", conninfo});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("keys.json"), std::string::npos) << r.err;
  for (const char* name : stores) EXPECT_EQ(dir.read_store(name).size(), 2u) << name << ": " << dir.read_store(name);
  TempDataDir::write_file(source + "/keys.json", before["keys.json"]);
  r = files(source, {"store", "copy", "--to", conninfo});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
