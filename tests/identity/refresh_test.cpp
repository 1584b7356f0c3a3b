/*
 * Tests refresh tokens in the token store: issue, rotation into a successor of the same family,
 * reuse detection, expiry, client binding, lookup and revocation. RefreshTest wraps create and
 * rotate with expected codes, writes hand-made refresh records through write_refresh, and checks
 * liveness through id_refresh_token_find. Rotation moves the presented token into the "rotated"
 * array under its family, so a retired token presented again removes every live record of that
 * family and gives -4. The codes seen are 0 for success, -1 for unknown tokens, unusable stores
 * and failed saves, -2 for expiry and -3 for a client mismatch.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "identity_common.h"
#include "token_store_fixture.h"
#include "test_store.h"

namespace {

// 28 × 86400 = 2419200 seconds; every issued or rotated record expires this long after the clock
// at issue.
constexpr int64_t kLifetime = 2419200;
// A record created without moving FakeClock expires at kNow + 2419200, stored as a bare integer.
const std::string kExpires = std::to_string(kNow + kLifetime);

class RefreshTest : public TokenStoreTest {
 protected:
  // The token is returned even when creation fails, and it is then empty because the buffer starts
  // empty.
  std::string create(const char* user_id = "usr_1", const char* client_id = "client_a") {
    char token[256] = "";
    EXPECT_EQ(
        id_refresh_token_create(user_id, "alice", client_id, "openid email", token, sizeof token),
        0);
    return token;
  }
  // next starts empty, so a refused rotation yields "", which the tests compare against. A null
  // client_id, the default, skips the client check.
  std::string rotate(const std::string& token, int expect = 0, const char* client_id = nullptr) {
    char next[256] = "";
    EXPECT_EQ(id_refresh_token_rotate(token.c_str(), client_id, next, sizeof next, nullptr),
              expect);
    return next;
  }
  // A store holding exactly these refresh records (JSON texts) and rotated entries.
  void write_refresh(const std::string& records, const std::string& rotated = "") {
    // Sessions and auth codes stay empty so that only the refresh data differs between cases. With
    // no rotated text, the "rotated" member is left out, as in a store that never rotated.
    write_store(R"({"sessions":{},"auth_codes":{},"refresh":[)" + records + "]" +
                (rotated.empty() ? "" : R"(,"rotated":[)" + rotated + "]") + "}");
  }
  // Presence alone counts. Find also reports expired records, so an expired record that was not
  // removed would still be live here.
  bool live(const std::string& token) { return id_refresh_token_find(token.c_str(), nullptr); }
};

struct CreateCase {
  const char* name;
  const char* user_id;
  const char* username;
  const char* client_id;
  const char* scope;
  const char* members;  // the record's members after "token"
};

// A null user leaves out user_id entirely, but username and client_id are still written as empty
// strings. A null or empty scope becomes "openid profile". A new token is 46 bytes long, starts
// with "rt_" and is its own family.
TEST_F(RefreshTest, CreateWritesTheRecord) {
  const CreateCase cases[] = {
      {"all given", "usr_1", "alice", "client_a", "openid email",
       R"("user_id":"usr_1","username":"alice","client_id":"client_a","scope":"openid email")"},
      {"no user", nullptr, nullptr, nullptr, nullptr,
       R"("username":"","client_id":"","scope":"openid profile")"},
      {"empty user and scope", "", "", "", "",
       R"("user_id":"","username":"","client_id":"","scope":"openid profile")"},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store();
    char token[256];
    ASSERT_EQ(
        id_refresh_token_create(c.user_id, c.username, c.client_id, c.scope, token, sizeof token),
        0);
    std::string t = token;
    ASSERT_EQ(t.size(), 46u);
    EXPECT_EQ(t.substr(0, 3), "rt_");
    EXPECT_EQ(store_json("refresh"), "[{\"token\":\"" + t + "\"," + c.members + ",\"family\":\"" +
                                         t + "\",\"expires_at\":" + kExpires + "}]");
  }
  // Records are appended; a null out buffer is allowed.
  EXPECT_EQ(id_refresh_token_create("u", "n", "c", "s", nullptr, 0), 0);
  EXPECT_NE(store_json("refresh").find(R"("user_id":"u")"), std::string::npos);
  // store_json gives "" for an absent member, so creation alone never adds a "rotated" array.
  EXPECT_EQ(store_json("rotated"), "");
}

// Rotation copies user, name, client and scope into the successor and keeps the first token's
// family. The lifetime restarts at the rotation time: kNow + 100 + 2419200. The 'X' fill shows
// that each checked field of the out record was written.
TEST_F(RefreshTest, RotationChainKeepsFamilyAndRecordsRetiredTokens) {
  std::string t0 = create();
  FakeClock::set(kNow + 100);
  char t1[256] = "";
  id_refresh_record rec;
  std::memset(&rec, 'X', sizeof rec);
  ASSERT_EQ(id_refresh_token_rotate(t0.c_str(), "client_a", t1, sizeof t1, &rec), 0);
  EXPECT_STREQ(rec.token, t1);
  EXPECT_STREQ(rec.user_id, "usr_1");
  EXPECT_STREQ(rec.username, "alice");
  EXPECT_STREQ(rec.client_id, "client_a");
  EXPECT_STREQ(rec.scope, "openid email");
  EXPECT_EQ(rec.family, t0);
  EXPECT_EQ(rec.expires_at, kNow + 100 + kLifetime);

  std::string t2 = rotate(t1);
  ASSERT_EQ(t2.size(), 46u);
  EXPECT_NE(t2, t1);
  EXPECT_EQ(store_json("refresh"),
            "[{\"token\":\"" + t2 +
                R"(","user_id":"usr_1","username":"alice",)"
                R"("client_id":"client_a","scope":"openid email","family":")" +
                t0 + "\",\"expires_at\":" + std::to_string(kNow + 100 + kLifetime) + "}]");
  // Retired tokens are appended in the order they retire, each paired with the family, so t0 comes
  // before t1.
  EXPECT_EQ(store_json("rotated"), "[{\"token\":\"" + t0 + "\",\"family\":\"" + t0 +
                                       "\"},{\"token\":\"" + t1 + "\",\"family\":\"" + t0 + "\"}]");
  // "rotated" is added after the members that were there.
  EXPECT_EQ(store_text().find("\"rotated\""), store_text().rfind("\"rotated\""));
  EXPECT_GT(store_text().find("\"rotated\""), store_text().find("\"refresh\""));
}

TEST_F(RefreshTest, ReuseOfRetiredTokenRevokesTheFamily) {
  std::string t0 = create();
  std::string other = create("usr_2");
  std::string t1 = rotate(t0);
  std::string t2 = rotate(t1);
  // t1 is presented again: the live successor t2 goes too, other families stay.
  EXPECT_EQ(rotate(t1, -4), "");
  EXPECT_FALSE(live(t2));
  EXPECT_TRUE(live(other));
  // Nothing of the family is left: presenting it again writes nothing.
  expect_same_store(
      [&] {
        EXPECT_EQ(rotate(t1, -1), "");
        EXPECT_EQ(rotate(t0, -1), "");
        EXPECT_EQ(rotate("rt_never_issued", -1), "");
        EXPECT_EQ(id_refresh_token_rotate(nullptr, nullptr, nullptr, 0, nullptr), -1);
        EXPECT_EQ(id_refresh_token_rotate("", nullptr, nullptr, 0, nullptr), -1);
      },
      false);
}

// Reuse is judged per token, not per chain end: presenting t0 again right after its one rotation
// already removes t1.
TEST_F(RefreshTest, SecondRotationOfOneTokenRevokesTheFirstsSuccessor) {
  std::string t0 = create();
  std::string t1 = rotate(t0);
  EXPECT_EQ(rotate(t0, -4), "");
  EXPECT_FALSE(live(t1));
}

struct ExpiryCase {
  const char* name;
  const char* expires;  // the record's "expires_at" member, or "" for none
  int result;
};

// A record rotates while the clock has not passed expires_at: equal to now gives 0, and one second
// earlier gives -2. Only a JSON integer counts, read in full beyond 32 bits. A missing, text or
// fractional value counts as expired.
TEST_F(RefreshTest, ExpiredTokenIsRefusedAndUsedUp) {
  const ExpiryCase cases[] = {
      {"expires this second", R"(,"expires_at":1700000000)", 0},
      {"expired a second ago", R"(,"expires_at":1699999999)", -2},
      {"no expiry", "", -2},
      {"expiry as text", R"(,"expires_at":"1800000000")", -2},
      {"expiry as fraction", R"(,"expires_at":1800000000.0)", -2},
      {"expiry beyond 32 bits", R"(,"expires_at":4294967296)", 0},
  };
  for (const ExpiryCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_refresh(std::string(R"({"token":"rt_a","family":"rt_a")") + c.expires + "}");
    rotate("rt_a", c.result);
    EXPECT_FALSE(live("rt_a"));
    // The presented record is removed in both cases, so a second presentation is reuse (-4) after
    // success and unknown (-1) after expiry.
    EXPECT_EQ(rotate("rt_a", c.result == 0 ? -4 : -1), "");
  }
}

// The client is checked only when both the record and the caller name a non-empty client, and the
// comparison is case-sensitive.
TEST_F(RefreshTest, ClientMustMatchWhenBothHaveOne) {
  struct {
    const char* name;
    const char* stored;     // the record's client_id
    const char* presented;  // the caller's client_id
    int result;
  } const cases[] = {
      {"same client", "client_a", "client_a", 0},   {"another client", "client_a", "client_b", -3},
      {"case differs", "client_a", "CLIENT_A", -3}, {"caller names none", "client_a", nullptr, 0},
      {"caller passes empty", "client_a", "", 0},   {"record has none", "", "client_b", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store();
    std::string t = create("usr_1", c.stored);
    std::string next = rotate(t, c.result, c.presented);
    EXPECT_FALSE(live(t));  // used up either way
    EXPECT_EQ(live(next), c.result == 0);
  }
}

// A family that is missing or not a string makes the record head its own family. The successor
// inherits that implied family, so reuse of rt_a still reaches it.
TEST_F(RefreshTest, RecordWithoutFamilyIsItsOwnFamily) {
  write_refresh(R"({"token":"rt_a","user_id":"u","expires_at":1800000000},)"
                R"({"token":"rt_b","family":7,"expires_at":1800000000})");
  id_refresh_record rec;
  ASSERT_TRUE(id_refresh_token_find("rt_a", &rec));
  EXPECT_STREQ(rec.family, "rt_a");
  ASSERT_TRUE(id_refresh_token_find("rt_b", &rec));
  EXPECT_STREQ(rec.family, "rt_b");

  std::string next = rotate("rt_a");
  ASSERT_TRUE(id_refresh_token_find(next.c_str(), &rec));
  EXPECT_STREQ(rec.family, "rt_a");
  EXPECT_STREQ(rec.user_id, "u");
  EXPECT_STREQ(rec.scope, "");  // rotation carries the record, not the issue default
  EXPECT_EQ(rotate("rt_a", -4), "");
  EXPECT_FALSE(live(next));
}

// Members keep at most 255 bytes, so the 300-byte scope arrives cut to 255, both in the out record
// and in the stored JSON.
TEST_F(RefreshTest, LongMembersArriveCutInTheSuccessor) {
  std::string scope(300, 's');
  write_refresh(R"({"token":"rt_a","scope":")" + scope + R"(","expires_at":1800000000})");
  id_refresh_record rec;
  rotate("rt_a");
  // The successor is the only refresh record, so its 46-byte token starts at offset 11 of the
  // compact array, right after [{"token":".
  ASSERT_TRUE(id_refresh_token_find(store_json("refresh").substr(11, 46).c_str(), &rec));
  EXPECT_EQ(std::string(rec.scope), scope.substr(0, 255));
  EXPECT_NE(store_json("refresh").find("\"scope\":\"" + scope.substr(0, 255) + "\""),
            std::string::npos);
  EXPECT_EQ(store_json("refresh").find(scope.substr(0, 256)), std::string::npos);
}

// "rotated" keeps the newest 1024 entries, so one more retirement drops old_0 and puts rt_1 last.
// rt_0 was never in the array, yet it still revokes the chain, because a live record names it as
// family.
TEST_F(RefreshTest, RotatedKeepsTheNewest1024AndTheFirstTokenStillNamesItsChain) {
  SKIP_UNLESS_FILES_STORE("a save of the whole file trims the rotated entries; the database drops them in housekeeping (purge-expired)");
  // 1024 older retirements, and a chain whose first token rt_0 has already fallen
  // out of "rotated".
  std::string fillers;
  for (int i = 0; i < 1024; ++i)
    fillers += (i ? "," : "") + std::string(R"({"token":"old_)") + std::to_string(i) +
               R"(","family":"old"})";
  write_refresh(R"({"token":"rt_1","family":"rt_0","expires_at":1800000000})", fillers);

  std::string t2 = rotate("rt_1");
  zeb::DocPtr doc = zeb::store_read("tokens.json");
  yyjson_val* rotated = zeb::json_arr(yyjson_doc_get_root(doc.get()), "rotated");
  ASSERT_EQ(yyjson_arr_size(rotated), 1024u);
  EXPECT_STREQ(zeb::json_str(yyjson_arr_get_first(rotated), "token"), "old_1");
  EXPECT_EQ(compact(yyjson_arr_get_last(rotated)), R"({"token":"rt_1","family":"rt_0"})");

  EXPECT_EQ(rotate("rt_0", -4), "");
  EXPECT_FALSE(live(t2));
  EXPECT_EQ(rotate("old_0", -1), "");  // forgotten, and no live record is its family
}

TEST_F(RefreshTest, RevokeRemovesOneRecord) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: records that are not objects, repeated or without their name");
  std::string a = create(), b = create();
  EXPECT_EQ(id_refresh_token_revoke(a.c_str()), 0);
  EXPECT_FALSE(live(a));
  EXPECT_TRUE(live(b));
  expect_same_store(
      [&] {
        EXPECT_EQ(id_refresh_token_revoke(a.c_str()), -1);
        EXPECT_EQ(id_refresh_token_revoke(nullptr), -1);
        EXPECT_EQ(id_refresh_token_revoke(""), -1);
      },
      false);

  // Only the first object whose token matches is removed. The non-object entry is skipped and
  // kept, and the later duplicate survives.
  write_refresh(R"({"token":"rt_a","n":1},"rt_a",{"token":"rt_a","n":2})");
  EXPECT_EQ(id_refresh_token_revoke("rt_a"), 0);
  EXPECT_EQ(store_json("refresh"), R"(["rt_a",{"token":"rt_a","n":2}])");
}

// Removed are the objects whose string user_id equals the argument byte for byte. Numeric or
// differently cased ids and non-object entries stay, and "rotated" is not touched.
TEST_F(RefreshTest, RevokeByUserRemovesEveryTokenOfThatUserOnly) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: records that are not objects, repeated or without their name");
  write_refresh(R"({"token":"a","user_id":"u1"},{"token":"b","user_id":"u2"},)"
                R"({"token":"c"},{"token":"d","user_id":"u1"},{"token":"e","user_id":1},)"
                R"({"token":"f","user_id":"U1"},"u1")",
                R"({"token":"x","family":"a"})");
  EXPECT_EQ(id_refresh_token_revoke_by_user("u1"), 0);
  EXPECT_EQ(store_json("refresh"),
            R"([{"token":"b","user_id":"u2"},{"token":"c"},{"token":"e","user_id":1},)"
            R"({"token":"f","user_id":"U1"},"u1"])");
  EXPECT_EQ(store_json("rotated"), R"([{"token":"x","family":"a"}])");

  // A user without tokens: the store is saved anew with the same content.
  expect_same_store([] { EXPECT_EQ(id_refresh_token_revoke_by_user("nobody"), 0); }, true);
  expect_same_store(
      [] {
        EXPECT_EQ(id_refresh_token_revoke_by_user(nullptr), -1);
        EXPECT_EQ(id_refresh_token_revoke_by_user(""), -1);
      },
      false);
}

// Find takes the first object with a string token equal to the argument and skips non-objects and
// numeric tokens. It copies string members only, leaving wrong-typed ones empty, and reports
// expired records (expires_at 12). A miss or a missing store leaves the out record unwritten.
TEST_F(RefreshTest, FindReportsExpiredRecordsAndClearsTheOutRecordFirst) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: records that are not objects, repeated or without their name");
  write_refresh(R"(7,{"token":1},{"token":"rt_a","user_id":"u","username":5,"client_id":"c",)"
                R"("scope":"s","family":"f","expires_at":12},{"token":"rt_a","user_id":"second"})");
  id_refresh_record rec;
  std::memset(&rec, 'X', sizeof rec);
  ASSERT_TRUE(id_refresh_token_find("rt_a", &rec));
  EXPECT_STREQ(rec.token, "rt_a");
  EXPECT_STREQ(rec.user_id, "u");
  EXPECT_STREQ(rec.username, "");
  EXPECT_STREQ(rec.client_id, "c");
  EXPECT_STREQ(rec.scope, "s");
  EXPECT_STREQ(rec.family, "f");
  EXPECT_EQ(rec.expires_at, 12);
  EXPECT_EQ(rec.username[200], '\0');  // cleared whole, not only terminated

  std::memset(&rec, 'X', sizeof rec);
  EXPECT_FALSE(id_refresh_token_find("rt_b", &rec));
  EXPECT_FALSE(id_refresh_token_find("1", &rec));
  EXPECT_FALSE(id_refresh_token_find("", &rec));
  EXPECT_FALSE(id_refresh_token_find(nullptr, &rec));
  EXPECT_EQ(rec.token[0], 'X');
  remove_store();
  EXPECT_FALSE(id_refresh_token_find("rt_a", &rec));
}

struct FamilyCase {
  const char* name;
  const char* token;
  const char* client_id;
  // The expected return: how many live records the call deleted.
  int removed;
  const char* left;  // tokens of the records that stay
};

// Any token of the family selects it, whether live, retired or the first token, and rt_2 and rt_3
// both go. With client_x, which no record of rt_0's family names, nothing is removed. An empty
// client acts as none. rt_x, in its own family, always stays.
TEST_F(RefreshTest, RevokeFamilyByAnyTokenOfIt) {
  const FamilyCase cases[] = {
      {"live token", "rt_2", nullptr, 2, "rt_x"},
      {"retired token", "rt_1", nullptr, 2, "rt_x"},
      {"first token", "rt_0", nullptr, 2, "rt_x"},
      {"a client of the family", "rt_2", "client_a", 2, "rt_x"},
      {"another client", "rt_2", "client_x", 0, "rt_2 rt_3 rt_x"},
      {"empty client counts as none", "rt_1", "", 2, "rt_x"},
      {"unknown token", "rt_9", nullptr, 0, "rt_2 rt_3 rt_x"},
      {"null token", nullptr, nullptr, 0, "rt_2 rt_3 rt_x"},
  };
  for (const FamilyCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_refresh(R"({"token":"rt_2","client_id":"client_a","family":"rt_0"},)"
                  R"({"token":"rt_3","client_id":"","family":"rt_0"},)"
                  R"({"token":"rt_x","client_id":"client_x","family":"rt_x"})",
                  R"({"token":"rt_0","family":"rt_0"},{"token":"rt_1","family":"rt_0"})");
    EXPECT_EQ(id_refresh_token_revoke_family(c.token, c.client_id), c.removed);
    std::string left;
    for (const char* t : {"rt_2", "rt_3", "rt_x"})
      if (live(t)) left += (left.empty() ? "" : " ") + std::string(t);
    EXPECT_EQ(left, c.left);
  }
}

// With rename failing, each mutating call gives -1, hands out nothing and leaves no .tmp file,
// while revoke_family reports 0 removed. The final rotation proves t stayed live through every
// failed attempt.
TEST_F(RefreshTest, FailedSaveHandsOutNothingAndKeepsTheStore) {
  SKIP_UNLESS_FILES_STORE("a failing rename of the file");
  std::string t = create();
  char out[64];
  std::memset(out, 'X', sizeof out);
  id_refresh_record rec;
  std::memset(&rec, 'X', sizeof rec);
  expect_same_store(
      [&] {
        platform().rename = fail_rename;
        EXPECT_EQ(id_refresh_token_create("u", "n", "c", "s", out, sizeof out), -1);
        EXPECT_EQ(id_refresh_token_rotate(t.c_str(), nullptr, out, sizeof out, &rec), -1);
        EXPECT_EQ(id_refresh_token_revoke(t.c_str()), -1);
        EXPECT_EQ(id_refresh_token_revoke_by_user("usr_1"), -1);
        EXPECT_EQ(id_refresh_token_revoke_family(t.c_str(), nullptr), 0);
        EXPECT_FALSE(TempDataDir::exists(store_path() + ".tmp"));
        platform().rename = zeb_platform_default.rename;

        // Without random bytes nothing is issued, and the presented token stays live.
        platform().getrandom = fail_getrandom;
        EXPECT_EQ(id_refresh_token_create("u", "n", "c", "s", out, sizeof out), -1);
        EXPECT_EQ(id_refresh_token_rotate(t.c_str(), nullptr, out, sizeof out, &rec), -1);
        platform().getrandom = zeb_platform_default.getrandom;
      },
      false);
  EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'X'));
  EXPECT_EQ(rec.token[0], 'X');
  EXPECT_EQ(rotate(t).size(), 46u);
}

// Refusals keep their own codes, expired -2, client mismatch -3 and reuse -4, even when removing
// the record cannot be saved.
TEST_F(RefreshTest, RefusalsStandWhenTheirRemovalCannotBeSaved) {
  SKIP_UNLESS_FILES_STORE("a failing rename of the file");
  write_refresh(R"({"token":"rt_old","expires_at":1},)"
                R"({"token":"rt_c","client_id":"client_a","expires_at":1800000000},)"
                R"({"token":"rt_1","family":"rt_0","expires_at":1800000000})");
  platform().rename = fail_rename;
  EXPECT_EQ(rotate("rt_old", -2), "");
  EXPECT_EQ(rotate("rt_c", -3, "client_b"), "");
  EXPECT_EQ(rotate("rt_0", -4), "");
}

// A "refresh" member that is an object and not an array refuses everything without saving: create,
// rotate and revoke give -1, revoke_family gives 0, and find sees nothing.
TEST_F(RefreshTest, UnusableRefreshArrayTakesNoTokens) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: a collection of the wrong type");
  write_store(R"({"refresh":{"token":"rt_a"}})");
  char out[64] = "untouched";
  expect_same_store(
      [&] {
        EXPECT_EQ(id_refresh_token_create("u", "n", "c", "s", out, sizeof out), -1);
        EXPECT_EQ(rotate("rt_a", -1), "");
        EXPECT_EQ(id_refresh_token_revoke("rt_a"), -1);
        EXPECT_EQ(id_refresh_token_revoke_family("rt_a", nullptr), 0);
      },
      false);
  EXPECT_STREQ(out, "untouched");
  EXPECT_FALSE(live("rt_a"));
}

// Two processes rotate one token at the same moment: the store lock lets exactly
// one succeed, and the other then finds the token retired and revokes the family,
// the winner's successor included.
TEST_F(RefreshTest, ConcurrentRotationsOfOneTokenLetOneWin) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    remove_store();
    std::string t = create();
    std::vector<int> results = run_at_once(
        2, [&](int) { return id_refresh_token_rotate(t.c_str(), nullptr, nullptr, 0, nullptr); });
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ((results[0] == 0) + (results[1] == 0), 1);
    // One 0 plus one -4: the loser's revocation also removes the winner's successor, so no record
    // stays live and "rotated" holds only t.
    EXPECT_EQ(results[0] + results[1], -4);
    EXPECT_EQ(store_json("refresh"), "[]");
    EXPECT_EQ(store_json("rotated"), "[{\"token\":\"" + t + "\",\"family\":\"" + t + "\"}]");
  }
}

// Many sign-outs at once, each revoking its own user's tokens: no process may save
// an older copy over another's revocation.
TEST_F(RefreshTest, ConcurrentRevocationsLoseNothing) {
  constexpr int kProcs = 32;
  for (int i = 0; i < kProcs; ++i) {
    create(("u" + std::to_string(i)).c_str());
    create(("u" + std::to_string(i)).c_str());
  }
  std::string bystander = create("other");
  // Each of the 32 processes removes its own user's two tokens. A save based on an older read
  // would bring tokens back, so only the bystander's single record may remain.
  std::vector<int> results = run_at_once(kProcs, [](int i) {
    return id_refresh_token_revoke_by_user(("u" + std::to_string(i)).c_str());
  });
  EXPECT_EQ(results, std::vector<int>(kProcs, 0));
  zeb::DocPtr doc = zeb::store_read("tokens.json");
  yyjson_val* refresh = zeb::json_arr(yyjson_doc_get_root(doc.get()), "refresh");
  ASSERT_EQ(yyjson_arr_size(refresh), 1u);
  EXPECT_EQ(zeb::json_str(yyjson_arr_get_first(refresh), "token"), bystander);
}

}  // namespace
