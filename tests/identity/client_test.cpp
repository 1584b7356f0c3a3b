/*
 * Tests the client registry kept in clients.json under a temporary data directory: creation,
 * lookup, secret checks, deletion, listing and redirect-URI edits. The fixture reads and writes
 * the file as raw text. Its `create` wrapper presets the output buffers so tests can see whether a
 * call wrote them. Hand-written files pin how lookup, deletion and listing treat duplicates,
 * wrongly typed members and unreadable content. `PlatformFault` swaps in failing getrandom or
 * rename operations. Tests that depend on raw file content are skipped unless
 * `SKIP_UNLESS_FILES_STORE` lets them run.
 */
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fault.h"
#include "identity_common.h"
#include "temp_dir.h"
#include "test_store.h"

namespace {

class ClientTest : public TempDataDirTest {
 protected:
  std::string clients_path() const { return dir.path("clients.json"); }
  std::string read_clients() const { return dir.read_store("clients.json"); }
  void write_clients(const std::string& json) const { dir.write_store("clients.json", json); }

  struct Created {
    int rc;
    std::string id, secret;
  };
  // Both buffers start as "untouched", so a refused creation can be seen to leave its outputs
  // alone; no message buffer is passed.
  Created create(const char* name, const char* uri, const char* scopes, bool is_public) {
    char id[64], secret[64];
    std::strcpy(id, "untouched");
    std::strcpy(secret, "untouched");
    int rc = id_client_create(name, uri, scopes, id, sizeof id, secret, sizeof secret, is_public,
                              nullptr, 0);
    return {rc, id, secret};
  }
};

// Takes ownership of a malloc'd string from the listing call, so the unique_ptr frees it with
// `std::free`. The return value is built before `owned` is destroyed. A null result becomes
// "(null)" so tests can compare it like any other text.
std::string take(char* text) {
  std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
  return text ? text : "(null)";
}

// The member names of the object at position i of the JSON array in text.
std::vector<std::string> member_names(const std::string& text, size_t i) {
  std::vector<std::string> names;
  yyjson_doc* doc = yyjson_read(text.data(), text.size(), 0);
  yyjson_val* obj = yyjson_arr_get(yyjson_doc_get_root(doc), i);
  size_t idx, max;
  yyjson_val *k, *v;
  // `yyjson_obj_foreach` walks the members in file order, and `emplace_back` copies each key into
  // a `std::string` before the document is freed.
  yyjson_obj_foreach(obj, idx, max, k, v) names.emplace_back(yyjson_get_str(k));
  yyjson_doc_free(doc);
  return names;
}

// True only if every byte is in the base64url alphabet; an empty string also passes.
bool is_base64url(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST_F(ClientTest, ConfidentialClientIsStoredAndFound) {
  Created c = create("Shop", "https://shop.example/cb", "openid email", false);
  ASSERT_EQ(c.rc, 0);
  // 18 bytes is the 7-byte "client_" prefix plus 11 base64url characters. The secret's 26 bytes
  // are "sec_" (4) plus 22.
  ASSERT_EQ(c.id.size(), 18u);
  EXPECT_EQ(c.id.rfind("client_", 0), 0u);
  EXPECT_TRUE(is_base64url(c.id.substr(7)));
  ASSERT_EQ(c.secret.size(), 26u);
  EXPECT_EQ(c.secret.rfind("sec_", 0), 0u);
  EXPECT_TRUE(is_base64url(c.secret.substr(4)));

  // A confidential record is written with these members in this order and carries no "public"
  // member.
  EXPECT_EQ(member_names(read_clients(), 0),
            (std::vector<std::string>{"client_id", "name", "secret", "scopes", "redirect_uris"}));

  id_client rec;
  // Filled with 0x5A so the empty second slot below proves the record is zeroed before it is
  // filled.
  std::memset(&rec, 0x5A, sizeof rec);
  ASSERT_TRUE(id_client_find_by_id(c.id.c_str(), &rec));
  EXPECT_STREQ(rec.client_id, c.id.c_str());
  EXPECT_STREQ(rec.name, "Shop");
  EXPECT_STREQ(rec.secret, c.secret.c_str());
  EXPECT_STREQ(rec.scopes, "openid email");
  EXPECT_FALSE(rec.is_public);
  ASSERT_EQ(rec.redirect_uri_count, 1);
  EXPECT_STREQ(rec.redirect_uris[0], "https://shop.example/cb");
  EXPECT_STREQ(rec.redirect_uris[1], "");  // zeroed before filling
  EXPECT_TRUE(id_client_verify_secret(&rec, c.secret.c_str()));
  EXPECT_TRUE(id_client_find_by_id(c.id.c_str(), nullptr));
}

TEST_F(ClientTest, PublicClientHasNoSecretAndDefaultScopes) {
  // Both a null and an empty scopes argument fall back to "openid profile". A public client gets
  // an empty secret in the output and in the record.
  for (const char* scopes : {static_cast<const char*>(nullptr), ""}) {
    Created c = create("App", "http://localhost:3000/", scopes, true);
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.secret, "");
    id_client rec;
    ASSERT_TRUE(id_client_find_by_id(c.id.c_str(), &rec));
    EXPECT_TRUE(rec.is_public);
    EXPECT_STREQ(rec.secret, "");
    EXPECT_STREQ(rec.scopes, "openid profile");
  }
  std::string file = read_clients();
  // Both rounds append a client; index 0 is the first one. Its file form has "public" in place of
  // "secret" and no "secret" member at all.
  EXPECT_EQ(member_names(file, 0),
            (std::vector<std::string>{"client_id", "name", "public", "scopes", "redirect_uris"}));
  EXPECT_NE(file.find("\"public\": true"), std::string::npos);
  EXPECT_EQ(file.find("\"secret\""), std::string::npos);
}

TEST_F(ClientTest, NewClientsAreAppendedWithFreshIds) {
  Created a = create("A", "https://a/", nullptr, false);
  Created b = create("B", "https://b/", nullptr, false);
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(b.rc, 0);
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.secret, b.secret);
  std::string file = read_clients();
  // The second client comes after the first in the file, so creation appends.
  EXPECT_LT(file.find(a.id), file.find(b.id));
  EXPECT_TRUE(id_client_find_by_id(a.id.c_str(), nullptr));
}

// Validation happens before anything is stored. A missing or empty name or URI gives -1, and a URI
// the rules refuse gives -3. In every case the message is written, the id buffer is untouched and
// no clients.json appears.
TEST_F(ClientTest, RefusedCreationsWriteNothing) {
  struct {
    const char* name;
    const char* uri;
    int rc;
    const char* msg;
  } cases[] = {
      {nullptr, "https://a/", -1, "missing name or redirect_uri"},
      {"", "https://a/", -1, "missing name or redirect_uri"},
      {"A", nullptr, -1, "missing name or redirect_uri"},
      {"A", "", -1, "missing name or redirect_uri"},
      {"A", "ftp://x", -3, "redirect_uri must be an absolute http:// or https:// URL"},
      {"A", "https://a/#top", -3, "redirect_uri must not contain a fragment (#...)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.name ? k.name : "(null)") + " " + (k.uri ? k.uri : "(null)"));
    char id[32] = "untouched", msg[96];
    std::memset(msg, 'x', sizeof msg);
    EXPECT_EQ(id_client_create(k.name, k.uri, nullptr, id, sizeof id, nullptr, 0, false, msg,
                               sizeof msg),
              k.rc);
    EXPECT_STREQ(msg, k.msg);
    EXPECT_STREQ(id, "untouched");
    EXPECT_FALSE(TempDataDir::exists(clients_path()));
  }
}

// One round fails getrandom and the other fails the rename at save. The fault object lives for a
// single iteration, so the failing op covers both calls in that round. Each call returns -1,
// leaves its outputs as they were, leaves the file byte for byte as before, and leaves no
// clients.json.tmp behind.
TEST_F(ClientTest, FailuresOfRandomSourceOrSaveLeaveStoreAndOutputsAlone) {
  SKIP_UNLESS_FILES_STORE("a failing rename of the file");
  ASSERT_EQ(create("Old", "https://old/", nullptr, false).rc, 0);
  const std::string before = read_clients();
  for (bool fail_random : {true, false}) {
    SCOPED_TRACE(fail_random ? "getrandom fails" : "rename fails");
    PlatformFault fault;
    if (fail_random) {
      fault.ops().getrandom = fail_getrandom;
    } else {
      fault.ops().rename = fail_rename;
    }
    char msg[32] = "stale";
    Created c = create("New", "https://new/", nullptr, false);
    EXPECT_EQ(c.rc, -1);
    EXPECT_EQ(c.id, "untouched");
    EXPECT_EQ(c.secret, "untouched");
    // A store failure clears the message but gives no reason of its own.
    EXPECT_EQ(id_client_create("New", "https://new/", nullptr, nullptr, 0, nullptr, 0, true, msg,
                               sizeof msg),
              -1);
    EXPECT_STREQ(msg, "");
    EXPECT_EQ(read_clients(), before);
    EXPECT_FALSE(TempDataDir::exists(clients_path() + ".tmp"));
  }
}

TEST_F(ClientTest, OutputsAreCutToTheirCapacities) {
  char id[8], secret[8];
  std::memset(id, '#', sizeof id);
  std::memset(secret, '#', sizeof secret);
  // Capacity 5 gives "clie" plus a terminator and leaves `id[5]`. Capacity 6 gives a 5-byte secret
  // beginning with "sec_" and leaves `secret[6]`.
  ASSERT_EQ(id_client_create("A", "https://a/", nullptr, id, 5, secret, 6, false, nullptr, 0), 0);
  EXPECT_STREQ(id, "clie");
  EXPECT_EQ(id[5], '#');
  EXPECT_EQ(std::string(secret).rfind("sec_", 0), 0u);
  EXPECT_EQ(std::strlen(secret), 5u);
  EXPECT_EQ(secret[6], '#');
}

// Lookup skips elements that are not objects and records whose `client_id` is not a string. The
// first duplicate member and the first matching record win. Wrongly typed secret, public and
// scopes read as empty or false. A numeric secret cannot be verified, not even as "5".
// redirect_uris keeps at most 8 slots, in order, so the 9th and 10th never match. A
// `redirect_uris` that is not an array gives a count of 0.
TEST_F(ClientTest, LookupReadsHandWrittenStoresByTheSharedRules) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: duplicate names, members of the wrong type");
  write_clients(R"([
    "not a client",
    {"client_id": 7, "name": "numeric id"},
    {"client_id": "c1", "client_id": "shadow", "name": "first", "name": "second",
     "secret": 5, "public": "true", "scopes": ["x"],
     "redirect_uris": ["https://1/", 2, "https://3/", "https://4/", "https://5/",
                       "https://6/", "https://7/", "https://8/", "https://9/", "https://10/"]},
    {"client_id": "c2", "public": true, "redirect_uris": "https://not-an-array/"},
    {"client_id": "c1", "name": "later duplicate"}
  ])");
  id_client rec;
  ASSERT_TRUE(id_client_find_by_id("c1", &rec));
  EXPECT_STREQ(rec.name, "first");
  EXPECT_STREQ(rec.secret, "");
  EXPECT_STREQ(rec.scopes, "");
  EXPECT_FALSE(rec.is_public);
  ASSERT_EQ(rec.redirect_uri_count, 8);
  EXPECT_STREQ(rec.redirect_uris[1], "");  // a non-string element still takes its slot
  EXPECT_STREQ(rec.redirect_uris[7], "https://8/");
  EXPECT_TRUE(id_client_validate_redirect_uri(&rec, "https://8/"));
  EXPECT_FALSE(id_client_validate_redirect_uri(&rec, "https://9/"));
  EXPECT_FALSE(id_client_validate_redirect_uri(&rec, "https://10/"));
  EXPECT_FALSE(id_client_verify_secret(&rec, "5"));

  ASSERT_TRUE(id_client_find_by_id("c2", &rec));
  EXPECT_TRUE(rec.is_public);
  EXPECT_EQ(rec.redirect_uri_count, 0);

  // Ids match exactly and by case only. A shadowed duplicate id, a number's text, a prefix, an
  // empty id and null all find nothing.
  for (const char* id : {"shadow", "7", "C1", "c", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(id ? id : "(null)");
    EXPECT_FALSE(id_client_find_by_id(id, &rec));
  }
}

// A missing file, an empty array, an object root, a truncated array, empty text and a bare word
// all find nothing.
TEST_F(ClientTest, LookupOfUnusableStoresFindsNothing) {
  SKIP_UNLESS_FILES_STORE("unusable files");
  EXPECT_FALSE(id_client_find_by_id("c1", nullptr));  // no file
  for (const char* file : {"[]", "{\"client_id\": \"c1\"}", "[{\"client_id\": \"c1\"}", "", "nul"}) {
    SCOPED_TRACE(file);
    write_clients(file);
    EXPECT_FALSE(id_client_find_by_id("c1", nullptr));
  }
}

// A redirect URI matches exactly or not at all: one the record cannot hold whole
// is refused at registration, and a longer one written by hand never matches, not
// even by its first 255 bytes.
TEST_F(ClientTest, RedirectUrisTheRecordCannotHoldAreRefusedAndNeverMatch) {
  const std::string fits = "https://rp.example/" + std::string(255 - 19, 'p');
  ASSERT_EQ(fits.size(), 255u);
  Created c = create("Long", fits.c_str(), nullptr, true);
  ASSERT_EQ(c.rc, 0);
  const std::string before = read_clients();
  // 256- and 300-byte URIs are both refused with -3, and the file stays unchanged.
  for (size_t extra : {1u, 45u}) {
    std::string longer = fits + std::string(extra, 'q');
    SCOPED_TRACE(longer.size());
    char id[32] = "untouched", msg[96];
    EXPECT_EQ(id_client_create("Longer", longer.c_str(), nullptr, id, sizeof id, nullptr, 0, true, msg,
                               sizeof msg),
              -3);
    EXPECT_STREQ(msg, "redirect_uri too long (max 255 bytes)");
    EXPECT_STREQ(id, "untouched");
    EXPECT_EQ(read_clients(), before);
  }

  // 19 + 300 = 319 bytes, too long for a 255-byte slot.
  const std::string cut = "https://rp.example/" + std::string(300, 'c');
  write_clients(R"([{"client_id": "c1", "public": true, "redirect_uris": [")" + cut + R"(", ")" + fits +
                R"(", "https://rp.example/a\u0000b", "https://rp.example/ok"]}])");
  id_client rec;
  ASSERT_TRUE(id_client_find_by_id("c1", &rec));
  ASSERT_EQ(rec.redirect_uri_count, 4);
  EXPECT_STREQ(rec.redirect_uris[0], "");  // too long for its slot
  EXPECT_EQ(rec.redirect_uris[1], fits);
  EXPECT_STREQ(rec.redirect_uris[2], "");  // a NUL inside
  EXPECT_STREQ(rec.redirect_uris[3], "https://rp.example/ok");
  // An emptied slot matches nothing. Neither the whole 319-byte URI, its 255- or 254-byte
  // prefixes, the part before the NUL, nor an empty string is accepted.
  for (const std::string& presented :
       {cut, cut.substr(0, 255), cut.substr(0, 254), std::string("https://rp.example/a"), std::string("")}) {
    SCOPED_TRACE(presented);
    EXPECT_FALSE(id_client_validate_redirect_uri(&rec, presented.c_str()));
  }
  EXPECT_TRUE(id_client_validate_redirect_uri(&rec, fits.c_str()));
  EXPECT_TRUE(id_client_validate_redirect_uri(&rec, "https://rp.example/ok"));
}

// Built in memory, so no store is needed. A confidential secret matches only byte for byte at full
// length and in the same case. A null or empty presented secret fails. A public client fails for
// any secret, and a null client fails.
TEST(ClientVerifySecret, CaseTable) {
  id_client confidential{};
  std::strcpy(confidential.secret, "sec_abcdefghijklmnopqrstuv");
  id_client pub{};
  pub.is_public = true;
  struct {
    const id_client* client;
    const char* presented;
    bool ok;
  } cases[] = {
      {&confidential, "sec_abcdefghijklmnopqrstuv", true},
      {&confidential, "sec_abcdefghijklmnopqrstuvw", false},
      {&confidential, "sec_abcdefghijklmnopqrstu", false},
      {&confidential, "sec_abcdefghijklmnopqrstuV", false},
      {&confidential, "Sec_abcdefghijklmnopqrstuv", false},
      {&confidential, "", false},
      {&confidential, nullptr, false},
      {&pub, "", false},
      {&pub, "anything", false},
      {nullptr, "sec_abcdefghijklmnopqrstuv", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.client == &pub ? "public " : "") +
                 (k.presented ? k.presented : "(null)"));
    EXPECT_EQ(id_client_verify_secret(k.client, k.presented), k.ok);
  }
}

TEST_F(ClientTest, DeleteRemovesOnlyTheNamedClient) {
  Created a = create("A", "https://a/", nullptr, false);
  Created b = create("B", "https://b/", nullptr, true);
  ASSERT_EQ(a.rc | b.rc, 0);
  // Deleting one client leaves the other findable.
  EXPECT_EQ(id_client_delete(a.id.c_str()), 0);
  EXPECT_FALSE(id_client_find_by_id(a.id.c_str(), nullptr));
  EXPECT_TRUE(id_client_find_by_id(b.id.c_str(), nullptr));

  const std::string before = read_clients();
  // Deleting the already-deleted id, an unknown id, an empty id or null returns -1 and leaves the
  // file byte for byte as it was.
  for (const char* id : {a.id.c_str(), "client_unknown", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(id ? id : "(null)");
    EXPECT_EQ(id_client_delete(id), -1);
    EXPECT_EQ(read_clients(), before);
  }
}

// With no file, deletion returns -1 and does not create one. With an object root or a truncated
// array it returns -1 and leaves the text unchanged.
TEST_F(ClientTest, DeleteRefusesUnusableStoresWithoutWriting) {
  SKIP_UNLESS_FILES_STORE("unusable files");
  EXPECT_EQ(id_client_delete("c1"), -1);
  EXPECT_FALSE(TempDataDir::exists(clients_path()));
  for (const char* file : {"{\"client_id\": \"c1\"}", "[{\"client_id\": \"c1\"},"}) {
    SCOPED_TRACE(file);
    write_clients(file);
    EXPECT_EQ(id_client_delete("c1"), -1);
    EXPECT_EQ(read_clients(), file);
  }
}

// Two records share an id. The first deletion fails at the rename; had it removed "one" anyway,
// the second would remove "two" and the lookup would fail. Finding "two" shows only "one" went,
// and only on the second call.
TEST_F(ClientTest, DeleteTakesTheFirstMatchAndReportsAFailedSave) {
  SKIP_UNLESS_FILES_STORE("hand-edited duplicates and a failing rename of the file");
  write_clients(R"([{"client_id": "c1", "name": "one"}, {"client_id": "c1", "name": "two"}])");
  {
    PlatformFault fault;
    fault.ops().rename = fail_rename;
    EXPECT_EQ(id_client_delete("c1"), -1);
  }
  ASSERT_EQ(id_client_delete("c1"), 0);
  id_client rec;
  ASSERT_TRUE(id_client_find_by_id("c1", &rec));
  EXPECT_STREQ(rec.name, "two");
}

// Listing replaces each string secret with `secret_prefix`. That is its first 8 bytes, the whole
// value when shorter ("short"), or "" when absent. In c5, "sec_abc" is 7 bytes and é takes two, so
// the prefix stops at 7 rather than split the character. A non-string secret stays as it was, with
// an empty prefix. `secret_prefix` goes after the existing members, and "public" is added as false
// only where it is missing. Elements that are not records pass through.
TEST_F(ClientTest, ListingMasksSecrets) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: members of the wrong type, an element that is no record");
  write_clients(R"([
    {"client_id": "c1", "name": "conf", "secret": "sec_ABCDEFGHIJ", "scopes": "openid"},
    {"client_id": "c2", "name": "pub", "public": true},
    {"client_id": "c3", "secret": "short", "secret": 9},
    {"client_id": "c4", "secret": 42, "public": "no"},
    {"client_id": "c5", "secret": "sec_abc\u00e9x"},
    7
  ])");
  EXPECT_EQ(take(id_client_list_json()),
            R"([{"client_id":"c1","name":"conf","scopes":"openid","secret_prefix":"sec_ABCD","public":false},)"
            R"({"client_id":"c2","name":"pub","public":true,"secret_prefix":""},)"
            R"({"client_id":"c3","secret_prefix":"short","public":false},)"
            R"({"client_id":"c4","secret":42,"public":"no","secret_prefix":""},)"
            R"({"client_id":"c5","secret_prefix":"sec_abc","public":false},)"
            "7]");
}

TEST_F(ClientTest, ListingOfCreatedClientsShowsEightBytePrefix) {
  Created c = create("Conf", "https://c/", nullptr, false);
  ASSERT_EQ(c.rc, 0);
  std::string list = take(id_client_list_json());
  // The prefix is "sec_" plus 4 characters; neither the full 26-byte secret nor a "secret" member
  // appears.
  EXPECT_NE(list.find("\"secret_prefix\":\"" + c.secret.substr(0, 8) + "\""), std::string::npos);
  EXPECT_EQ(list.find(c.secret), std::string::npos);
  EXPECT_EQ(list.find("\"secret\""), std::string::npos);
}

// An absent registry lists as empty; one that exists but cannot be read lists as
// null, so that no client silently disappears from the listing.
TEST_F(ClientTest, ListingOfAbsentStoreIsEmptyAndOfUnusableStoresNull) {
  SKIP_UNLESS_FILES_STORE("unusable files");
  EXPECT_EQ(take(id_client_list_json()), "[]");
  EXPECT_TRUE(id_client_store_usable());
  // An object root, a truncated array, empty text, a string root and a byte that is not valid
  // UTF-8 each list as null and mark the store unusable.
  for (const char* file : {"{}", "[1,", "", "\"text\"", "[{\"client_id\":\"c\xE9\"}]"}) {
    SCOPED_TRACE(file);
    write_clients(file);
    EXPECT_EQ(take(id_client_list_json()), "(null)");
    EXPECT_FALSE(id_client_store_usable());
  }
}

// Creation over a registry that cannot be read is refused with the reason and
// leaves the file exactly as it was: its clients are not dropped into a kept copy.
TEST_F(ClientTest, CreationOverAnUnreadableRegistryIsRefusedAndWritesNothing) {
  SKIP_UNLESS_FILES_STORE("unreadable files");
  for (const char* file : {"[{\"client_id\":\"c1\",\"name\":\"Caf\xE9\"}]", "{\"client_id\":\"c1\"}", "[{"}) {
    SCOPED_TRACE(file);
    write_clients(file);
    char id[32] = "untouched", msg[160] = "stale";
    EXPECT_EQ(id_client_create("New", "https://new/", nullptr, id, sizeof id, nullptr, 0, true, msg,
                               sizeof msg),
              -1);
    EXPECT_STREQ(msg,
                 "the client registry clients.json exists but cannot be read: restore it from a "
                 "backup, or move it away to start an empty one");
    EXPECT_STREQ(id, "untouched");
    EXPECT_EQ(read_clients(), file);
    // No copy moved aside with a time suffix is left in the directory.
    EXPECT_FALSE(TempDataDir::exists(clients_path() + ".corrupt-" + std::to_string(zeb_time_now())));
  }
}

}  // namespace

namespace {

// One step of a client's redirect-URI history: the operation, its URI, the
// expected result and the URIs the client then holds.
struct UriStep {
  const char* what;
  bool add;
  std::string uri;
  int rc;
  std::vector<std::string> after;
};

// Returns "(no client)" when lookup fails, so a vanished client shows up as a mismatch rather than
// an empty list.
std::vector<std::string> uris_of(const char* client_id) {
  id_client c;
  if (!id_client_find_by_id(client_id, &c)) return {"(no client)"};
  return std::vector<std::string>(c.redirect_uris, c.redirect_uris + c.redirect_uri_count);
}

}  // namespace

// Adding a URI the client already holds succeeds and changes nothing. Refused URIs give -3, and
// removing one not registered gives -2; the match is case-sensitive. Removing the last URI gives
// -5 and keeps it, and a URI added back goes to the end. The message is empty exactly when the
// call returns 0.
TEST_F(ClientTest, RedirectUrisAreAddedAndRemovedOneByOne) {
  Created app = create("App", "https://app.example.test/cb", nullptr, false);
  ASSERT_EQ(app.rc, 0);
  const std::string cb = "https://app.example.test/cb", out = "https://app.example.test/out";
  std::vector<std::string> eight = {cb, out};
  for (int i = 2; i < 8; ++i) eight.push_back("https://app.example.test/" + std::to_string(i));
  std::vector<UriStep> steps = {
      {"a second URI", true, out, 0, {cb, out}},
      {"the same again changes nothing", true, out, 0, {cb, out}},
      {"a URI the rules refuse", true, "ftp://app.example.test/", -3, {cb, out}},
      {"a fragment", true, "https://app.example.test/#x", -3, {cb, out}},
      {"removing one not registered", false, "https://app.example.test/CB", -2, {cb, out}},
      {"removing the callback", false, cb, 0, {out}},
      {"removing the last", false, out, -5, {out}},
      {"the callback back", true, cb, 0, {out, cb}},
  };
  for (const UriStep& s : steps) {
    SCOPED_TRACE(s.what);
    char msg[128];
    std::strcpy(msg, "untouched");
    int rc = s.add ? id_client_add_redirect_uri(app.id.c_str(), s.uri.c_str(), msg, sizeof msg)
                   : id_client_remove_redirect_uri(app.id.c_str(), s.uri.c_str(), msg, sizeof msg);
    EXPECT_EQ(rc, s.rc);
    EXPECT_EQ(rc == 0, msg[0] == '\0') << msg;
    EXPECT_EQ(uris_of(app.id.c_str()), s.after);
  }
  // Six more URIs on top of the two held make 8, so the next add is refused with -4.
  for (int i = 2; i < 8; ++i) {
    ASSERT_EQ(id_client_add_redirect_uri(app.id.c_str(), eight[i].c_str(), nullptr, 0), 0);
  }
  char msg[128];
  EXPECT_EQ(id_client_add_redirect_uri(app.id.c_str(), "https://app.example.test/9", msg, sizeof msg), -4);
  EXPECT_STREQ(msg, "the client already has 8 redirect URIs");
  EXPECT_EQ(uris_of(app.id.c_str()).size(), 8u);
  EXPECT_EQ(id_client_add_redirect_uri("cl_nobody", cb.c_str(), msg, sizeof msg), -1);
  EXPECT_STREQ(msg, "client not found");
  // A null URI is refused with -1.
  EXPECT_EQ(id_client_remove_redirect_uri(app.id.c_str(), nullptr, msg, sizeof msg), -1);
}

// Adding to an unreadable registry returns -1 with a message saying the file cannot be read, and
// leaves the text byte for byte as it was.
TEST_F(ClientTest, RedirectUriChangesLeaveAnUnreadableRegistryAlone) {
  SKIP_UNLESS_FILES_STORE("an unreadable file");
  write_clients("[{\"client_id\": \"cl_a\",");
  char msg[256];
  EXPECT_EQ(id_client_add_redirect_uri("cl_a", "https://a.example.test/", msg, sizeof msg), -1);
  EXPECT_NE(std::string(msg).find("cannot be read"), std::string::npos) << msg;
  EXPECT_EQ(read_clients(), "[{\"client_id\": \"cl_a\",");
}
