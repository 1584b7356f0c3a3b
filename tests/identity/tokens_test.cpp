/*
 * Exercises the tokens.json layer. zeb::tokens_update hands the store's mutable document and root
 * to a callback, then saves or discards according to the Change the callback returns.
 * id_tokens_purge_expired removes expired records in one save and reports counts. zeb::random_id
 * makes identifiers of each shape. Each test runs in TokenStoreTest's fresh data directory with
 * the clock fixed at kNow. Some tests write the file by hand or make the platform seam fail.
 */
#include "tokens.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "token_store_fixture.h"
#include "test_store.h"

namespace {

using zeb::Change;

class TokensTest : public TokenStoreTest {};

struct StartCase {
  const char* name;
  const char* file;  // null: no tokens.json
  const char* after;
};

// What every operation on tokens.json starts from, shown by a cycle that saves
// without changing anything.
TEST_F(TokensTest, MissingContainersAreAppendedAndOthersKept) {
  SKIP_UNLESS_FILES_STORE("unusable files and members of the wrong type");
  // Missing sessions, auth_codes and refresh are appended after the members already there, in that
  // order; rotated is never added, a member of the wrong type is kept, and a root that is not an
  // object or not JSON is replaced.
  const StartCase cases[] = {
      {"no file", nullptr, R"({"sessions":{},"auth_codes":{},"refresh":[]})"},
      {"only refresh", R"({"refresh":[1]})", R"({"refresh":[1],"sessions":{},"auth_codes":{}})"},
      {"array root", "[1,2]", R"({"sessions":{},"auth_codes":{},"refresh":[]})"},
      {"invalid json", "{\"sessions\":", R"({"sessions":{},"auth_codes":{},"refresh":[]})"},
      {"wrong type stays", R"({"sessions":"x","rotated":[]})",
       R"({"sessions":"x","rotated":[],"auth_codes":{},"refresh":[]})"},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDataDir fresh;
    if (c.file) TempDataDir::write_file(fresh.path("tokens.json"), c.file);
    // The callback changes nothing and asks for a save, so the file shows the document every
    // operation starts from.
    ASSERT_EQ(zeb::tokens_update([](yyjson_mut_doc*, yyjson_mut_val*) { return Change::Save; }), 0);
    EXPECT_EQ(store_json(), c.after);
  }
}

// Housekeeping removes exactly what no operation would honour any more, by the
// expiry rule of each kind, in one save; what is still good stays byte for byte.
TEST_F(TokensTest, PurgeRemovesOnlyWhatCanNoLongerBeHonoured) {
  SKIP_UNLESS_FILES_STORE("hand-edited records that are not objects, and a failing rename of the file");
  const std::string now = std::to_string(kNow);
  const std::string past = std::to_string(kNow - 1);
  // Records expiring exactly at kNow stay and those at kNow - 1 go; a session that is not an
  // object or has no expires_at stays.
  write_store(R"({"sessions":{"s-now":{"user_id":"u","expires_at":)" + now +
              R"(},"s-old":{"user_id":"u","expires_at":)" + past + R"(},"s-odd":"x","s-none":{"user_id":"u"}},)"
              R"("auth_codes":{"c-now":{"expires_at":)" + now + R"(},"c-old":{"expires_at":)" + past + R"(}},)"
              R"("refresh":[{"token":"r1","family":"f1","expires_at":)" + now +
              R"(},{"token":"r2","family":"f2","expires_at":)" + past + R"(},{"token":"r3","expires_at":)" + now +
              R"(}],"rotated":[{"token":"o1","family":"f1"},{"token":"o2","family":"f2"},)"
              R"({"token":"o3","family":"r3"},{"token":"o4","family":""}],"other":1})");
  id_purge_counts n{};
  ASSERT_EQ(id_tokens_purge_expired(&n), 0);
  EXPECT_EQ(n.sessions, 1);
  EXPECT_EQ(n.codes, 1);
  EXPECT_EQ(n.refresh_tokens, 1);
  // The rotated entries that go match no remaining refresh token by family or token: o2 (f2 left
  // with r2) and o4 (empty family); o3 stays because r3's token is r3.
  EXPECT_EQ(n.rotated, 2);
  EXPECT_EQ(store_json(), R"({"sessions":{"s-now":{"user_id":"u","expires_at":)" + now +
                              R"(},"s-odd":"x","s-none":{"user_id":"u"}},"auth_codes":{"c-now":{"expires_at":)" +
                              now + R"(}},"refresh":[{"token":"r1","family":"f1","expires_at":)" + now +
                              R"(},{"token":"r3","expires_at":)" + now +
                              R"(}],"rotated":[{"token":"o1","family":"f1"},{"token":"o3","family":"r3"}],"other":1})");
  // Nothing left to remove: nothing is written, and the counts stay.
  expect_same_store([&] { EXPECT_EQ(id_tokens_purge_expired(&n), 0); }, false);
  // n still holds the first purge's counts, 1 + 1 + 1 + 2 = 5.
  EXPECT_EQ(n.sessions + n.codes + n.refresh_tokens + n.rotated, 5);
  // A store that cannot be changed fails the purge and keeps everything.
  platform().rename = fail_rename;
  // One second later s-now, c-now, r1 and r3 have expired, so the purge must save, and the failing
  // rename makes it return -1; a null counts pointer is accepted.
  FakeClock::set(kNow + 1);
  expect_same_store([&] { EXPECT_EQ(id_tokens_purge_expired(nullptr), -1); }, false);
}

TEST_F(TokensTest, DiscardLeavesNoFile) {
  EXPECT_EQ(zeb::tokens_update([](yyjson_mut_doc*, yyjson_mut_val*) { return Change::Discard; }),
            0);
  // Discard on a missing store writes nothing, not even the empty containers.
  EXPECT_FALSE(TempDataDir::exists(store_path()));
}

// Each identifier has the prefix and length that the public interface and the
// stored files promise.
TEST_F(TokensTest, RandomIdHasPrefixAndFreshBase64urlText) {
  const struct {
    const char* what;
    const zeb::IdShape& shape;
    std::string prefix;
    // Expected total length, prefix plus random text: the refresh token's 3 + 43 = 46 matches the
    // token of the listing test.
    size_t length;
  } cases[] = {
      {"user", zeb::kUserId, "usr_", 4 + 11},
      {"client", zeb::kClientId, "client_", 7 + 11},
      {"client secret", zeb::kClientSecret, "sec_", 4 + 22},
      {"session", zeb::kSessionId, "sess_", 5 + 32},
      {"authorization code", zeb::kAuthCode, "code_", 5 + 32},
      {"refresh token", zeb::kRefreshToken, "rt_", 3 + 43},
      {"access token jti", zeb::kAccessTokenId, "", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 64 bytes hold the longest shape, 37 characters plus the NUL.
    char a[64], b[64];
    ASSERT_EQ(zeb::random_id(c.shape, a, sizeof a), 0);
    ASSERT_EQ(zeb::random_id(c.shape, b, sizeof b), 0);
    std::string id = a;
    ASSERT_EQ(id.size(), c.length);
    EXPECT_EQ(id.substr(0, c.prefix.size()), c.prefix);
    // The prefix is skipped; every character after it must be in the base64url alphabet.
    EXPECT_EQ(id.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", c.prefix.size()),
              std::string::npos);
    // Two calls must differ, which a fixed output would fail.
    EXPECT_STRNE(a, b);
  }
}

TEST_F(TokensTest, RandomIdFailureWritesNothing) {
  char out[64];
  std::memset(out, 'X', sizeof out);
  EXPECT_EQ(zeb::random_id(zeb::kSessionId, out, 37), -1);  // one byte short of the NUL
  // 5 bytes cannot even hold sess_ and its NUL.
  EXPECT_EQ(zeb::random_id(zeb::kSessionId, out, 5), -1);
  platform().getrandom = fail_getrandom;
  EXPECT_EQ(zeb::random_id(zeb::kSessionId, out, sizeof out), -1);
  // Each failure, the failing random source included, leaves all 64 bytes as X, so nothing is
  // half-written.
  EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'X'));
}

}  // namespace
