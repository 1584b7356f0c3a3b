/*
 * Tests authorization codes kept in the "auth_codes" object of tokens.json. This covers creation
 * with defaults and a fixed member order, one-time redemption, refusal of unusable records, failed
 * saves, the store lock, and per-user limits. It also covers pruning of lapsed records, sign-out,
 * and revocation when a code is presented twice. AuthCodeTest builds on TokenStoreTest, whose
 * helpers write, read and compare the store. The return codes checked are: 0 redeemed, -1 unknown,
 * unusable or not saved, -2 expired, -3 wrong client, -4 wrong redirect URI, -5 failed PKCE.
 * Redemption is expected to remove the code even when it refuses.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "identity_common.h"
#include "token_store_fixture.h"
#include "test_store.h"

namespace {

// RFC 7636, appendix B.
#define RFC_VERIFIER "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"
#define RFC_CHALLENGE "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
constexpr char kVerifier[] = RFC_VERIFIER;
constexpr char kChallenge[] = RFC_CHALLENGE;
// A code made at kNow is expected to store expires_at kNow + 600. This is the text those
// comparisons use.
const std::string kExpires = std::to_string(kNow + 600);

class AuthCodeTest : public TokenStoreTest {
 protected:
  // A store whose "auth_codes" holds exactly these members (JSON text).
  void write_codes(const std::string& members) {
    // Empty "sessions" and "refresh" surround the given members, so a test states only the codes
    // it needs.
    write_store(R"({"sessions":{},"auth_codes":{)" + members + R"(},"refresh":[]})");
  }
  // This consumes the code: a true result also means the code is now gone.
  bool redeemable(const char* code, const char* client_id = "client_a") {
    return id_auth_code_consume(code, client_id, nullptr, nullptr, nullptr) == 0;
  }
};

struct CreateCase {
  const char* name;
  const char* user_id;
  const char* username;
  const char* client_id;
  const char* redirect_uri;
  const char* scope;
  const char* challenge;
  const char* method;
  const char* nonce;
  int64_t auth_time;
  // "expires_at" is left off because every case appends the same kExpires after the record.
  std::string record;  // the stored record, "expires_at" left off
};

TEST_F(AuthCodeTest, CreateWritesTheRecordInOrderWithDefaults) {
  // With nothing given, only scope "openid profile", an empty challenge and method "plain" are
  // stored. Empty strings keep the identity fields but still get the default scope and method. An
  // empty nonce and an auth_time of 0 or below are not stored.
  const CreateCase cases[] = {
      {"all given", "usr_1", "alice", "client_a", "https://app/cb", "openid email", kChallenge,
       "S256", "n-1", 1699999000,
       R"({"user_id":"usr_1","username":"alice","client_id":"client_a",)"
       R"("redirect_uri":"https://app/cb","scope":"openid email","code_challenge":")" +
           std::string(kChallenge) +
           R"(","code_challenge_method":"S256","nonce":"n-1","auth_time":1699999000)"},
      {"none given", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
       R"({"scope":"openid profile","code_challenge":"","code_challenge_method":"plain")"},
      {"all empty", "", "", "", "", "", "", "", "", -5,
       R"({"user_id":"","username":"","client_id":"","redirect_uri":"",)"
       R"("scope":"openid profile","code_challenge":"","code_challenge_method":"plain")"},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A session and an older code are already present, so the new code must be appended after
    // "old" with the rest kept as is.
    write_store(R"({"sessions":{"s":{}},"auth_codes":{"old":{}},"refresh":[]})");
    char code[256];
    ASSERT_EQ(id_auth_code_create_v(c.user_id, c.username, c.client_id, c.redirect_uri, c.scope,
                                    c.challenge, c.method, c.nonce, c.auth_time, code, sizeof code),
              0);
    std::string k = code;
    // Each code is "code_" followed by 32 further characters, 37 in all.
    ASSERT_EQ(k.size(), 37u);
    EXPECT_EQ(k.substr(0, 5), "code_");
    EXPECT_EQ(store_json(), R"({"sessions":{"s":{}},"auth_codes":{"old":{},")" + k + "\":" +
                                c.record + R"(,"expires_at":)" + kExpires + R"(}},"refresh":[]})");
  }

  // The short form leaves nonce and auth_time out; a fresh store gets its three
  // members first.
  remove_store();
  char code[64];
  // On a missing store, the short form writes "sessions", "auth_codes" and "refresh" in that
  // order. It stores no nonce or auth_time.
  ASSERT_EQ(id_auth_code_create("u", "n", "c", "r", "s", "x", "S256", code, sizeof code), 0);
  EXPECT_EQ(store_json(), R"({"sessions":{},"auth_codes":{")" + std::string(code) +
                              R"(":{"user_id":"u","username":"n","client_id":"c",)"
                              R"("redirect_uri":"r","scope":"s","code_challenge":"x",)"
                              R"("code_challenge_method":"S256","expires_at":)" +
                              kExpires + R"(}},"refresh":[]})");
  // A null out buffer is allowed, and every code is new.
  ASSERT_EQ(id_auth_code_create("u", "n", "c", "r", "s", "x", "S256", nullptr, 0), 0);
  // The second code, made with a null buffer, was still stored. That gives two codes, one of them
  // the first.
  zeb::DocPtr doc = zeb::store_read("tokens.json");
  yyjson_val* codes = zeb::json_obj(yyjson_doc_get_root(doc.get()), "auth_codes");
  EXPECT_EQ(yyjson_obj_size(codes), 2u);
  EXPECT_TRUE(yyjson_is_obj(zeb::json_member(codes, code)));
}

TEST_F(AuthCodeTest, RfcExampleRedeemsWithS256AndFillsTheRecord) {
  char code[64];
  ASSERT_EQ(id_auth_code_create_v("usr_1", "alice", "client_a", "https://app/cb", "openid",
                                  kChallenge, "S256", "n-1", 1699999000, code, sizeof code),
            0);
  // expires_at is kNow + 600 and the clock now reads exactly that, so a code is still valid in the
  // second it expires.
  FakeClock::set(kNow + 600);  // the last second of its life
  id_auth_code_record rec;
  // Filling the record with 'X' shows which bytes consume writes. The check on user_id[200] shows
  // it zeroes the whole field.
  std::memset(&rec, 'X', sizeof rec);
  ASSERT_EQ(id_auth_code_consume(code, "client_a", "https://app/cb", kVerifier, &rec), 0);
  EXPECT_STREQ(rec.user_id, "usr_1");
  EXPECT_STREQ(rec.username, "alice");
  EXPECT_STREQ(rec.client_id, "client_a");
  EXPECT_STREQ(rec.redirect_uri, "https://app/cb");
  EXPECT_STREQ(rec.scope, "openid");
  EXPECT_STREQ(rec.code_challenge, kChallenge);
  EXPECT_STREQ(rec.code_challenge_method, "S256");
  EXPECT_STREQ(rec.nonce, "n-1");
  EXPECT_EQ(rec.auth_time, 1699999000);
  EXPECT_EQ(rec.user_id[200], '\0');  // cleared whole, not only terminated
  // Success removes the code, so a second redemption finds nothing.
  EXPECT_EQ(store_json("auth_codes"), "{}");
  EXPECT_FALSE(redeemable(code));
}

struct RedeemCase {
  const char* name;
  const char* record;  // members of the stored code "c", "expires_at" as written
  const char* client_id;
  const char* redirect_uri;
  const char* verifier;
  int result;
};

// Stored with client_a and https://app/cb; expiry at the current second.
#define CODE_BASE \
  R"("client_id":"client_a","redirect_uri":"https://app/cb","expires_at":1700000000)"
// The challenge and method are pasted between literals, so only string literals can be passed.
#define PKCE(challenge, method) \
  CODE_BASE R"(,"code_challenge":")" challenge R"(","code_challenge_method":")" method R"(")"

TEST_F(AuthCodeTest, RedemptionOutcomesAndTheCodeIsGoneInEveryCase) {
  const RedeemCase cases[] = {
      {"all good", CODE_BASE, "client_a", "https://app/cb", nullptr, 0},
      {"another client", CODE_BASE, "client_b", "https://app/cb", nullptr, -3},
      {"client case differs", CODE_BASE, "CLIENT_A", nullptr, nullptr, -3},
      {"client only a prefix", CODE_BASE, "client", nullptr, nullptr, -3},
      {"stored client empty", R"("client_id":"","expires_at":1700000000)", "client_a", nullptr,
       nullptr, -3},
      {"stored client missing", R"("expires_at":1700000000)", "client_a", nullptr, nullptr, -3},
      {"stored client not a string", R"("client_id":7,"expires_at":1700000000)", "7", nullptr,
       nullptr, -3},
      {"stored client longer past a NUL",
       R"("client_id":"client_a\u0000x","expires_at":1700000000)", "client_a", nullptr, nullptr,
       -3},
      {"another redirect URI", CODE_BASE, "client_a", "https://app/cb2", nullptr, -4},
      {"redirect URI absent", CODE_BASE, "client_a", nullptr, nullptr, 0},
      {"redirect URI empty", CODE_BASE, "client_a", "", nullptr, 0},
      {"issued without redirect URI", R"("client_id":"client_a","expires_at":1700000000)",
       "client_a", "https://other/cb", nullptr, 0},
      {"expired a second ago", R"("client_id":"client_a","expires_at":1699999999)", "client_a",
       nullptr, nullptr, -2},
      {"expiry missing", R"("client_id":"client_a")", "client_a", nullptr, nullptr, -2},
      {"expiry as text", R"("client_id":"client_a","expires_at":"1800000000")", "client_a", nullptr,
       nullptr, -2},
      {"expiry beyond 32 bits", R"("client_id":"client_a","expires_at":4294967296)", "client_a",
       nullptr, nullptr, 0},
      // The checks run in a fixed order: expiry, client, redirect URI, PKCE.
      {"expired and another client",
       R"("client_id":"client_a","redirect_uri":"https://app/cb","expires_at":1)", "client_b",
       "https://x/", "wrong", -2},
      {"another client and redirect URI", PKCE("abc", "plain"), "client_b", "https://x/", "wrong",
       -3},
      {"another redirect URI and verifier", PKCE("abc", "plain"), "client_a", "https://x/", "wrong",
       -4},
      {"S256 right verifier", PKCE(RFC_CHALLENGE, "S256"), "client_a", nullptr, RFC_VERIFIER, 0},
      {"S256 wrong verifier", PKCE(RFC_CHALLENGE, "S256"), "client_a", nullptr, RFC_VERIFIER "x",
       -5},
      {"S256 challenge as verifier", PKCE(RFC_CHALLENGE, "S256"), "client_a", nullptr,
       RFC_CHALLENGE, -5},
      {"verifier absent", PKCE(RFC_CHALLENGE, "S256"), "client_a", nullptr, nullptr, -5},
      {"verifier empty", PKCE("abc", "plain"), "client_a", nullptr, "", -5},
      {"plain equal", PKCE("abc", "plain"), "client_a", nullptr, "abc", 0},
      {"plain differs", PKCE("abc", "plain"), "client_a", nullptr, "abd", -5},
      {"plain prefix", PKCE("abc", "plain"), "client_a", nullptr, "ab", -5},
      {"s256 is not S256", PKCE(RFC_CHALLENGE, "s256"), "client_a", nullptr, RFC_VERIFIER, -5},
      {"s256 compares the verifier", PKCE(RFC_CHALLENGE, "s256"), "client_a", nullptr,
       RFC_CHALLENGE, 0},
      {"unknown method", PKCE("abc", "S512"), "client_a", nullptr, "abc", 0},
      {"empty method is plain", PKCE("abc", ""), "client_a", nullptr, "abc", 0},
      {"no method is plain", CODE_BASE R"(,"code_challenge":"abc")", "client_a", nullptr, "abc", 0},
      {"no challenge ignores the verifier", PKCE("", "S256"), "client_a", nullptr, "anything", 0},
  };
  for (const RedeemCase& c : cases) {
    SCOPED_TRACE(c.name);
    // "other" stays behind to show that only the presented code is removed.
    write_codes(std::string(R"("c":{)") + c.record + R"(},"other":{"client_id":"client_a"})");
    id_auth_code_record rec;
    std::memset(&rec, 'X', sizeof rec);
    EXPECT_EQ(id_auth_code_consume("c", c.client_id, c.redirect_uri, c.verifier, &rec), c.result);
    // A refused redemption leaves the caller's record untouched.
    if (c.result != 0) {
      EXPECT_EQ(rec.user_id[0], 'X');  // a refusal fills nothing
    }
    // Every outcome, success or refusal, leaves "c" removed.
    EXPECT_EQ(store_json("auth_codes"), R"({"other":{"client_id":"client_a"}})");
    // Presenting the code again finds nothing, which gives -1 before any other check.
    EXPECT_EQ(id_auth_code_consume("c", "client_a", nullptr, RFC_VERIFIER, nullptr), -1);
  }
}

TEST_F(AuthCodeTest, RecordTextsAreCutButRedirectUrisCompareInFull) {
  // The stored URI is 1512 characters, well past the 255 that fit in rec.redirect_uri.
  const std::string uri = "https://app/" + std::string(1500, 'p');
  const std::string method(40, 'm');
  auto store = [&](const std::string& stored_uri) {
    write_codes(R"("c":{"client_id":"client_a","redirect_uri":")" + stored_uri +
                R"(","code_challenge":"abc","code_challenge_method":")" + method +
                R"(","expires_at":1700000000})");
  };
  store(uri);
  id_auth_code_record rec;
  ASSERT_EQ(id_auth_code_consume("c", "client_a", uri.c_str(), "abc", &rec), 0);
  // The record keeps 255 characters of the URI and 31 of the method, so these fields are cut to
  // fit.
  EXPECT_EQ(std::string(rec.redirect_uri), uri.substr(0, 255));
  EXPECT_EQ(std::string(rec.code_challenge_method), method.substr(0, 31));

  // A difference past any cut still counts.
  store(uri);
  EXPECT_EQ(id_auth_code_consume("c", "client_a", (uri + "x").c_str(), "abc", nullptr), -4);
  store(uri);
  // Neither a 1023-character prefix nor a stored URI whose 1024th byte is an escaped NUL matches.
  // The comparison therefore covers full lengths and does not stop at a NUL.
  EXPECT_EQ(id_auth_code_consume("c", "client_a", uri.substr(0, 1023).c_str(), "abc", nullptr), -4);
  store(uri.substr(0, 1023) + "\\u0000tail");
  EXPECT_EQ(id_auth_code_consume("c", "client_a", uri.substr(0, 1023).c_str(), "abc", nullptr), -4);
}

TEST_F(AuthCodeTest, FirstOfDuplicateCodesCountsAndAllGo) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: duplicate member names");
  write_codes(R"("c":{"client_id":"client_a","scope":"first","expires_at":1700000000},)"
              R"("d":{"client_id":"client_a"},)"
              R"("c":{"client_id":"client_b","scope":"second","expires_at":1700000000})");
  id_auth_code_record rec;
  // Of two codes named "c", the first is checked and filled in, and both are removed, while "d"
  // stays.
  ASSERT_EQ(id_auth_code_consume("c", "client_a", nullptr, nullptr, &rec), 0);
  EXPECT_STREQ(rec.scope, "first");
  EXPECT_STREQ(rec.code_challenge_method, "");  // none stored
  // A record stored without auth_time reports 0.
  EXPECT_EQ(rec.auth_time, 0);
  EXPECT_EQ(store_json("auth_codes"), R"({"d":{"client_id":"client_a"}})");
}

TEST_F(AuthCodeTest, UnknownOrUnusableCodesAreRefusedWithoutWriting) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: records that are not objects, duplicate names, a missing file");
  struct {
    const char* name;
    const char* store;
    const char* code;
    const char* client_id;
  } const cases[] = {
      {"unknown code", R"({"auth_codes":{"c":{"client_id":"a","expires_at":1800000000}}})", "d",
       "a"},
      {"code only a prefix", R"({"auth_codes":{"cc":{"client_id":"a","expires_at":1800000000}}})",
       "c", "a"},
      {"value not an object", R"({"auth_codes":{"c":"x"}})", "c", "a"},
      {"first of duplicates not an object",
       R"({"auth_codes":{"c":7,"c":{"client_id":"a","expires_at":1800000000}}})", "c", "a"},
      {"auth_codes empty", R"({"auth_codes":{}})", "c", "a"},
      {"auth_codes an array", R"({"auth_codes":[{"c":{"client_id":"a"}}]})", "c", "a"},
      {"auth_codes missing", R"({"sessions":{}})", "c", "a"},
      {"null code", R"({"auth_codes":{"":{"client_id":"a","expires_at":1800000000}}})", nullptr,
       "a"},
      {"empty code", R"({"auth_codes":{"":{"client_id":"a","expires_at":1800000000}}})", "", "a"},
      {"null client", R"({"auth_codes":{"c":{"client_id":"","expires_at":1800000000}}})", "c",
       nullptr},
      {"empty client", R"({"auth_codes":{"c":{"client_id":"","expires_at":1800000000}}})", "c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_store(c.store);
    // The consume is refused, and the comparison around it shows that nothing was written to the
    // store.
    expect_same_store(
        [&] {
          EXPECT_EQ(id_auth_code_consume(c.code, c.client_id, nullptr, nullptr, nullptr), -1);
        },
        false);
  }
  remove_store();
  // With no store file at all, the code is refused and no file is created.
  EXPECT_EQ(id_auth_code_consume("c", "a", nullptr, nullptr, nullptr), -1);
  EXPECT_FALSE(TempDataDir::exists(store_path()));
}

TEST_F(AuthCodeTest, CreateHandsOutNoCodeItCouldNotStore) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content and failing file system calls of a save");
  char out[64];
  std::memset(out, 'X', sizeof out);
  auto create = [&] {
    return id_auth_code_create("u", "n", "client_a", nullptr, nullptr, nullptr, nullptr, out,
                               sizeof out);
  };
  // An "auth_codes" array cannot hold a new code, so creation is refused with nothing written.
  write_store(R"({"sessions":{},"auth_codes":["c"],"refresh":[]})");
  expect_same_store([&] { EXPECT_EQ(create(), -1); }, false);

  write_store(R"({"sessions":{},"auth_codes":{},"refresh":[]})");
  // kSaveFaults makes one step of the save fail per entry. After each, platform() is reset to the
  // defaults with the time rebound to FakeClock, so the next fault starts clean.
  for (const SaveFault& f : kSaveFaults) {
    SCOPED_TRACE(f.what);
    expect_same_store(
        [&] {
          f.inject(platform());
          EXPECT_EQ(create(), -1);
          platform() = zeb_platform_default;
          platform().time = FakeClock::now;
        },
        false);
    EXPECT_FALSE(TempDataDir::exists(store_path() + ".tmp"));
  }
  // Without random bytes there is no code to make.
  platform().getrandom = fail_getrandom;
  expect_same_store([&] { EXPECT_EQ(create(), -1); }, false);
  EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'X'));
}

// A removal that could not be saved leaves the old store, code included, in place;
// the code is refused now and found by the next attempt.
TEST_F(AuthCodeTest, CodeWhoseRemovalIsNotSavedIsNotHonoured) {
  SKIP_UNLESS_FILES_STORE("failing file system calls of a save");
  write_codes(R"("c":{"client_id":"client_a","scope":"s","expires_at":1700000000})");
  for (const SaveFault& f : kSaveFaults) {
    SCOPED_TRACE(f.what);
    id_auth_code_record rec;
    std::memset(&rec, 'X', sizeof rec);
    expect_same_store(
        [&] {
          f.inject(platform());
          // The failed save leaves the store and the code as they were, and the record is not
          // filled, so a code that was not removed is never handed out.
          EXPECT_EQ(id_auth_code_consume("c", "client_a", nullptr, nullptr, &rec), -1);
          platform() = zeb_platform_default;
          platform().time = FakeClock::now;
        },
        false);
    EXPECT_EQ(rec.scope[0], 'X');
    EXPECT_FALSE(TempDataDir::exists(store_path() + ".tmp"));
  }
  // A refusal after the removal is the same: the code is not used up unwritten.
  write_codes(R"("c":{"client_id":"client_a","expires_at":1})");
  platform().rename = fail_rename;
  EXPECT_EQ(id_auth_code_consume("c", "client_b", nullptr, nullptr, nullptr), -1);
  platform().rename = zeb_platform_default.rename;
  // With the save working again, the same code is found and refused for expiry with -2, the first
  // check in order.
  EXPECT_EQ(id_auth_code_consume("c", "client_b", nullptr, nullptr, nullptr), -2);
}

TEST_F(AuthCodeTest, LockHeldElsewhereFailsWithoutWriting) {
  SKIP_UNLESS_FILES_STORE("the file lock");
  char code[64];
  ASSERT_EQ(id_auth_code_create(nullptr, nullptr, "client_a", nullptr, nullptr, nullptr, nullptr,
                                code, sizeof code),
            0);
  // A lock attempt is expected to time out, and no_sleep keeps its retries from waiting.
  platform().sleep_ms = no_sleep;
  id_lock held{};
  // A wait of 0 takes the store lock at once, standing in for another process holding it. Both
  // calls below must then fail without writing.
  ASSERT_EQ(id_lock_acquire_wait(&held, "tokens.json", 0), 0);
  expect_same_store(
      [&] {
        EXPECT_EQ(id_auth_code_consume(code, "client_a", nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(id_auth_code_create(nullptr, nullptr, "client_a", nullptr, nullptr, nullptr,
                                      nullptr, nullptr, 0),
                  -1);
      },
      false);
  id_lock_release(&held);
  // Once the lock is released, the code made before it was held is still redeemable.
  EXPECT_TRUE(redeemable(code));
}

// Many processes redeem one code at the same moment: the store lock lets exactly
// one find it.
TEST_F(AuthCodeTest, ConcurrentRedemptionsOfOneCodeLetOneWin) {
  char code[64];
  ASSERT_EQ(id_auth_code_create("u", nullptr, "client_a", nullptr, nullptr, nullptr, nullptr, code,
                                sizeof code),
            0);
  // The session shows that the winner's removal of the code leaves other parts of the store
  // untouched.
  ASSERT_EQ(id_session_create("u", "n", nullptr, 0), 0);
  const std::string sessions = store_json("sessions");
  std::vector<int> results = run_at_once(
      16, [&](int) { return id_auth_code_consume(code, "client_a", nullptr, nullptr, nullptr); });
  ASSERT_EQ(results.size(), 16u);
  int winners = 0;
  for (int r : results) {
    EXPECT_TRUE(r == 0 || r == -1) << r;
    winners += r == 0;
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(store_json("auth_codes"), "{}");
  EXPECT_EQ(store_json("sessions"), sessions);
}

// ---- grants end with the events that end them; the store stays bounded ----

TEST_F(AuthCodeTest, AUserHoldsAtMostFiveOpenCodesPerClient) {
  auto issue = [](const char* user, const char* client) {
    char code[64] = "";
    EXPECT_EQ(id_auth_code_create_v(user, "n", client, nullptr, "openid", nullptr, nullptr, "nonce", 0, code, sizeof code), 0);
    return std::string(code);
  };
  std::vector<std::string> mine;
  // Seven codes for one user and one client leave the newest five. The two oldest are dropped when
  // codes six and seven are made.
  for (int i = 0; i < 7; ++i) mine.push_back(issue("usr_1", "client_a"));
  std::string other_client = issue("usr_1", "client_b");
  std::string other_user = issue("usr_2", "client_a");
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    // Each call to redeemable uses up the code it checks, so each code is tried exactly once.
    EXPECT_EQ(redeemable(mine[i].c_str()), i >= 2);  // the two oldest went
  }
  EXPECT_TRUE(redeemable(other_client.c_str(), "client_b"));
  EXPECT_TRUE(redeemable(other_user.c_str()));
}

// One signed-in account asking for codes again and again, each with the longest
// nonce: tokens.json stays the size of a few codes.
TEST_F(AuthCodeTest, RepeatedAuthorizationKeepsTheStoreBounded) {
  // fsync is replaced by a no-op so 3000 saves run quickly.
  platform().fsync = [](int) { return 0; };  // durability is not what this test is about
  const std::string nonce(2047, 'n');
  std::string last;
  size_t largest = 0;
  for (int i = 0; i < 3000; ++i) {
    char code[64];
    ASSERT_EQ(id_auth_code_create_v("usr_1", "alice", "client_a", "https://app/cb", "openid", kChallenge, "S256",
                                    nonce.c_str(), kNow, code, sizeof code),
              0);
    last = code;
    // The store size is sampled after every 100th creation, giving 30 samples. The largest must
    // stay near five codes' worth.
    if (i % 100 == 99) largest = std::max(largest, store_text().size());
  }
  EXPECT_LT(largest, 16u * 1024) << "5 codes of about 2.4 KiB each";
  id_auth_code_record rec;
  ASSERT_EQ(id_auth_code_consume(last.c_str(), "client_a", nullptr, kVerifier, &rec), 0);
  // The 2047-byte nonce comes back whole, so this field is not cut.
  EXPECT_EQ(std::string(rec.nonce), nonce);  // whole, not cut
}

// Every save of tokens.json, by the full cycle or by the pruning one of a sign-out,
// leaves out what has lapsed, each kind by the rule its own check applies.
TEST_F(AuthCodeTest, EverySaveLeavesOutLapsedRecords) {
  SKIP_UNLESS_FILES_STORE("a save of the whole file leaves out lapsed records; the database drops them in housekeeping (purge-expired)");
  // "before" has lapsed one second ago. "at" lapses at the current second and is still valid, so
  // it must be kept.
  const std::string before = std::to_string(kNow - 1), at = std::to_string(kNow);
  const std::string store =
      R"({"sessions":{"sess_old":{"user_id":"usr_9","expires_at":)" + before +
      R"(},"sess_edge":{"user_id":"usr_9","expires_at":)" + at +
      R"(},"sess_out":{"user_id":"usr_1","expires_at":)" + kExpires +
      R"(}},"auth_codes":{"code_old":{"client_id":"client_a","expires_at":)" + before +
      R"(},"code_edge":{"client_id":"client_a","expires_at":)" + at +
      R"(},"code_none":{"client_id":"client_a"}},"refresh":[{"token":"rt_old","expires_at":)" + before +
      R"(},{"token":"rt_edge","expires_at":)" + at + R"(}],"redeemed":{"aa":{"expires_at":)" + before +
      R"(},"bb":{"expires_at":)" + at + R"(}}})";
  const struct {
    const char* what;
    std::function<void()> save;
  } cases[] = {
      {"full cycle", [] { ASSERT_EQ(id_session_create("usr_2", "b", nullptr, 0), 0); }},
      {"pruning cycle of a sign-out", [] { ASSERT_EQ(id_session_end("sess_out", nullptr, 0, nullptr, 0), 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_store(store);
    c.save();
    std::string saved = store_text();
    // Records whose expiry has passed are dropped on save: a session, a code, a refresh token and
    // a "redeemed" entry. Records at the current second are kept, as is a code with no expires_at.
    for (const char* gone : {"sess_old", "code_old", "rt_old", "\"aa\""})
      EXPECT_EQ(saved.find(gone), std::string::npos) << gone << " in " << saved;
    for (const char* kept : {"sess_edge", "code_edge", "code_none", "rt_edge", "\"bb\""})
      EXPECT_NE(saved.find(kept), std::string::npos) << kept << " not in " << saved;
  }
}

// A code issued before a sign-out cannot be redeemed after it: the sign-out takes
// its user's open codes, by the pruning cycle and by the full one (a store that
// lacks a container).
TEST_F(AuthCodeTest, SignOutEndsTheUsersOpenCodes) {
  const std::string session = R"({"sess_1":{"user_id":"usr_1","expires_at":)" + kExpires + "}}";
  const std::string codes = R"({"code_mine":{"user_id":"usr_1","client_id":"client_a","expires_at":)" + kExpires +
                            R"(},"code_other":{"user_id":"usr_2","client_id":"client_a","expires_at":)" + kExpires +
                            "}}";
  // A store with "refresh" goes through the pruning cycle of a sign-out. One without it goes
  // through the full cycle, as the trace labels say.
  for (const char* refresh : {R"(,"refresh":[])", ""}) {
    SCOPED_TRACE(*refresh ? "pruning cycle" : "full cycle");
    write_store(R"({"sessions":)" + session + R"(,"auth_codes":)" + codes + refresh + "}");
    // 1 is the result expected when the named session was found and ended.
    ASSERT_EQ(id_session_end("sess_1", nullptr, 0, nullptr, 0), 1);
    EXPECT_FALSE(redeemable("code_mine"));
    // Only usr_1's codes go. usr_2's code on the same client is still redeemable.
    EXPECT_TRUE(redeemable("code_other"));
  }
}

// A code presented twice revokes what its first redemption issued, also when the
// second presentation comes between the redemption and the record of what it
// issued.
TEST_F(AuthCodeTest, CodeReuseRevokesTheFamilyAndTheAccessToken) {
  auto issue = [] {
    char code[64];
    EXPECT_EQ(id_auth_code_create_v("usr_1", "alice", "client_a", nullptr, "openid offline_access", nullptr, nullptr,
                                    nullptr, 0, code, sizeof code),
              0);
    return std::string(code);
  };
  // Redeemed as the token endpoint does: the access token's jti picked and
  // recorded with the redemption, then the refresh token issued.
  auto redeem = [](const std::string& code, std::string* jti) {
    char j[32] = "#";
    int64_t exp = 0;
    // 900 is passed, and on success exp is expected to be kNow + 960. On failure the expectation
    // compares kNow + 960 with itself, so exp is checked only when redemption succeeds.
    int rc = id_auth_code_redeem(code.c_str(), "client_a", nullptr, nullptr, 900, j, sizeof j, &exp, nullptr);
    EXPECT_EQ(rc == 0 ? exp : kNow + 960, kNow + 960);
    *jti = j;
    return rc;
  };
  auto grant = [](const std::string& code, char* rt) {
    return id_auth_code_grant(code.c_str(), "usr_1", "alice", "client_a", "openid offline_access", rt, 64);
  };
  std::string code = issue(), jti;
  char rt[64] = "", next[64] = "";
  // The first redemption records the access token's jti. grant then issues the refresh token,
  // which is rotated once, so the family now holds "next".
  ASSERT_EQ(redeem(code, &jti), 0);
  EXPECT_EQ(jti.size(), 16u);
  ASSERT_EQ(grant(code, rt), 0);
  ASSERT_EQ(id_refresh_token_rotate(rt, "client_a", next, sizeof next, nullptr), 0);
  // Only the access token's jti is kept, and it is not yet revoked.
  EXPECT_EQ(store_text().find(code), std::string::npos) << "the code itself is not kept";
  EXPECT_FALSE(id_revoke_is_jti(jti.c_str()));

  // Presenting the used code again is refused. That revokes the rotated refresh token and the jti
  // recorded by the first redemption.
  EXPECT_FALSE(redeemable(code.c_str()));
  EXPECT_FALSE(id_refresh_token_find(next, nullptr));
  EXPECT_TRUE(id_revoke_is_jti(jti.c_str()));

  std::string raced = issue(), raced_jti, unused;
  char none[64] = "#";
  ASSERT_EQ(redeem(raced, &raced_jti), 0);
  // A second redemption before the grant gets -1, leaves its jti buffer at "#", and revokes the
  // first redemption's jti.
  EXPECT_EQ(redeem(raced, &unused), -1);
  EXPECT_EQ(unused, "#");
  EXPECT_TRUE(id_revoke_is_jti(raced_jti.c_str()));
  // The grant for a code already reused is refused with -2 and writes no token. A grant for a code
  // never redeemed gets -1.
  EXPECT_EQ(grant(raced, none), -2);
  EXPECT_STREQ(none, "#");
  EXPECT_EQ(store_json("refresh"), "[]") << "no refresh token was issued";
  EXPECT_EQ(id_auth_code_grant("code_never", "usr_1", "a", "client_a", "openid", nullptr, 0), -1);

  // The entries outlive the codes, and lapse with the access token of their
  // redemption.
  FakeClock::advance(601);
  ASSERT_EQ(id_tokens_purge_expired(nullptr), 0);
  EXPECT_NE(store_json("redeemed"), "{}");
  // 601 + 360 = 961 seconds puts the clock one second past the access token's expiry at kNow +
  // 960, so the entry is purged.
  FakeClock::advance(360);
  ASSERT_EQ(id_tokens_purge_expired(nullptr), 0);
  // A database keeps no empty collection that is made on first use.
  EXPECT_EQ(store_json("redeemed"), test_store_is_files() ? "{}" : "");
}

}  // namespace
