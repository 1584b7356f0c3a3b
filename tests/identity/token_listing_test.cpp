/*
 * Checks the JSON listing of tokens.json by writing a store through the TokenStoreTest fixture and
 * comparing the whole malloc'd text byte for byte. The listing always has three arrays: sessions,
 * refresh and rotated. Session records keyed by id come out as objects that start with session_id.
 * Refresh records gain token_masked and lose family. Rotated entries are copied without any
 * filter. Members of the wrong type are dropped or read as 0, non-objects in the arrays become {},
 * and auth_codes never appears.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "identity_common.h"
#include "token_store_fixture.h"
#include "test_store.h"

namespace {

constexpr char kEmpty[] = R"({"sessions":[],"refresh":[],"rotated":[]})";

// 46 characters, as issued.
#define RT "rt_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG"

// One of each shape the listing meets: records of several users and none, members
// of the wrong types, duplicates, non-objects, an expired token.
constexpr char kStore[] = R"({
  "sessions": {
    "s1": {"user_id": "u1", "username": "alice", "created_at": 100, "expires_at": 200},
    "s2": "not an object",
    "s3": {"username": "nobody", "created_at": "x"},
    "s4": {"user_id": 7, "expires_at": 1.5, "extra": true},
    "s5": {"user_id": "u2", "created_at": 1, "expires_at": 2},
    "s6": {"user_id": "u1", "user_id": "u2", "expires_at": -5}
  },
  "auth_codes": {"c": {"user_id": "u1"}},
  "refresh": [
    {"token": ")" RT R"(", "user_id": "u1", "username": "alice", "client_id": "client_a",
     "scope": "openid", "family": "f", "expires_at": 1},
    {"token": "abcdefghijkl", "user_id": "u2", "expires_at": "soon"},
    {"token": "abcdefghijklm", "client_id": "c"},
    {"token": 5, "user_id": "u1", "scope": 7},
    "rt_string",
    {"token": "", "user_id": "u1", "expires_at": 4294967296}
  ],
  "rotated": [{"token": "rt_a", "family": "rt_0"}, 3, {"token": "rt_b", "family": null}]
})";

const std::string kSessionsU1 =
    R"({"session_id":"s1","user_id":"u1","username":"alice","created_at":100,"expires_at":200})";
// s6 names user_id twice: only the first value, u1, is listed, and the negative expiry passes
// through unchanged.
const std::string kSessionU1Dup = R"({"session_id":"s6","user_id":"u1","expires_at":-5})";
// The 46-character token is masked to its first six and last six characters, rt_012 and BCDEFG,
// joined by three dots; family is left out.
const std::string kRefreshU1 =
    R"({"token":")" RT R"(","token_masked":"rt_012...BCDEFG","user_id":"u1","username":"alice",)"
    R"("client_id":"client_a","scope":"openid","expires_at":1})";
// Left of the record whose token and scope are numbers: both are dropped and only the string
// user_id survives.
const std::string kRefreshU1Odd = R"({"user_id":"u1"})";
// An empty token is fully masked like any token of 12 characters or fewer, and an expiry above 32
// bits is kept whole.
const std::string kRefreshU1Empty =
    R"({"token":"","token_masked":"********","user_id":"u1","expires_at":4294967296})";
// The number 3 becomes an empty object and the null family is dropped.
const std::string kRotated = R"("rotated":[{"token":"rt_a","family":"rt_0"},{},{"token":"rt_b"}])";

class TokenListingTest : public TokenStoreTest {
 protected:
  // Frees the C buffer after copying it; a null result becomes (null) so the comparison fails
  // readably instead of building a string from a null pointer.
  static std::string list(const char* user_id) {
    char* text = id_refresh_token_list_json_scoped(user_id);
    std::string s = text ? text : "(null)";
    std::free(text);
    return s;
  }
};

TEST_F(TokenListingTest, MissingOrUnusableStoreListsThreeEmptyArrays) {
  SKIP_UNLESS_FILES_STORE("unusable files");
  EXPECT_EQ(list(nullptr), kEmpty);
  EXPECT_EQ(list("u1"), kEmpty);
  for (const char* store : {"", "{\"sessions\":", "[]", "\"x\"", "{}",
                            R"({"sessions":[],"refresh":{},"rotated":"x"})"}) {
    SCOPED_TRACE(store);
    write_store(store);
    EXPECT_EQ(list(nullptr), kEmpty);
  }
  EXPECT_FALSE(TempDataDir::exists(store_path() + ".lock"));  // a read takes no lock
}

TEST_F(TokenListingTest, ListsEverythingWithoutAFilter) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: records that are not objects, values of the wrong type");
  write_store(kStore);
  // Every record is listed in file order, including those with no user_id. s2 is dropped because
  // it is not an object, and s3 and s4 keep only their well-typed members plus a 0 for each
  // mistyped number. The 12-character token is fully masked, while the 13-character one shows six
  // characters at each end.
  const std::string all =
      R"({"sessions":[)" + kSessionsU1 +
      R"(,{"session_id":"s3","username":"nobody","created_at":0},)"
      R"({"session_id":"s4","expires_at":0},)"
      R"({"session_id":"s5","user_id":"u2","created_at":1,"expires_at":2},)" +
      kSessionU1Dup + R"(],"refresh":[)" + kRefreshU1 +
      R"(,{"token":"abcdefghijkl","token_masked":"********","user_id":"u2","expires_at":0},)"
      R"({"token":"abcdefghijklm","token_masked":"abcdef...hijklm","client_id":"c"},)" +
      kRefreshU1Odd + ",{}," + kRefreshU1Empty + "]," + kRotated + "}";
  EXPECT_EQ(list(nullptr), all);
  EXPECT_EQ(list(""), all);
  char* text = id_refresh_token_list_json();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text, all);
  std::free(text);
}

TEST_F(TokenListingTest, FilterKeepsOneUsersRecordsAndEveryRotatedEntry) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: records that are not objects, values of the wrong type");
  write_store(kStore);
  // Only records whose user_id is exactly u1 remain, so records with no user_id drop out; rotated
  // is listed in full whatever the filter.
  EXPECT_EQ(list("u1"), R"({"sessions":[)" + kSessionsU1 + "," + kSessionU1Dup +
                            R"(],"refresh":[)" + kRefreshU1 + "," + kRefreshU1Odd + "," +
                            kRefreshU1Empty + "]," + kRotated + "}");
  // The match is case-sensitive and whole: U1 and the prefix u match nothing.
  EXPECT_EQ(list("U1"), R"({"sessions":[],"refresh":[],)" + kRotated + "}");
  EXPECT_EQ(list("u"), R"({"sessions":[],"refresh":[],)" + kRotated + "}");
}

// Masks count characters, so a token outside ASCII is never cut inside a character
// (which would make the whole listing unwritable).
TEST_F(TokenListingTest, MaskCountsCharactersNotBytes) {
  // Each é is two bytes in UTF-8, so e12 is 12 characters but 24 bytes, and six, its first 12
  // bytes, is six characters.
  std::string e12, e13;
  for (int i = 0; i < 12; ++i) e12 += "\u00e9";
  e13 = e12 + "\u00e9";
  write_store(R"({"refresh":[{"token":")" + e12 + R"("},{"token":")" + e13 + R"("},{"token":"a)" +
              e12 + R"("}]})");
  const std::string six = e12.substr(0, 12);
  // 12 é are fully masked; 13 é show six at each end; a plus 12 é shows a and five é (10 bytes),
  // then the last six.
  EXPECT_EQ(list(nullptr), R"({"sessions":[],"refresh":[{"token":")" + e12 +
                               R"(","token_masked":"********"},{"token":")" + e13 +
                               R"(","token_masked":")" + six + "..." + six + R"("},{"token":"a)" +
                               e12 + R"(","token_masked":"a)" + e12.substr(0, 10) + "..." + six +
                               R"("}],"rotated":[]})");
}

}  // namespace
