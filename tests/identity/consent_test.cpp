/*
 * Exercises the consent store through its public calls: id_scope_intersect narrows scope lists,
 * id_consent_set and id_consent_revoke change records, and id_consent_covers, id_consent_list_json
 * and the raw file show the result. ConsentTest aims its StoreFileTest base at consents.json, so
 * write_store plants hand-made text, store_json returns the saved content in compact form and
 * store_text returns the bytes as written. FakeClock supplies the grant stamps, starting at kNow.
 * Tests whose planted text a database store could not hold are skipped unless the store is files.
 */
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fault.h"
#include "identity_common.h"
#include "store.h"
#include "temp_dir.h"
#include "token_store_fixture.h"
#include "test_store.h"

namespace {

// One character under and one over the longest token a scope list accepts, as the cases below
// show.
const std::string kLong255(255, 'x');
const std::string kLong256(256, 'y');

// Takes ownership of a malloc'd result, so it is freed on return. The std::string is built before
// the owner frees the memory; a null result reads as "(null)".
std::string take(char* text) {
  std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
  return text ? text : "(null)";
}

// The compact form of a JSON text ("" when it does not parse), so that stores can
// be compared whatever their layout.
std::string compact_json(const std::string& json) {
  // With flag 0 yyjson parses strict JSON; on any read failure doc stays empty.
  zeb::DocPtr doc(yyjson_read(json.data(), json.size(), 0));
  if (!doc) return "";
  // yyjson_write with flag 0 returns minified text in malloc'd memory, which JsonText releases
  // with std::free.
  zeb::JsonText text(yyjson_write(doc.get(), 0, nullptr), &std::free);
  return text ? text.get() : "";
}

// "{"scopes":"<scopes>","granted":<granted>}"
std::string rec(const std::string& scopes, int64_t granted) {
  // scopes is pasted in unescaped, so callers pass text that is already valid inside a JSON
  // string.
  return "{\"scopes\":\"" + scopes + "\",\"granted\":" + std::to_string(granted) + "}";
}

class ConsentTest : public StoreFileTest {
 protected:
  ConsentTest() : StoreFileTest("consents.json") {}

  // The files of the data directory whose names start with prefix.
  std::vector<std::string> files_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    // The iteration order is unspecified, which is why callers compare the result only with an
    // empty list.
    for (const auto& e : std::filesystem::directory_iterator(dir.data_dir())) {
      std::string name = e.path().filename().string();
      // rfind starting at position 0 can only match at the start, so this is a prefix test.
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
  }
};

// ---- id_scope_intersect ----

TEST(ScopeIntersect, NarrowsToAllowedTokensInRequestOrder) {
  const std::string long256_openid = kLong256 + " openid";
  const std::string long255_openid = kLong255 + " openid";
  // Blank, tab and comma separate tokens, and runs of them count as one. Matching is whole-token
  // and case-sensitive ("ab" does not allow "a b"; "OpenID" is not "openid"). Duplicates are
  // dropped, and the output keeps request order. With a null allowed list, offline_access is
  // refused.
  struct Case {
    const char* requested;
    const char* allowed;
    size_t cap;
    std::string expected;
  } cases[] = {
      {"openid email offline_access", nullptr, 64, "openid email"},
      {"email, openid  email", "openid email", 64, "email openid"},
      {"OpenID email", nullptr, 64, "email"},
      {"profile\topenid,,email", "", 64, "profile openid email"},
      {"a b c", "c\t,a,b", 64, "a b c"},
      {"a b", "ab a", 64, "a"},
      {"\x01openid open\nid", "openid open", 64, ""},
      {nullptr, "openid", 64, ""},
      {"", "openid", 64, ""},
      {" ,\t,", nullptr, 64, ""},
      // Over-long tokens are never scopes, even when both lists hold them.
      {long256_openid.c_str(), long256_openid.c_str(), 512, "openid"},
      {long255_openid.c_str(), long255_openid.c_str(), 512, long255_openid},
      // The capacity counts the blank and the terminating NUL; the first token that
      // does not fit ends the list, later smaller ones included.
      {"openid email", nullptr, 13, "openid email"},
      {"openid email", nullptr, 12, "openid"},
      {"openid email", nullptr, 7, "openid"},
      {"openid email", nullptr, 6, ""},
      {"openid email", nullptr, 1, ""},
      {"openid profile email", nullptr, 13, "openid"},
      {kLong255.c_str(), kLong255.c_str(), 256, kLong255},
      {kLong255.c_str(), kLong255.c_str(), 255, ""},
      // Refused and repeated tokens take no room and end nothing.
      {"offline_access openid openid email", nullptr, 13, "openid email"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.requested ? c.requested : "(null)").substr(0, 40) + " cap " +
                 std::to_string(c.cap));
    // A '!' one byte past the capacity exposes any write beyond cap. The '#' fill makes a missing
    // terminator show up as extra characters.
    std::vector<char> out(c.cap + 1, '#');
    out[c.cap] = '!';
    // Trace for cap 13 with "openid profile email": "openid" needs 7 bytes with its NUL. Adding "
    // profile" would need 15, so the list ends there, and "email", which alone would fit in 13, is
    // never tried.
    id_scope_intersect(c.requested, c.allowed, out.data(), c.cap);
    EXPECT_EQ(std::string(out.data()), c.expected);
    EXPECT_EQ(out[c.cap], '!');
  }
}

TEST(ScopeIntersect, WithoutRoomNothingIsWritten) {
  char out[4] = "###";
  id_scope_intersect("openid", nullptr, out, 0);
  // With capacity 0 not even a terminating NUL is written.
  EXPECT_STREQ(out, "###");
  id_scope_intersect("openid", nullptr, nullptr, 16);  // must not crash
}

// ---- id_consent_covers ----

TEST_F(ConsentTest, CoversNeedsARecordThatGrantsEveryToken) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: duplicate names, records that are not objects");
  write_store(R"({
    "usr_a": {
      "c1": {"scopes": "openid profile", "granted": 5},
      "c2": {"granted": 1},
      "c3": "not a record",
      "c4": {"scopes": ["openid"]},
      "c5": {"scopes": ")" + kLong255 + " " + kLong256 + R"("},
      "c6": {"scopes": "email"}, "c6": {"scopes": "openid"}
    },
    "usr_b": {},
    "usr_c": "not a user",
    "usr_d": {"c1": {"scopes": "email"}},
    "usr_d": {"c1": {"scopes": "openid"}}
  })");
  // A record whose scopes are missing (c2) or not a string (c4) covers only an empty request. A
  // record that is not an object (c3) covers nothing, not even a null request. Stored tokens over
  // 255 characters are ignored (c5). Of duplicate user or client names only the first counts. An
  // empty or separator-only request counts as covered once a usable record exists.
  struct Case {
    const char* user;
    const char* client;
    const char* requested;
    bool covered;
  } cases[] = {
      {"usr_a", "c1", "profile", true},
      {"usr_a", "c1", "profile,openid", true},
      {"usr_a", "c1", "", true},
      {"usr_a", "c1", " ,\t", true},
      {"usr_a", "c1", nullptr, true},
      {"usr_a", "c1", "openid email", false},
      {"usr_a", "c1", "OpenID", false},
      {"usr_a", "c1", "open", false},
      {"usr_a", "c2", nullptr, true},
      {"usr_a", "c2", "", true},
      {"usr_a", "c2", "openid", false},
      {"usr_a", "c3", nullptr, false},
      {"usr_a", "c4", nullptr, true},
      {"usr_a", "c4", "openid", false},
      {"usr_a", "c5", kLong255.c_str(), true},
      {"usr_a", "c5", kLong256.c_str(), false},
      {"usr_a", "c6", "email", true},  // the first of duplicate names counts
      {"usr_a", "c6", "openid", false},
      {"usr_d", "c1", "email", true},
      {"usr_d", "c1", "openid", false},
      {"usr_a", "c9", nullptr, false},
      {"usr_b", "c1", nullptr, false},
      {"usr_c", "c1", nullptr, false},
      {"usr_x", "c1", nullptr, false},
      {nullptr, "c1", nullptr, false},
      {"", "c1", nullptr, false},
      {"usr_a", nullptr, nullptr, false},
      {"usr_a", "", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + "/" + (c.client ? c.client : "(null)") +
                 " " + std::string(c.requested ? c.requested : "(null)").substr(0, 20));
    EXPECT_EQ(id_consent_covers(c.user, c.client, c.requested), c.covered);
  }
}

TEST_F(ConsentTest, StoresWithoutUsableTopLevelCoverNothing) {
  SKIP_UNLESS_FILES_STORE("unusable files");
  // With no file at all, nothing is covered.
  EXPECT_FALSE(id_consent_covers("usr_a", "c1", nullptr));
  // The texts are a truncated object, an array root and a bare string.
  for (const char* text : {"{", "[{\"usr_a\": {\"c1\": {}}}]", "\"usr_a\""}) {
    SCOPED_TRACE(text);
    write_store(text);
    EXPECT_FALSE(id_consent_covers("usr_a", "c1", nullptr));
  }
}

// ---- id_consent_set ----

TEST_F(ConsentTest, SetOnlyWidensAndRestamps) {
  // The first set creates both the user and the record, stamped with the fixture's clock.
  ASSERT_EQ(id_consent_set("usr_a", "c1", "openid"), 0);
  EXPECT_EQ(store_json(), "{\"usr_a\":{\"c1\":" + rec("openid", kNow) + "}}");
  EXPECT_TRUE(id_consent_covers("usr_a", "c1", "openid"));

  struct Step {
    const char* scopes;
    std::string expected;
  } steps[] = {
      {"profile", "openid profile"},
      {"openid", "openid profile"},
      {nullptr, "openid profile"},
      {"", "openid profile"},
      {"email,profile\topenid  email", "openid profile email"},
  };
  // The clock moves on each step, so the stamp changes even when nothing is added (openid, null,
  // empty). New tokens are appended after the stored ones in request order, without duplicates:
  // the last step adds only email.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.scopes ? s.scopes : "(null)");
    FakeClock::advance(1);
    ASSERT_EQ(id_consent_set("usr_a", "c1", s.scopes), 0);
    EXPECT_EQ(store_json(), "{\"usr_a\":{\"c1\":" + rec(s.expected, FakeClock::now()) + "}}");
  }
  // Stores are written pretty-printed.
  EXPECT_NE(store_text().find("\n"), std::string::npos);
}

TEST_F(ConsentTest, SetWithoutScopesCreatesAnEmptyRecord) {
  ASSERT_EQ(id_consent_set("usr_a", "c1", nullptr), 0);
  EXPECT_EQ(store_json(), "{\"usr_a\":{\"c1\":" + rec("", kNow) + "}}");
  // An empty record covers only an empty request.
  EXPECT_TRUE(id_consent_covers("usr_a", "c1", nullptr));
  EXPECT_FALSE(id_consent_covers("usr_a", "c1", "openid"));
}

TEST_F(ConsentTest, SetMovesTheRecordAndAppendsNewUsersAtTheEnd) {
  // u1 holds a and then b; u2 is an empty user.
  write_store("{\"u1\":{\"a\":" + rec("x", 1) + ",\"b\":" + rec("y", 2) + "},\"u2\":{}}");
  ASSERT_EQ(id_consent_set("u1", "a", "z"), 0);
  ASSERT_EQ(id_consent_set("u3", "c", "w"), 0);
  ASSERT_EQ(id_consent_set("u2", "d", nullptr), 0);
  // Setting the existing record a removes it and appends it at the end of u1, so b now comes
  // first. u2, already present, keeps its place and gains d. The new user u3 goes at the end of
  // the top level.
  EXPECT_EQ(store_json(), "{\"u1\":{\"b\":" + rec("y", 2) + ",\"a\":" + rec("x z", kNow) +
                              "},\"u2\":{\"d\":" + rec("", kNow) + "},\"u3\":{\"c\":" +
                              rec("w", kNow) + "}}");
}

// Traces: 250 + 3 + 2 = 255 admits "bcd". 250 + 4 + 2 = 256 refuses "bcde" and ends the merge, so
// "f" is never tried. On an empty list 253 + 2 fits, while 254 + 2 does not, and "openid" after it
// is lost.
TEST_F(ConsentTest, MergeStopsAtTheFirstTokenThatDoesNotFit) {
  const std::string a250(250, 'a');
  const std::string t253(253, 'b');
  const std::string t254(254, 'c');
  struct Case {
    // A stored list keeps its whole tokens while they fit in 255 characters. So 255 d's fill it
    // exactly and drop the stored openid, and 300 e's form an over-long token that is skipped,
    // leaving room for openid.
    std::string previous;  // stored "scopes"
    std::string added;
    std::string expected;
  } cases[] = {
      // A token fits while length + its length + 2 stays within 255.
      {a250, "bcd e", a250 + " bcd"},
      {a250, "bcde f", a250},
      {"", t253, t253},
      {"", t254 + " openid", ""},
      // Skipped tokens do not end the merge.
      {"", kLong256 + " openid", "openid"},
      {"openid", "openid openid profile", "openid profile"},
      // A hand-written list longer than a record keeps its whole tokens only.
      {a250 + " emailxyz", "", a250},
      {std::string(255, 'd') + " openid", "", std::string(255, 'd')},
      {std::string(300, 'e'), "openid", "openid"},
      {"openid\\t,profile", "email", "openid\\t,profile email"},  // JSON escapes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.previous.size()) + " + " + c.added.substr(0, 20));
    // rec does not escape, so "openid\\t,profile" reaches the file as a JSON-escaped tab. The
    // stored list keeps its own separators, and email is appended after a blank.
    write_store("{\"u\":{\"c\":" + rec(c.previous, 1) + "}}");
    ASSERT_EQ(id_consent_set("u", "c", c.added.c_str()), 0);
    // compact_json puts the expectation in the same yyjson form as store_json, so escaped and
    // plain text compare alike.
    EXPECT_EQ(store_json(), compact_json("{\"u\":{\"c\":" + rec(c.expected, kNow) + "}}"));
  }
}

TEST_F(ConsentTest, SetReplacesValuesOfTheWrongType) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: duplicate names, values of the wrong type");
  struct Case {
    const char* before;
    std::string after;
  } cases[] = {
      // Every member of the user's name goes when the first is not an object.
      {R"({"u":"x","v":{},"u":{"c":{"scopes":"email","granted":1}}})",
       "{\"v\":{},\"u\":{\"c\":" + rec("openid", kNow) + "}}"},
      // A first client record that is not an object gives no previous scopes.
      {R"({"u":{"c":"x","c":{"scopes":"email","granted":1},"d":{}}})",
       "{\"u\":{\"d\":{},\"c\":" + rec("openid", kNow) + "}}"},
      {R"({"u":{"c":{"scopes":7,"granted":"1"}}})", "{\"u\":{\"c\":" + rec("openid", kNow) + "}}"},
  };
  // The third case: a number for scopes and a string for granted give no previous scopes; the
  // record is replaced and restamped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    write_store(c.before);
    ASSERT_EQ(id_consent_set("u", "c", "openid"), 0);
    EXPECT_EQ(store_json(), c.after);
  }
}

TEST_F(ConsentTest, SetStartsAfreshFromAnUnusableStoreAndKeepsItAside) {
  SKIP_UNLESS_FILES_STORE("unusable files are kept aside");
  // Each text is unusable in its own way: a truncated object, an array root, a bare number.
  for (const char* text : {"{\"u\":", "[{\"u\":{}}]", "17"}) {
    SCOPED_TRACE(text);
    FakeClock::advance(1);  // each kept copy is named by its time
    write_store(text);
    ASSERT_EQ(id_consent_set("u", "c", "openid"), 0);
    EXPECT_EQ(store_json(), "{\"u\":{\"c\":" + rec("openid", FakeClock::now()) + "}}");
    // The copy is named after the store, then ".corrupt-", then the clock value when the set ran.
    std::string kept = store_path() + ".corrupt-" + std::to_string(FakeClock::now());
    ASSERT_TRUE(TempDataDir::exists(kept));
    // The kept copy holds the bad text byte for byte.
    EXPECT_EQ(TempDataDir::read_file(kept), text);
  }
}

TEST_F(ConsentTest, RacingSetsLoseNoScope) {
  constexpr int kProcs = 8;
  // run_at_once starts kProcs calls together, each adding its own scope s<i> to the same record.
  // Every call must return 0 and every scope must survive, so no set may save a merge built on a
  // stale read.
  std::vector<int> rcs = run_at_once(kProcs, [](int i) {
    return id_consent_set("u", "c", ("s" + std::to_string(i)).c_str());
  });
  EXPECT_EQ(rcs, std::vector<int>(kProcs, 0));
  for (int i = 0; i < kProcs; ++i) {
    EXPECT_TRUE(id_consent_covers("u", "c", ("s" + std::to_string(i)).c_str())) << i;
  }
}

// ---- id_consent_revoke ----

TEST_F(ConsentTest, RevokeRemovesOnlyThePairAndKeepsTheUser) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: duplicate names");
  // User u holds client c twice, with d between them; w is not an object.
  write_store("{\"u\":{\"c\":" + rec("a", 1) + ",\"d\":" + rec("b", 2) + ",\"c\":" + rec("e", 3) +
              "},\"v\":{\"c\":" + rec("f", 4) + "},\"w\":\"x\"}");
  ASSERT_EQ(id_consent_revoke("u", "c"), 0);
  // Every record named c under u is removed, the duplicate too. v's c and the non-object w stay.
  EXPECT_EQ(store_json(),
            "{\"u\":{\"d\":" + rec("b", 2) + "},\"v\":{\"c\":" + rec("f", 4) + "},\"w\":\"x\"}");
  EXPECT_FALSE(id_consent_covers("u", "c", nullptr));
  ASSERT_EQ(id_consent_revoke("u", "d"), 0);
  // Removing the last record leaves u as an empty object rather than removing it.
  const std::string emptied = "{\"u\":{},\"v\":{\"c\":" + rec("f", 4) + "},\"w\":\"x\"}";
  EXPECT_EQ(store_json(), emptied);
  // A pair already gone, an unknown user, a user that is not an object, a client the user lacks:
  // each returns 0 and leaves the content as it was.
  const char* const pairs[][2] = {{"u", "c"}, {"x", "c"}, {"w", "c"}, {"v", "d"}};
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::string(p[0]) + "/" + p[1]);
    EXPECT_EQ(id_consent_revoke(p[0], p[1]), 0);
    EXPECT_EQ(store_json(), emptied);
  }
  // Written back even when nothing was removed.
  write_store(emptied);
  ASSERT_EQ(id_consent_revoke("x", "c"), 0);
  // The store was planted compact; the save rewrites it in its own layout, so the bytes differ
  // while the content matches.
  EXPECT_NE(store_text(), emptied);
  EXPECT_EQ(store_json(), emptied);
}

// What a consent let the client obtain ends with it: that client's refresh tokens
// and open codes for that user, nothing of another client or user.
TEST_F(ConsentTest, RevokeEndsThatClientsRefreshTokensAndCodesForTheUser) {
  ASSERT_EQ(id_consent_set("u", "c", "openid offline_access"), 0);
  char mine[64], other_client[64], other_user[64], code[64], other_code[64];
  ASSERT_EQ(id_refresh_token_create("u", "n", "c", nullptr, mine, sizeof mine), 0);
  ASSERT_EQ(id_refresh_token_create("u", "n", "d", nullptr, other_client, sizeof other_client), 0);
  ASSERT_EQ(id_refresh_token_create("v", "n", "c", nullptr, other_user, sizeof other_user), 0);
  ASSERT_EQ(id_auth_code_create("u", "n", "c", nullptr, nullptr, nullptr, nullptr, code, sizeof code), 0);
  ASSERT_EQ(id_auth_code_create("u", "n", "d", nullptr, nullptr, nullptr, nullptr, other_code, sizeof other_code), 0);
  ASSERT_EQ(id_consent_revoke("u", "c"), 0);
  EXPECT_FALSE(id_refresh_token_find(mine, nullptr));
  EXPECT_TRUE(id_refresh_token_find(other_client, nullptr));
  EXPECT_TRUE(id_refresh_token_find(other_user, nullptr));
  // -1 shows the code of the revoked pair is gone, while the other client's code for the same user
  // is still consumed.
  EXPECT_EQ(id_auth_code_consume(code, "c", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(id_auth_code_consume(other_code, "d", nullptr, nullptr, nullptr), 0);
}

TEST_F(ConsentTest, RevokeWithoutAReadableStoreIsANoOp) {
  SKIP_UNLESS_FILES_STORE("unreadable files");
  EXPECT_EQ(id_consent_revoke("u", "c"), 0);
  // Revoking with no file returns 0 and creates none.
  EXPECT_FALSE(store_exists());
  for (const char* text : {"{\"u\":", "[{\"u\":{\"c\":{}}}]"}) {
    SCOPED_TRACE(text);
    write_store(text);
    EXPECT_EQ(id_consent_revoke("u", "c"), 0);
    // Unusable text stays byte for byte. Unlike set, revoke keeps no .corrupt copy, as the last
    // check confirms.
    EXPECT_EQ(store_text(), text);
  }
  EXPECT_EQ(files_starting("consents.json.corrupt"), std::vector<std::string>{});
}

// ---- refusals and faults of set and revoke ----

TEST_F(ConsentTest, MissingIdentifiersAreRefusedWithoutWriting) {
  struct Case {
    const char* user;
    const char* client;
  } cases[] = {{nullptr, "c"}, {"", "c"}, {"u", nullptr}, {"u", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + "/" + (c.client ? c.client : "(null)"));
    EXPECT_EQ(id_consent_set(c.user, c.client, "openid"), -1);
    EXPECT_EQ(id_consent_revoke(c.user, c.client), -1);
    // Null or empty ids make both calls return -1 before any store file exists.
    EXPECT_FALSE(store_exists());
  }
}

TEST_F(ConsentTest, LockAndSaveFailuresLeaveTheStoreAsItWas) {
  SKIP_UNLESS_FILES_STORE("the file lock and failing file system calls of a save");
  const std::string before = "{\"u\":{\"c\":" + rec("openid", 1) + "}}";
  write_store(before);
  {
    // Replacing sleep_ms with no_sleep keeps any waiting on the held lock from taking real time.
    platform().sleep_ms = no_sleep;
    id_lock held;
    // While this process holds the consents.json lock, set and revoke return -1 and the text stays
    // as planted.
    ASSERT_EQ(id_lock_acquire_wait(&held, "consents.json", 0), 0);
    EXPECT_EQ(id_consent_set("u", "c", "email"), -1);
    EXPECT_EQ(id_consent_revoke("u", "c"), -1);
    EXPECT_EQ(store_text(), before);
    id_lock_release(&held);
  }
  // Each entry of kSaveFaults makes one step of a save fail. The platform table is copied before
  // and restored after, so each fault starts from working calls.
  for (const SaveFault& f : kSaveFaults) {
    SCOPED_TRACE(f.what);
    zeb_platform_ops saved = platform();
    f.inject(platform());
    EXPECT_EQ(id_consent_set("u", "c", "email"), -1);
    EXPECT_EQ(id_consent_revoke("u", "c"), -1);
    platform() = saved;
    EXPECT_EQ(store_text(), before);
    // A failed save also leaves no .tmp file beside the store.
    EXPECT_FALSE(TempDataDir::exists(store_path() + ".tmp"));
  }
}

// ---- id_consent_list_json ----

TEST_F(ConsentTest, ListingOfAStoreWithoutConsentsIsEmpty) {
  SKIP_UNLESS_FILES_STORE("unusable files");
  // No file lists as "[]".
  EXPECT_EQ(take(id_consent_list_json()), "[]");
  // A truncated object, an array root, an empty object and a user whose value is a number all list
  // as "[]".
  for (const char* text : {"{\"u\":", "[{\"u\":{\"c\":{}}}]", "{}", "{\"u\":{},\"v\":7}"}) {
    SCOPED_TRACE(text);
    write_store(text);
    EXPECT_EQ(take(id_consent_list_json()), "[]");
  }
}

TEST_F(ConsentTest, ListingIsCompactInFileOrder) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: duplicate names, records that are not objects");
  write_store(R"({
    "u1": {"c1": {"scopes": "openid", "granted": 7},
           "c2": {"granted": -3, "scopes": 5}},
    "u2": "not a user",
    "u3": {"c3": "not a record", "c4": {}},
    "usr_\u00e9": {"cl\"i": {"scopes": "a\tb", "granted": 9007199254740993, "extra": 1}},
    "u5": {"c5": {"scopes": "x", "granted": "9"}, "c6": {"scopes": "y", "granted": 1.5}},
    "u1": {"c1": {"scopes": "later", "granted": 8}}
  })");
  EXPECT_EQ(take(id_consent_list_json()),
            "[{\"user_id\":\"u1\",\"client_id\":\"c1\",\"scopes\":\"openid\",\"granted\":7},"
            "{\"user_id\":\"u1\",\"client_id\":\"c2\",\"scopes\":\"\",\"granted\":-3},"
            "{\"user_id\":\"u3\",\"client_id\":\"c4\",\"scopes\":\"\",\"granted\":0},"
            "{\"user_id\":\"usr_\xC3\xA9\",\"client_id\":\"cl\\\"i\",\"scopes\":\"a\\tb\","
            "\"granted\":9007199254740993},"
            "{\"user_id\":\"u5\",\"client_id\":\"c5\",\"scopes\":\"x\",\"granted\":0},"
            "{\"user_id\":\"u5\",\"client_id\":\"c6\",\"scopes\":\"y\",\"granted\":0},"
            "{\"user_id\":\"u1\",\"client_id\":\"c1\",\"scopes\":\"later\",\"granted\":8}]");
}

TEST_F(ConsentTest, ListingShowsWhatSetRecorded) {
  ASSERT_EQ(id_consent_set("usr_a", "c1", "openid profile"), 0);
  // A record made by set lists with its scopes as given and the fixture's kNow stamp.
  EXPECT_EQ(take(id_consent_list_json()),
            "[{\"user_id\":\"usr_a\",\"client_id\":\"c1\",\"scopes\":\"openid profile\","
            "\"granted\":" + std::to_string(kNow) + "}]");
}

}  // namespace
