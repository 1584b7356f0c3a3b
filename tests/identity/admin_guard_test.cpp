/*
 * Tests two identity checks against the three users seeded into users.json by the fixture
 * constructor. The first is session verification, which is expected to report the role stored for
 * the session's user. The second is the /api admin gate, which passes an owner or admin outright
 * and otherwise compares a request header with the configured secret. Requests are simulated
 * through environment variables set by ScopedEnv. Log output is checked by reading server.log
 * before and after each call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "token_store_fixture.h"

namespace {

class AdminGuardTest : public TokenStoreTest {
 protected:
  // adam's role is stored as "Admin", yet the session test expects "admin", so the role is
  // expected to come back lower-cased.
  AdminGuardTest() {
    dir.write_store("users.json",
                            R"([{"id":"usr_o","username":"olga","role":"owner"},)"
                            R"({"id":"usr_a","username":"adam","role":"Admin"},)"
                            R"({"id":"usr_u","username":"ulla","role":"user"}])");
  }
  // A missing log reads as "", so a call that writes nothing compares equal and
  // substr(before.size()) stays in range.
  std::string server_log() const {
    std::string path = dir.path("server.log");
    return TempDataDir::exists(path) ? TempDataDir::read_file(path) : "";
  }
};

TEST_F(AdminGuardTest, SessionRoleComesFromTheUserStore) {
  // A user id missing from the store ("usr_gone") and a session with no user id both fall back to
  // the role "user".
  const struct {
    const char* user_id;
    const char* role;
  } cases[] = {{"usr_a", "admin"}, {"usr_o", "owner"}, {"usr_u", "user"},
               {"usr_gone", "user"}, {nullptr, "user"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_id ? c.user_id : "(no user)");
    char sid[64];
    ASSERT_EQ(id_session_create(c.user_id, "name", sid, sizeof sid), 0);
    // Each buffer starts as "untouched", so the checks below show that a successful verify
    // overwrote all three.
    char uid[64] = "untouched", name[64] = "untouched", role[24] = "untouched";
    ASSERT_TRUE(id_session_verify_role(sid, uid, sizeof uid, name, sizeof name, role, sizeof role));
    EXPECT_STREQ(role, c.role);
    // A session made with a null user id reports an empty user id rather than leaving the buffer
    // alone.
    EXPECT_STREQ(uid, c.user_id ? c.user_id : "");
    EXPECT_STREQ(name, "name");
    // Null buffers with zero sizes are accepted, and the verdict is still reported.
    EXPECT_TRUE(id_session_verify_role(sid, nullptr, 0, nullptr, 0, nullptr, 0));
  }

  char sid[64];
  ASSERT_EQ(id_session_create("usr_a", "adam", sid, sizeof sid), 0);
  // 86401 is one second past a day, and the session is expected to have lapsed by then.
  FakeClock::advance(86401);
  char uid[64] = "untouched", role[24] = "untouched";
  EXPECT_FALSE(id_session_verify_role(sid, uid, sizeof uid, nullptr, 0, role, sizeof role));
  // A refused session writes nothing into the caller's buffers.
  EXPECT_STREQ(uid, "untouched");
  EXPECT_STREQ(role, "untouched");
  EXPECT_FALSE(id_session_verify_role("", uid, sizeof uid, nullptr, 0, role, sizeof role));
  EXPECT_FALSE(id_session_verify_role(nullptr, uid, sizeof uid, nullptr, 0, role, sizeof role));
}

TEST_F(AdminGuardTest, AdministratorsOrTheRightSecretPass) {
  const std::string secret = "s3cret-admin-key";
  std::string changed = secret;
  // Flipping the low bit of byte 5 keeps the length at 16 and changes exactly one byte.
  changed[5] ^= 1;
  const std::string mismatch = "SECURITY: /api admin-secret mismatch from ";
  const struct {
    const char* what;
    const char* configured;
    const char* user_id;
    std::optional<std::string> header;
    std::optional<std::string> remote;
    bool ok;
    std::string logged;  // the end of the one line written, "" for none
  } cases[] = {
      {"owner, wrong header", "s3cret-admin-key", "usr_o", "wrong", "10.0.0.1", true, ""},
      {"admin, no header", "s3cret-admin-key", "usr_a", std::nullopt, "10.0.0.1", true, ""},
      {"user, right secret", "s3cret-admin-key", "usr_u", secret, "10.0.0.1", true, ""},
      {"nobody, right secret", "s3cret-admin-key", nullptr, secret, "10.0.0.1", true, ""},
      {"one byte changed", "s3cret-admin-key", "usr_u", changed, "10.0.0.1", false,
       mismatch + "10.0.0.1"},
      {"one byte longer", "s3cret-admin-key", "", secret + "x", "10.0.0.2", false,
       mismatch + "10.0.0.2"},
      {"one byte shorter", "s3cret-admin-key", nullptr, secret.substr(1), std::nullopt, false,
       mismatch + "unknown"},
      {"all but the last byte", "s3cret-admin-key", nullptr, secret.substr(0, secret.size() - 1), "10.0.0.3",
       false, mismatch + "10.0.0.3"},
      {"the first byte", "s3cret-admin-key", "usr_u", secret.substr(0, 1), "10.0.0.4", false,
       mismatch + "10.0.0.4"},
      {"no header", "s3cret-admin-key", "usr_u", std::nullopt, "10.0.0.1", false, ""},
      {"empty header", "s3cret-admin-key", "usr_u", "", "10.0.0.1", false, ""},
      {"no secret configured", "", "usr_u", secret, "10.0.0.1", false, ""},
      {"unknown user, no header", "s3cret-admin-key", "usr_gone", std::nullopt, "10.0.0.1",
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv header("HTTP_X_IDENTITY_ADMIN", c.header);
    ScopedEnv remote("REMOTE_ADDR", c.remote);
    // X-Forwarded-For is set in every case, yet the logged address is REMOTE_ADDR or "unknown", so
    // the forwarded header is never what gets logged.
    ScopedEnv forwarded("HTTP_X_FORWARDED_FOR", std::string("192.0.2.9"));
    id_config cfg;
    std::memset(&cfg, 0, sizeof cfg);
    // The struct is zeroed first, so an empty configured string leaves admin_secret empty. That is
    // the "no secret configured" case, which refuses even the right header.
    std::strcpy(cfg.admin_secret, c.configured);
    const std::string before = server_log();
    EXPECT_EQ(id_api_admin_ok(&cfg, c.user_id), c.ok);
    std::string added = server_log().substr(before.size());
    if (c.logged.empty()) {
      EXPECT_EQ(added, "");
    } else {
      // A logged line is 20 bytes of time stamp and separator, then the message, then one newline.
      ASSERT_EQ(added.size(), 20 + c.logged.size() + 1) << added;
      EXPECT_EQ(added.substr(20), c.logged + "\n");
    }
    // A null config is refused.
    EXPECT_EQ(id_api_admin_ok(nullptr, nullptr), false);
  }
}

}  // namespace
