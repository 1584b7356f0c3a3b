/*
 * Exercises the user store end to end through its C API: creation and the role it stores, the
 * validation that refuses input, the email check, lookups and listings over hand-written stores,
 * password and profile changes, and deletion together with the sessions and refresh tokens it
 * ends. UserTest adds helpers over the token store fixture, which supplies the temporary data
 * directory `dir`, the fixed clock `kNow`, `write_store` and `expect_same_store`. Tests read
 * users.json two ways: as raw text, to prove a refusal wrote nothing, and parsed and
 * re-serialised, to compare stored members in their order. The concurrency tests rely on the
 * fixture's helpers that start calls together or hold a store's lock while they run.
 */
#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "token_store_fixture.h"
#include "test_store.h"

namespace {

// Made with 1 iteration by the hash string rule: checks of hand-written stores
// cost nothing.
constexpr const char* kCheapHash =
    "pbkdf2$1$000102030405060708090a0b0c0d0e0f$"
    "0000000000000000000000000000000000000000000000000000000000000000";

// Every test starts from the token store fixture's fresh data directory, so users.json is absent
// until a test creates a user or writes the file by hand.
class UserTest : public TokenStoreTest {
 protected:
  std::string users_path() const { return dir.path("users.json"); }
  void write_users(const std::string& json) const { dir.write_store("users.json", json); }
  // An absent store yields an empty string rather than a read failure.
  std::string users_text() const { return dir.has_store("users.json") ? dir.read_store("users.json") : ""; }
  // Parses through zeb::store_read and serialises compactly, so a comparison depends on the stored
  // members and their order, not on the file's layout. A store that cannot be read passes a null
  // root to compact.
  std::string users_json() const {
    zeb::DocPtr doc = zeb::store_read("users.json");
    return compact(doc ? yyjson_doc_get_root(doc.get()) : nullptr);
  }

  // The return code, then the id and message buffers copied into strings after the call.
  struct Created {
    int rc;
    std::string id, msg;
  };
  static Created create(const char* name, const char* password = "long enough pw",
                        const char* email = nullptr, const char* role = nullptr) {
    // The sentinels show what the call wrote: a refusal must leave the id as "untouched", and a
    // success must clear the message to "".
    char id[64] = "untouched", msg[128] = "stale";
    int rc = id_user_create_role(name, password, email, role, id, sizeof id, msg, sizeof msg);
    return {rc, id, msg};
  }
};

// Takes ownership of a malloc'd C string. The returned std::string is built before owned frees the
// text, and a null result becomes "(null)" so a failed listing can still be compared.
std::string take(char* text) {
  std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
  return text ? text : "(null)";
}

TEST_F(UserTest, CreationStoresTheRecordAndDecidesTheRole) {
  Created alice = create("alice", "alice's password", "alice@example.org", "user");
  ASSERT_EQ(alice.rc, 0) << alice.msg;
  EXPECT_EQ(alice.msg, "");
  // "usr_" plus 11 characters, checked below to come from the URL-safe base64 alphabet.
  ASSERT_EQ(alice.id.size(), 15u);
  EXPECT_EQ(alice.id.rfind("usr_", 0), 0u);
  EXPECT_EQ(alice.id.find_first_not_of(
                "usr_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  id_user u;
  // The 0x5A fill makes any field the lookup leaves unwritten show as garbage rather than as a
  // zero that happens to pass.
  std::memset(&u, 0x5A, sizeof u);
  ASSERT_TRUE(id_user_find_by_username("alice", &u));
  EXPECT_EQ(u.id, alice.id);
  EXPECT_STREQ(u.email, "alice@example.org");
  EXPECT_STREQ(u.role, "owner") << "the first user owns the provider whatever was asked";
  EXPECT_EQ(u.created, kNow);
  EXPECT_EQ(u.last_login, kNow);
  EXPECT_TRUE(id_verify_password("alice's password", u.pass_hash));
  // Members are stored in this order: id, username, email, pass_hash, role, created, last_login. A
  // new user's last_login equals its creation time.
  EXPECT_EQ(users_json(), "[{\"id\":\"" + alice.id +
                              "\",\"username\":\"alice\",\"email\":\"alice@example.org\","
                              "\"pass_hash\":\"" + u.pass_hash +
                              "\",\"role\":\"owner\",\"created\":1700000000,"
                              "\"last_login\":1700000000}]");
  // alice is the only administrator at this point.
  EXPECT_TRUE(id_user_is_last_admin(alice.id.c_str()));

  // Later users get what they ask for, normalised.
  const struct {
    const char* name;
    const char* role;
    const char* stored;
  } later[] = {{"bob", nullptr, "user"}, {"carol", "ADMIN", "admin"}, {"dave", "root", "user"},
               {"erin", "Owner", "owner"}};
  // Roles match case-insensitively ("ADMIN" → admin, "Owner" → owner). An unknown role such as
  // "root", or none at all, is stored as user. A null email is stored as "".
  for (const auto& c : later) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(create(c.name, "long enough pw", nullptr, c.role).rc, 0);
    ASSERT_TRUE(id_user_find_by_username(c.name, &u));
    EXPECT_STREQ(u.role, c.stored);
    EXPECT_STREQ(u.email, "");
  }
  // The three administrators are alice, carol and erin: owners count as administrators too.
  EXPECT_EQ(id_user_admin_count(), 3);
  EXPECT_FALSE(id_user_is_last_admin(alice.id.c_str()));
  id_user bob;
  ASSERT_TRUE(id_user_find_by_username("bob", &bob));
  EXPECT_FALSE(id_user_is_admin_by_id(bob.id));
  EXPECT_FALSE(id_user_is_last_admin(bob.id));
}

// The first user of an empty store owns the provider. A store that exists but
// cannot be read is never started afresh: creation is refused, nobody becomes
// owner and the file stays exactly as it was, not even kept aside.
TEST_F(UserTest, FirstUserOfAnEmptyStoreOwnsAndAnUnreadableStoreRefusesCreation) {
  // The cases below write raw bytes that only a file-backed store can hold.
  SKIP_UNLESS_FILES_STORE("unreadable files");
  // A single high byte on its own is not valid UTF-8, so the whole file is unreadable.
  const std::string latin1 = R"([{"id":"usr_a","username":"Ren)" "\xE9" R"(","role":"owner"}])";
  const struct {
    std::string store;
    const char* role;  // null: refused
  } cases[] = {{"[]", "owner"},
               {"[5]", "user"},
               {latin1, nullptr},
               {"{\"x\":1}", nullptr},
               {"not json", nullptr},
               {"", nullptr},
               {std::string(20, '[') + std::string(20, ']'), nullptr}};
  // "[]" makes zed the owner, but "[5]" makes zed a plain user even though no record in it is a
  // user. The owner rule therefore looks at whether the array is empty, not at whether it holds
  // any account. An object root, text that is not JSON, an empty file and twenty nested arrays are
  // all refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    write_users(c.store);
    Created r = create("zed", "long enough pw", nullptr, "user");
    if (!c.role) {
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.msg,
                "the user store users.json exists but cannot be read: restore it from a backup, or "
                "move it away to start an empty one");
      EXPECT_EQ(r.id, "untouched");
      // The refused store is compared byte for byte, so not even its layout may change.
      EXPECT_EQ(users_text(), c.store);
      EXPECT_FALSE(id_user_store_usable());
      continue;
    }
    ASSERT_EQ(r.rc, 0) << r.msg;
    EXPECT_TRUE(id_user_store_usable());
    id_user u;
    ASSERT_TRUE(id_user_find_by_username("zed", &u));
    EXPECT_STREQ(u.role, c.role);
  }
  // No copy of the unreadable file was set aside under a ".corrupt-" name.
  EXPECT_FALSE(TempDataDir::exists(users_path() + ".corrupt-" + std::to_string(kNow)));
  std::string log = TempDataDir::read_file(dir.path("server.log"));
  EXPECT_NE(log.find("store users.json is unreadable ("), std::string::npos) << log;
  EXPECT_NE(log.find("); left as it is and the change refused\n"), std::string::npos) << log;
}

TEST_F(UserTest, RefusalsGiveTheirCodesAndMessagesAndWriteNothing) {
  ASSERT_EQ(create("alice").rc, 0);
  const std::string before = users_text();
  // The pairs straddle each limit by one: 64 and 65 for the username, and 250 + 4 = 254 and 255
  // for the email.
  const std::string name64(64, 'n'), name65(65, 'n');
  const std::string email254 = std::string(250, 'e') + "@b.c", email255 = "e" + email254;
  const struct {
    const char* name;
    const char* password;
    const char* email;
    int rc;
    const char* msg;
  } cases[] = {
      {nullptr, "long enough pw", nullptr, -1, "missing username or password"},
      {"", "long enough pw", nullptr, -1, "missing username or password"},
      {"bob", nullptr, nullptr, -1, "missing username or password"},
      {"bob", "", nullptr, -1, "missing username or password"},
      {name65.c_str(), "long enough pw", nullptr, -3, "username too long (max 64)"},
      {"bob", "long enough pw", email255.c_str(), -3, "email too long (max 254)"},
      {"bob", "long enough pw", "bob @b.c", -3, "email must not contain whitespace"},
      {"bob", "long enough pw", "bob.b.c", -3, "email must look like name@example.com"},
      {"bob", "short", nullptr, -3, "password too short (min 8)"},
      {"bob-the-user", "bob-the-user", nullptr, -3, "password must differ from username"},
      {"ALICE", "long enough pw", nullptr, -2, "user already exists"},
  };
  // The codes are -1 for a missing value, -3 for a value that fails a rule and -2 for a duplicate.
  // "ALICE" clashing with "alice" shows that duplicates are found case-insensitively.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    Created r = create(c.name, c.password, c.email);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.msg, c.msg);
    EXPECT_EQ(r.id, "untouched");
    // The same call with no output buffers and zero sizes must give the same code, so writing the
    // id and the message is optional.
    EXPECT_EQ(id_user_create_role(c.name, c.password, c.email, nullptr, nullptr, 0, nullptr, 0),
              c.rc);
  }
  // None of the refusals changed the file.
  EXPECT_EQ(users_text(), before);

  // The limits themselves are allowed.
  EXPECT_EQ(create(name64.c_str(), "long enough pw", email254.c_str()).rc, 0);
  char id[64];
  // id_user_create takes no role. "Frank" is refused as a duplicate of "frank" by the same
  // case-insensitive rule.
  EXPECT_EQ(id_user_create("frank", "long enough pw", nullptr, id, sizeof id), 0);
  EXPECT_EQ(id_user_create("Frank", "long enough pw", nullptr, id, sizeof id), -2);
}

TEST(EmailCheck, AcceptsPlainAddressesOnly) {
  const std::string shape = "email must look like name@example.com";
  const std::string blank = "email must not contain whitespace";
  const struct {
    const char* email;
    int rc;
    std::string msg;
  } cases[] = {
      {nullptr, 0, ""},          {"", 0, ""},
      {"a@b.c", 0, ""},          {"first.last@mail.example.org", 0, ""},
      {"j\xC3\xBCrgen@b.c", 0, ""},
      {"a b@b.c", -3, blank},    {"a@b.c\t", -3, blank},
      {"a@b\x7F.c", -3, blank},  {"a@b\n.c", -3, blank},
      {"@b.c", -3, shape},       {"a@", -3, shape},
      {"a@bc", -3, shape},       {"a@.b.c", -3, shape},
      {"a@b.c.", -3, shape},     {"a@b..c", -3, shape},
      {"a@b@c.d", -3, shape},    {"abc", -3, shape},
      {"a@.bc", -3, shape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email ? c.email : "(null)");
    // "stale" proves that an accepted address clears the message to "".
    char msg[64] = "stale";
    EXPECT_EQ(id_email_check(c.email, msg, sizeof msg), c.rc);
    EXPECT_EQ(msg, c.msg);
  }
}

// A hand-written store exercising the reading rules.
constexpr const char* kReadStore = R"([
  7,
  {"id":"usr_a","username":"alice","email":"a@b.c","pass_hash":"h","role":"Owner",
   "created":11,"last_login":12,"username":"shadow"},
  {"id":"usr_n","username":5,"role":5},
  {"id":"usr_b","username":"Bob","role":"ADMIN","created":1.5},
  {"id":"usr_c","username":"carol","role":"superuser"},
  {"id":"usr_d","username":"dave"}
])";

// Reading rules shown by kReadStore: a non-object element is skipped by lookups, and the first of
// two members with the same name wins. A username that is not a string is ignored. A role is
// lowercased when it is known and reads as user when it is not. A created value that is not an
// integer reads as 0.
TEST_F(UserTest, LookupsFollowTheReadingRules) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: duplicate members, values of the wrong type");
  write_users(kReadStore);
  id_user u;
  ASSERT_TRUE(id_user_find_by_id("usr_a", &u));
  EXPECT_STREQ(u.username, "alice") << "the first member of a name counts";
  EXPECT_STREQ(u.role, "owner");
  EXPECT_EQ(u.created, 11);
  EXPECT_EQ(u.last_login, 12);
  // "shadow" was the second username member of usr_a's record, so no lookup sees it.
  EXPECT_FALSE(id_user_find_by_username("shadow", nullptr));

  const struct {
    const char* name;
    bool exact, ci;
    const char* role;
  } names[] = {{"alice", true, true, "owner"}, {"ALICE", false, true, "owner"},
               {"Bob", true, true, "admin"},   {"bob", false, true, "admin"},
               {"carol", true, true, "user"},  {"dave", true, true, "user"},
               {"5", false, false, ""},        {"", false, false, ""},
               {"alic", false, false, ""}};
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    // The exact lookup is case-sensitive and the _ci one is not. The numeric username 5 matches
    // neither "5" nor anything else, and neither the empty name nor the prefix "alic" matches.
    EXPECT_EQ(id_user_find_by_username(c.name, nullptr), c.exact);
    // Zeroing first means a miss must leave role empty for the expectation below to hold.
    std::memset(&u, 0, sizeof u);
    EXPECT_EQ(id_user_find_by_username_ci(c.name, &u), c.ci);
    EXPECT_STREQ(u.role, c.role);
  }
  EXPECT_FALSE(id_user_find_by_username(nullptr, &u));
  EXPECT_FALSE(id_user_find_by_id(nullptr, &u));
  // An id is matched whole; a bare prefix finds nobody.
  EXPECT_FALSE(id_user_find_by_id("usr_", &u));

  // The count is 2: usr_a ("Owner") and usr_b ("ADMIN"). carol's "superuser" role reads as user.
  EXPECT_EQ(id_user_admin_count(), 2);
  EXPECT_TRUE(id_user_is_admin_by_id("usr_b"));
  EXPECT_FALSE(id_user_is_admin_by_id("usr_n"));
  EXPECT_FALSE(id_user_is_last_admin("usr_a"));
  EXPECT_FALSE(id_user_is_last_admin(""));

  // The listing has one object per array element, the skipped 7 included. It carries only the
  // members that are stored with the right type, plus role, which is always present. created 1.5
  // lists as 0. pass_hash never appears, and neither does the duplicate username.
  EXPECT_EQ(take(id_user_list_json()),
            R"([{"role":"user"},)"
            R"({"id":"usr_a","username":"alice","email":"a@b.c","role":"owner","created":11,"last_login":12},)"
            R"({"id":"usr_n","role":"user"},)"
            R"({"id":"usr_b","username":"Bob","role":"admin","created":0},)"
            R"({"id":"usr_c","username":"carol","role":"user"},)"
            R"({"id":"usr_d","username":"dave","role":"user"}])");
}

// Lookups find nobody in a store they cannot read; the listing tells an absent
// store ("[]") from one that cannot be read (null), so that no account silently
// disappears from it.
TEST_F(UserTest, AbsentOrUnusableStoreFindsNobodyAndListsOnlyWhenAbsent) {
  SKIP_UNLESS_FILES_STORE("unusable files");
  // An absent store, then ones that exist but cannot be used: an object root, truncated JSON, a
  // bare object, and an array whose string is not valid UTF-8.
  for (const char* store : {static_cast<const char*>(nullptr), "{}", "[", "{\"id\":\"usr_a\"}",
                            "[\"\xE9\"]"}) {
    SCOPED_TRACE(store ? store : "(absent)");
    if (store) write_users(store);
    EXPECT_EQ(take(id_user_list_json()), store ? "(null)" : "[]");
    EXPECT_EQ(id_user_store_usable(), store == nullptr);
    EXPECT_EQ(id_user_admin_count(), 0);
    EXPECT_FALSE(id_user_find_by_id("usr_a", nullptr));
    // Deletion is refused with -1 and, as checked next, leaves the file byte for byte as it was.
    EXPECT_EQ(id_user_delete("usr_a"), -1);
    if (store) {
      EXPECT_EQ(users_text(), store);
    }
  }
}

TEST_F(UserTest, SetPasswordReplacesOnlyTheHash) {
  // The record holds two pass_hash members and an unknown member, "extra", with nested values.
  write_users(std::string(R"([{"id":"usr_a","username":"alice","pass_hash":"old","extra":[1,{"k":"v"}],)"
                          R"("pass_hash":"older","role":"admin","created":5}])"));
  char msg[64] = "stale";
  ASSERT_EQ(id_user_set_password("usr_a", "new password", msg, sizeof msg), 0);
  EXPECT_STREQ(msg, "");
  id_user u;
  ASSERT_TRUE(id_user_find_by_id("usr_a", &u));
  EXPECT_TRUE(id_verify_password("new password", u.pass_hash));
  // Both old pass_hash members are removed and the new hash is appended last. Every other member,
  // unknown ones included, keeps its place.
  EXPECT_EQ(users_json(), std::string(R"([{"id":"usr_a","username":"alice","extra":[1,{"k":"v"}],)"
                                      R"("role":"admin","created":5,"pass_hash":")") +
                              u.pass_hash + "\"}]");
}

// The display name and the verified-email mark are optional members: a record
// written before them reads as neither, a change touches only them, and a listing
// shows them only where they are stored.
TEST_F(UserTest, DisplayNameAndVerifiedEmailAreOptionalMembers) {
  write_users(R"([{"id":"usr_a","username":"alice","email":"a@x.test","pass_hash":"h","role":"owner","created":5}])");
  id_user u;
  ASSERT_TRUE(id_user_find_by_id("usr_a", &u));
  EXPECT_STREQ(u.name, "");
  EXPECT_FALSE(u.email_verified);
  EXPECT_EQ(take(id_user_list_json()),
            R"([{"id":"usr_a","username":"alice","email":"a@x.test","role":"owner","created":5}])");

  char msg[64] = "stale";
  // The name and the verified flag are appended after the existing members. A flag of 1 stores
  // true.
  ASSERT_EQ(id_user_update_profile("usr_a", "Alice", 1, msg, sizeof msg), 0);
  EXPECT_STREQ(msg, "");
  EXPECT_EQ(users_json(), R"([{"id":"usr_a","username":"alice","email":"a@x.test","pass_hash":"h","role":"owner",)"
                          R"("created":5,"name":"Alice","email_verified":true}])");
  ASSERT_TRUE(id_user_find_by_id("usr_a", &u));
  EXPECT_STREQ(u.name, "Alice");
  EXPECT_TRUE(u.email_verified);
  EXPECT_EQ(take(id_user_list_json()), R"([{"id":"usr_a","username":"alice","email":"a@x.test","name":"Alice",)"
                                       R"("email_verified":true,"role":"owner","created":5}])");
  // Unchanged where not given; an empty name removes it.
  ASSERT_EQ(id_user_update_profile("usr_a", nullptr, 0, msg, sizeof msg), 0);
  // A flag of -1 stores false rather than removing the member. The empty name removes "name"
  // entirely.
  ASSERT_EQ(id_user_update_profile("usr_a", "", -1, msg, sizeof msg), 0);
  EXPECT_EQ(users_json(), R"([{"id":"usr_a","username":"alice","email":"a@x.test","pass_hash":"h","role":"owner",)"
                          R"("created":5,"email_verified":false}])");
  // An unknown id gives -1 and writes the reason into msg.
  EXPECT_EQ(id_user_update_profile("usr_b", "B", -1, msg, sizeof msg), -1);
  EXPECT_STREQ(msg, "user not found");

  char id[64];
  // id_user_create_named stores the display name with the new record.
  ASSERT_EQ(id_user_create_named("carol", "long enough pw", nullptr, nullptr, "Carol C", id, sizeof id, msg, sizeof msg), 0);
  ASSERT_TRUE(id_user_find_by_id(id, &u));
  EXPECT_STREQ(u.name, "Carol C");
  ASSERT_EQ(id_user_create_named("dave", "long enough pw", nullptr, nullptr, "", id, sizeof id, msg, sizeof msg), 0);
  EXPECT_EQ(users_text().find("\"name\": \"\""), std::string::npos) << "no empty name is stored";
}

TEST_F(UserTest, SetPasswordRefusals) {
  SKIP_UNLESS_FILES_STORE("the file lock and failing file system calls of a save");
  // The hyphenated username is reused below as a password, to reach the rule that the two must
  // differ.
  write_users(std::string(R"([{"id":"usr_a","username":"alice-smith","pass_hash":")") + kCheapHash +
              "\"}]");
  const std::string before = users_text();
  const struct {
    const char* id;
    const char* password;
    int rc;
    const char* msg;
  } cases[] = {
      {nullptr, "new password", -1, "missing user id or password"},
      {"usr_a", "", -1, "missing user id or password"},
      {"usr_x", "new password", -1, "user not found"},
      {"usr_a", "short", -3, "password too short (min 8)"},
      {"usr_a", "alice-smith", -3, "password must differ from username"},
  };
  // Checked in this order: a missing value gives -1, an unknown id gives -1, and a weak password
  // gives -3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    char msg[64] = "stale";
    EXPECT_EQ(id_user_set_password(c.id, c.password, msg, sizeof msg), c.rc);
    EXPECT_STREQ(msg, c.msg);
  }
  EXPECT_EQ(users_text(), before);

  char msg[64];
  {
    // With sleeping replaced by no_sleep, set_password's wait for the lock held by `elsewhere`
    // ends at once in failure instead of pausing the test.
    PlatformFault seam;
    seam.ops().sleep_ms = no_sleep;
    id_lock elsewhere;
    ASSERT_EQ(id_lock_acquire_wait(&elsewhere, "users.json", 0), 0);
    EXPECT_EQ(id_user_set_password("usr_a", "new password", msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "failed to lock user store");
    id_lock_release(&elsewhere);
  }
  // Each fault in kSaveFaults breaks a different step of saving. Every one must report the same
  // message and leave the file and its temporary untouched, as the checks below confirm.
  for (const SaveFault& f : kSaveFaults) {
    SCOPED_TRACE(f.what);
    PlatformFault seam;
    f.inject(seam.ops());
    EXPECT_EQ(id_user_set_password("usr_a", "new password", msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "failed to save user store");
  }
  EXPECT_EQ(users_text(), before);
  EXPECT_FALSE(TempDataDir::exists(users_path() + ".tmp"));
}

TEST_F(UserTest, DeleteEndsOnlyThatUsersSessionsAndTokens) {
  write_users(R"([{"id":"usr_a","username":"alice"},{"id":"usr_b","username":"bob"}])");
  char sa[64], sb[64], ra[64], rb[64];
  ASSERT_EQ(id_session_create("usr_a", "alice", sa, sizeof sa), 0);
  ASSERT_EQ(id_session_create("usr_b", "bob", sb, sizeof sb), 0);
  ASSERT_EQ(id_refresh_token_create("usr_a", "alice", "client_x", nullptr, ra, sizeof ra), 0);
  ASSERT_EQ(id_refresh_token_create("usr_b", "bob", "client_x", nullptr, rb, sizeof rb), 0);

  // Unknown users touch nothing, not even the token store.
  expect_same_store([] { EXPECT_EQ(id_user_delete("usr_x"), -1); }, false);
  expect_same_store([] { EXPECT_EQ(id_user_delete(""), -1); }, false);

  // Only usr_a's record, session and refresh token go; bob's remain usable.
  ASSERT_EQ(id_user_delete("usr_a"), 0);
  EXPECT_EQ(users_json(), R"([{"id":"usr_b","username":"bob"}])");
  EXPECT_FALSE(id_session_verify(sa, nullptr, 0, nullptr, 0));
  EXPECT_FALSE(id_refresh_token_find(ra, nullptr));
  EXPECT_TRUE(id_session_verify(sb, nullptr, 0, nullptr, 0));
  EXPECT_TRUE(id_refresh_token_find(rb, nullptr));
}

// The last administrator (owner or admin, in any case) stays; anyone else goes.
TEST_F(UserTest, DeleteKeepAdminRefusesOnlyTheLastAdministrator) {
  // Refusal codes are -2 when the target is the last administrator and -1 when no record has the
  // id. An empty id is refused even though one record holds it.
  const struct {
    const char* why;
    const char* users;
    const char* id;
    int rc;
    bool hand_edited = false;  // records a database cannot hold: no object, a repeated or empty id
  } cases[] = {
      {"the only owner", R"([{"id":"usr_a","role":"owner"},{"id":"usr_u","role":"user"}])", "usr_a", -2},
      {"the only admin, in any case", R"([{"id":"usr_a","role":"ADMIN"},{"id":"usr_u"}])", "usr_a", -2},
      {"an unknown role is no administrator's",
       R"([{"id":"usr_a","role":"superuser"},{"id":"usr_b","role":"admin"},7])", "usr_b", -2, true},
      {"an owner beside an admin", R"([{"id":"usr_a","role":"owner"},{"id":"usr_b","role":"admin"}])", "usr_a", 0},
      {"an admin beside an owner", R"([{"id":"usr_a","role":"owner"},{"id":"usr_b","role":"Admin"}])", "usr_b", 0},
      {"a user beside the only admin", R"([{"id":"usr_a","role":"owner"},{"id":"usr_u"}])", "usr_u", 0},
      {"a user where there is no admin", R"([{"id":"usr_u","role":"user"}])", "usr_u", 0},
      {"the first of a repeated id, the second still an admin",
       R"([{"id":"usr_a","role":"admin"},{"id":"usr_a","role":"owner"}])", "usr_a", 0, true},
      {"an unknown user", R"([{"id":"usr_a","role":"owner"}])", "usr_x", -1},
      {"an empty id", R"([{"id":"","role":"owner"},{"id":"usr_a","role":"owner"}])", "", -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Hand-edited cases run only against the files store.
    if (c.hand_edited && !test_store_is_files()) continue;
    // The token store is reset each round, so sessions from earlier cases cannot interfere.
    write_store("{}");
    write_users(c.users);
    char sid[64];
    // A session is made even for an unknown or empty id, to prove that a refusal leaves it alone.
    ASSERT_EQ(id_session_create(c.id, "someone", sid, sizeof sid), 0);
    const std::string before = users_text();
    if (c.rc != 0) {
      // A refused deletion ends no session and writes neither store.
      expect_same_store([&] { EXPECT_EQ(id_user_delete_keep_admin(c.id), c.rc); }, false);
      EXPECT_EQ(users_text(), before);
      EXPECT_TRUE(id_session_verify(sid, nullptr, 0, nullptr, 0));
      continue;
    }
    ASSERT_EQ(id_user_delete_keep_admin(c.id), 0);
    EXPECT_FALSE(id_session_verify(sid, nullptr, 0, nullptr, 0));
    // A successful deletion removes exactly one array element.
    zeb::DocPtr was(yyjson_read(before.data(), before.size(), 0));
    zeb::DocPtr now = zeb::store_read("users.json");
    EXPECT_EQ(yyjson_arr_size(yyjson_doc_get_root(now.get())),
              yyjson_arr_size(yyjson_doc_get_root(was.get())) - 1);
  }
  // A null id is refused like an unknown one.
  EXPECT_EQ(id_user_delete_keep_admin(nullptr), -1);
}

// Both deletions pass the first check and wait for the token store before either
// removes its user; the check made again with each removal lets exactly one
// through, and the administrator that stays has been signed out.
TEST_F(UserTest, DeletionsOfTheLastTwoAdministratorsAtOnceLeaveOne) {
  write_store("{}");
  write_users(R"([{"id":"usr_a","username":"alice","role":"owner"},)"
              R"({"id":"usr_b","username":"bob","role":"admin"},{"id":"usr_u","username":"u"}])");
  char sa[64], sb[64];
  ASSERT_EQ(id_session_create("usr_a", "alice", sa, sizeof sa), 0);
  ASSERT_EQ(id_session_create("usr_b", "bob", sb, sizeof sb), 0);
  // tokens.json is held until both calls wait on it. Which call wins is not fixed, so the codes
  // are sorted before the comparison.
  std::vector<int> rcs = run_held_at_store(dir.data_dir(), "tokens.json", 2, [](int i) {
    return id_user_delete_keep_admin(i ? "usr_b" : "usr_a");
  });
  std::sort(rcs.begin(), rcs.end());
  EXPECT_EQ(rcs, (std::vector<int>{-2, 0}));
  EXPECT_EQ(id_user_admin_count(), 1);
  // The ordinary user is untouched.
  EXPECT_TRUE(id_user_find_by_id("usr_u", nullptr));
  EXPECT_FALSE(id_session_verify(sa, nullptr, 0, nullptr, 0));
  EXPECT_FALSE(id_session_verify(sb, nullptr, 0, nullptr, 0));
}

TEST_F(UserTest, ListingNeverShowsHashes) {
  ASSERT_EQ(create("alice").rc, 0);
  ASSERT_EQ(create("bob").rc, 0);
  std::string list = take(id_user_list_json());
  EXPECT_EQ(list.find("pass_hash"), std::string::npos);
  // "pbkdf2" would show up if any hash leaked through under another member name.
  EXPECT_EQ(list.find("pbkdf2"), std::string::npos);
  // Created records store email as "", so the listing shows it, unlike hand-written records that
  // have no email member.
  EXPECT_NE(list.find(R"("username":"bob","email":"","role":"user","created":1700000000)"),
            std::string::npos)
      << list;
}

// The early check cannot see a name being created at the same moment; the check
// under the lock must.
TEST_F(UserTest, SimultaneousCreationsOfOneNameLetOneThrough) {
  // Each round starts four creations at once, two with the lowercase name and two with the
  // uppercase one. The case-insensitive check under the lock lets exactly one through, and the
  // rest get -2.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string name = "racer" + std::to_string(round);
    std::vector<int> rcs = run_at_once(4, [&](int i) {
      std::string variant = i % 2 ? name : "RACER" + std::to_string(round);
      return id_user_create(variant.c_str(), "long enough pw", nullptr, nullptr, 0);
    });
    int ok = 0;
    for (int rc : rcs) {
      EXPECT_TRUE(rc == 0 || rc == -2) << rc;
      ok += rc == 0;
    }
    EXPECT_EQ(ok, 1);
  }
  zeb::DocPtr doc = zeb::store_read("users.json");
  // One record per round, three in all.
  EXPECT_EQ(yyjson_arr_size(yyjson_doc_get_root(doc.get())), 3u);
}

}  // namespace
