/*
 * Tests minting, signing and verifying JWTs against a key table where pool key 0 is active and
 * pool key 1 is retired, with the clock held at kNow. SetUp writes keys.json, then each test mints
 * or signs tokens, splits them into decoded parts and checks the exact header and claim text. It
 * also checks the id_jwt_verify results that the cases show: 0 accepted, -1 malformed or wrong
 * alg, -2 unknown kid or bad signature, -3 expired. The hostile cases come from
 * hostile_tokens::cases, and the interop tests run the python script to verify, sign and make keys
 * on the other side.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "hostile_tokens.h"
#include "id_keys.h"
#include "identity_common.h"
#include "keys_fixture.h"
#include "test_store.h"

namespace {

using hostile_tokens::rs256_header;
using keys_test::b64url;
using keys_test::b64url_decode;
using keys_test::keys_json;
using keys_test::KeysTest;
using keys_test::pool_key;
using keys_test::python;
using keys_test::stored;

// The fixed clock reading, so a minted token has iat 1700000000 and exp kNow plus its lifetime (a
// lifetime of 60 gives 1700000060).
constexpr int64_t kNow = 1700000000;

// Header and claims are decoded JSON text. The signature stays as base64url text so its length can
// be checked.
struct Parts {
  std::string header, claims, sig;  // header and claims decoded, sig as text
};

// Splits at the first two dots; anything after the second dot, further dots included, goes to sig.
// A segment that fails to decode comes back as an empty string.
Parts split(const std::string& token) {
  size_t d1 = token.find('.'), d2 = token.find('.', d1 + 1);
  return {b64url_decode(token.substr(0, d1)), b64url_decode(token.substr(d1 + 1, d2 - d1 - 1)),
          token.substr(d2 + 1)};
}

// Signs the raw claims text with the active key into an 8192-byte buffer and returns the text up
// to the first NUL.
std::string signed_claims(const std::string& claims) {
  std::string out(8192, '\0');
  EXPECT_EQ(id_jwt_sign_rs256(claims.c_str(), out.data(), out.size()), 0);
  return out.c_str();
}

// Pool key 0 active, pool key 1 retired, at a fixed time.
class JwtTest : public KeysTest {
 protected:
  // The base SetUp forgets any key table first, so the next key use loads this file: pool key 0
  // active and pool key 1 with stored's default status "retired".
  void SetUp() override {
    KeysTest::SetUp();
    write_keys(keys_json(pool_key(0).kid, {stored(pool_key(0), "active"), stored(pool_key(1))}));
  }
  FakeClock clock{kNow};
  const std::string kid0 = pool_key(0).kid;
};

// Any nonzero result becomes the text "(failed)", which the tests compare against.
std::string mint(const std::function<int(char*, size_t)>& fn) {
  char out[8192];
  return fn(out, sizeof out) == 0 ? out : "(failed)";
}

TEST_F(JwtTest, MintedTokensHaveTheExactHeaderAndClaimsAndVerify) {
  struct Case {
    const char* name;
    std::function<int(char*, size_t)> mint;
    std::string claims;  // "<jti>" stands for the token's own jti
  } cases[] = {
      {"access, every argument",
       [](char* o, size_t c) {
         // The quote in the username must come out escaped as \" in both name members.
         return id_jwt_mint_access_token("https://id.test", "usr_1", "al\"ice", "a@x.test",
                                         "client_7", "openid email", 60, o, c);
       },
       "{\"iss\":\"https://id.test\",\"sub\":\"usr_1\",\"username\":\"al\\\"ice\","
       "\"preferred_username\":\"al\\\"ice\",\"email\":\"a@x.test\",\"client_id\":\"client_7\","
       "\"aud\":\"client_7\",\"scope\":\"openid email\",\"jti\":\"<jti>\",\"token_use\":\"access\","
       "\"iat\":1700000000,\"exp\":1700000060}"},
      {"access, nulls and empties",
       [](char* o, size_t c) {
         // Null iss, sub and client_id are left out, and so is the empty email. The empty scope
         // becomes "openid profile" and lifetime 0 gives 3600 seconds (exp 1700003600).
         return id_jwt_mint_access_token(nullptr, nullptr, nullptr, "", nullptr, "", 0, o, c);
       },
       "{\"username\":\"\",\"preferred_username\":\"\",\"scope\":\"openid profile\",\"jti\":\"<jti>\","
       "\"token_use\":\"access\",\"iat\":1700000000,\"exp\":1700003600}"},
      {"access, null scope",
       [](char* o, size_t c) {
         // Lifetime 1 gives exp 1700000001. The empty client_id drops both client_id and aud.
         return id_jwt_mint_access_token("i", "s", "u", nullptr, "", nullptr, 1, o, c);
       },
       "{\"iss\":\"i\",\"sub\":\"s\",\"username\":\"u\",\"preferred_username\":\"u\","
       "\"scope\":\"openid profile\",\"jti\":\"<jti>\",\"token_use\":\"access\","
       "\"iat\":1700000000,\"exp\":1700000001}"},
      {"id, every argument",
       [](char* o, size_t c) {
         // A lifetime of 4294967295 must add without wrapping: 1700000000 + 4294967295 =
         // 5994967295.
         return id_jwt_mint_id_token("https://id.test", "usr_1", "alice", "a@x.test", "client_7",
                                     "n-1", 4294967295u, o, c);
       },
       "{\"iss\":\"https://id.test\",\"sub\":\"usr_1\",\"aud\":\"client_7\","
       "\"preferred_username\":\"alice\",\"email\":\"a@x.test\",\"nonce\":\"n-1\","
       "\"iat\":1700000000,\"exp\":5994967295}"},
      {"id, nulls",
       [](char* o, size_t c) {
         // Unlike the access token, the ID token keeps aud and preferred_username as "" when null.
         return id_jwt_mint_id_token(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, o, c);
       },
       "{\"aud\":\"\",\"preferred_username\":\"\",\"iat\":1700000000,\"exp\":1700003600}"},
      {"id v2, every argument",
       [](char* o, size_t c) {
         // auth_time and at_hash are added. at_hash is the one expected value not copied from an
         // argument, and it is tied to the access token "at-123".
         return id_jwt_mint_id_token_v2("https://id.test", "usr_1", "alice", "a@x.test",
                                        "client_7", "n-1", "at-123", 1699999000, 300, o, c);
       },
       "{\"iss\":\"https://id.test\",\"sub\":\"usr_1\",\"aud\":\"client_7\","
       "\"preferred_username\":\"alice\",\"email\":\"a@x.test\",\"nonce\":\"n-1\","
       "\"auth_time\":1699999000,\"at_hash\":\"pZOyhFN0Z9eQivPyniH1Gg\",\"token_use\":\"id\","
       "\"iat\":1700000000,\"exp\":1700000300}"},
      {"id v2, nulls and empties",
       [](char* o, size_t c) {
         // A null sub is kept as "". An empty access token drops at_hash, and auth_time 0 is left
         // out.
         return id_jwt_mint_id_token_v2(nullptr, nullptr, nullptr, "", nullptr, "", "", 0, 0, o, c);
       },
       "{\"sub\":\"\",\"aud\":\"\",\"preferred_username\":\"\",\"token_use\":\"id\","
       "\"iat\":1700000000,\"exp\":1700003600}"},
      {"id v2, no access token",
       [](char* o, size_t c) {
         // A negative auth_time (-5) is left out just like 0, and a null access token drops
         // at_hash.
         return id_jwt_mint_id_token_v2("i", "s", "u", nullptr, "a", nullptr, nullptr, -5, 0, o, c);
       },
       "{\"iss\":\"i\",\"sub\":\"s\",\"aud\":\"a\",\"preferred_username\":\"u\",\"token_use\":\"id\","
       "\"iat\":1700000000,\"exp\":1700003600}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token = mint(c.mint);
    ASSERT_NE(token, "(failed)");
    Parts p = split(token);
    EXPECT_EQ(p.header, rs256_header(kid0));
    EXPECT_EQ(token.substr(0, token.find('.')), b64url(rs256_header(kid0)));
    // A 256-byte RSA signature is 342 characters of unpadded base64url.
    EXPECT_EQ(p.sig.size(), 342u);
    std::string expected = c.claims;
    size_t at = expected.find("<jti>");
    // Replaces "<jti>" with the jti actually minted, after checking it has 16 characters. The +7
    // skips the seven characters of "jti":".
    if (at != std::string::npos) {
      size_t jti_at = p.claims.find("\"jti\":\"") + 7;
      std::string jti = p.claims.substr(jti_at, p.claims.find('"', jti_at) - jti_at);
      EXPECT_EQ(jti.size(), 16u);
      expected.replace(at, 5, jti);
    }
    EXPECT_EQ(p.claims, expected);
    id_jwt_claims claims;
    EXPECT_EQ(id_jwt_verify(token.c_str(), &claims), 0);
    // iat comes from the fake clock, not from any argument.
    EXPECT_EQ(claims.iat, kNow);
  }
}

TEST_F(JwtTest, AccessTokenIdentifiersAreFreshAndNeedTheRandomSource) {
  auto jti = [] {
    std::string t = mint([](char* o, size_t c) {
      return id_jwt_mint_access_token("i", "s", "u", nullptr, nullptr, nullptr, 0, o, c);
    });
    id_jwt_claims claims{};
    EXPECT_EQ(id_jwt_verify(t.c_str(), &claims), 0);
    return std::string(claims.jti);
  };
  std::string a = jti(), b = jti();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(b.size(), 16u);
  EXPECT_NE(a, b);
  // With the random source failing, minting must fail rather than emit a jti. The fixture's
  // PlatformFault restores the seam after the test.
  g_platform.getrandom = fail_getrandom;
  char out[4096];
  EXPECT_EQ(id_jwt_mint_access_token("i", "s", "u", nullptr, nullptr, nullptr, 0, out, sizeof out), -1);
}

TEST_F(JwtTest, SizeLimitsOfClaimsAndOutput) {
  // The text {"x":""} is 8 characters, so n-8 filler bytes give a claim set of exactly n bytes.
  auto claims_of_size = [](size_t n) { return "{\"x\":\"" + std::string(n - 8, 'a') + "\"}"; };
  std::string out(20000, '\0');
  std::string largest = claims_of_size(12287);
  ASSERT_EQ(id_jwt_sign_rs256(largest.c_str(), out.data(), out.size()), 0);
  // Whatever is signed also verifies: the reader takes the largest claim set whole.
  id_jwt_claims read{};
  EXPECT_EQ(id_jwt_verify(out.c_str(), &read), 0);
  // 12287 bytes is the largest claim set accepted, and one byte more is refused with -1.
  EXPECT_EQ(id_jwt_sign_rs256(claims_of_size(12288).c_str(), out.data(), out.size()), -1);

  std::string token = signed_claims("{\"sub\":\"x\"}");
  // A capacity equal to the token's length is refused because the closing NUL needs one more byte.
  EXPECT_EQ(id_jwt_sign_rs256("{\"sub\":\"x\"}", out.data(), token.size()), -1);
  std::string exact(token.size() + 2, '#');
  // With exactly one spare byte, the token and its NUL are written and the '#' guard past them
  // stays untouched.
  EXPECT_EQ(id_jwt_sign_rs256("{\"sub\":\"x\"}", exact.data(), token.size() + 1), 0);
  EXPECT_EQ(exact.substr(0, token.size() + 1), token + std::string(1, '\0'));
  EXPECT_EQ(exact.back(), '#');
  EXPECT_EQ(id_jwt_sign_rs256(nullptr, out.data(), out.size()), -1);
}

TEST_F(JwtTest, ClaimsAreCopiedByTheirReadingRules) {
  std::string long_text(300, 'q');
  struct Case {
    const char* name;
    std::string claims;
    std::function<void(const id_jwt_claims&)> check;
  } cases[] = {
      {"preferred_username alone",
       "{\"preferred_username\":\"pu\",\"sub\":7,\"aud\":[\"a\",\"b\"]}",
       [](const id_jwt_claims& c) {
         // A non-string sub and an array aud are read as empty text, while preferred_username
         // fills username when username is absent.
         EXPECT_STREQ(c.username, "pu");
         EXPECT_STREQ(c.sub, "");
         EXPECT_STREQ(c.aud, "");
       }},
      {"username wins", "{\"preferred_username\":\"pu\",\"username\":\"u\"}",
       [](const id_jwt_claims& c) { EXPECT_STREQ(c.username, "u"); }},
      {"first member of a name", "{\"iss\":\"one\",\"iss\":\"two\",\"exp\":5000000000,\"exp\":1}",
       [](const id_jwt_claims& c) {
         // For duplicate names the first member counts: iss "one" and exp 5000000000, not 1.
         EXPECT_STREQ(c.iss, "one");
         EXPECT_EQ(c.exp, 5000000000);
       }},
      {"texts cut to fit",
       "{\"scope\":\"" + long_text + "\",\"token_use\":\"identity\",\"jti\":\"j\",\"email\":\"e\"}",
       [&](const id_jwt_claims& c) {
         // Long texts are cut rather than refused: scope to its first 255 characters, token_use
         // "identity" to the 7 characters "identit".
         EXPECT_EQ(std::string(c.scope), long_text.substr(0, 255));
         EXPECT_STREQ(c.token_use, "identit");
         EXPECT_STREQ(c.jti, "j");
         EXPECT_STREQ(c.email, "e");
       }},
      {"times that are not integers", "{\"exp\":\"9\",\"iat\":1.5}",
       [](const id_jwt_claims& c) {
         // A string exp and a fractional iat both read as 0, and verification still succeeds.
         EXPECT_EQ(c.exp, 0);
         EXPECT_EQ(c.iat, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token = signed_claims(c.claims);
    id_jwt_claims claims;
    // Filling with 'z' shows that every checked field is written by verify and not left over.
    std::memset(&claims, 'z', sizeof claims);
    ASSERT_EQ(id_jwt_verify(token.c_str(), &claims), 0);
    c.check(claims);
    // A null claims pointer is allowed and gives the same result.
    EXPECT_EQ(id_jwt_verify(token.c_str(), nullptr), 0);
  }
}

// BearSSL's check only recovers the hash that a signature carries. A signature of
// another token by the same key passes it; the token must still be refused because
// the recovered hash is not this token's.
TEST_F(JwtTest, ASignatureOfAnotherTokenIsRefused) {
  std::string a = signed_claims("{\"sub\":\"alice\"}");
  std::string b = signed_claims("{\"sub\":\"mallory\"}");
  std::string forged = b.substr(0, b.rfind('.')) + a.substr(a.rfind('.'));
  std::string sig = b64url_decode(a.substr(a.rfind('.') + 1));
  const id_rsa_public_key* pk = nullptr;
  // Looks up the active key's public key through the same table the verifier uses.
  ASSERT_EQ(id_keys_find(kid0.c_str(), nullptr, &pk), 0);
  unsigned char recovered[32];
  // The raw PKCS#1 check accepts a's signature and yields a hash, so the -2 for the forged token
  // must come from comparing that hash with b's own.
  EXPECT_EQ(br_rsa_i31_pkcs1_vrfy(reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                  BR_HASH_OID_SHA256, 32, &pk->key, recovered),
            1u);
  EXPECT_EQ(id_jwt_verify(a.c_str(), nullptr), 0);
  EXPECT_EQ(id_jwt_verify(forged.c_str(), nullptr), -2);
}

// Every hostile token around two claim sets, one with a member and the empty one.
// A refused token leaves the claims untouched, and the result does not depend on
// whether claims are asked for.
TEST_F(JwtTest, HostileAndOddTokens) {
  unsigned char secret[32];
  // The same secret the verifier keys HS256 with, so the "HS256 with the secret" case verifies.
  ASSERT_EQ(id_get_secret_key(secret), 0);
  for (const char* claims : {"{\"sub\":\"x\"}", "{}"}) {
    for (const hostile_tokens::Case& c : hostile_tokens::cases(pool_key(0), pool_key(1), claims, kNow, secret)) {
      SCOPED_TRACE(std::string(c.name) + " around " + claims);
      id_jwt_claims out;
      std::memset(&out, 'z', sizeof out);
      id_jwt_claims untouched = out;
      int rc = id_jwt_verify(c.token.c_str(), &out);
      EXPECT_EQ(rc, c.result);
      // Only a refused token is held to leaving the 'z' fill byte for byte.
      if (rc != 0) {
        EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0);
      }
      EXPECT_EQ(id_jwt_verify(c.token.c_str(), nullptr), rc);
    }
  }
  // A null token is malformed (-1), not a crash.
  EXPECT_EQ(id_jwt_verify(nullptr, nullptr), -1);
}

TEST_F(JwtTest, RotationChangesTheSigningKeyAndPruningEndsTheOldOne) {
  std::string before = signed_claims("{\"sub\":\"x\"}");
  // Rotation makes a new active key, and the old one stays usable for verifying.
  ASSERT_EQ(id_keys_rotate(), 0);
  char kid[24];
  ASSERT_EQ(id_keys_get_active(nullptr, nullptr, kid, sizeof kid), 0);
  ASSERT_NE(kid, kid0);
  std::string after = signed_claims("{\"sub\":\"x\"}");
  EXPECT_EQ(split(after).header, rs256_header(kid));
  EXPECT_EQ(id_jwt_verify(before.c_str(), nullptr), 0);
  EXPECT_EQ(id_jwt_verify(after.c_str(), nullptr), 0);
  FakeClock::set(zeb_platform_default.time() + 1);  // after the new key's creation
  // Prune reports two keys removed. The old signing key is one of them, because its token now gets
  // -2 while the new key's still verifies.
  EXPECT_EQ(id_keys_prune(0), 2);
  EXPECT_EQ(id_jwt_verify(before.c_str(), nullptr), -2);
  EXPECT_EQ(id_jwt_verify(after.c_str(), nullptr), 0);
}

// ---- against an independent implementation ------------------------------------

TEST_F(JwtTest, OurTokensVerifyWithCryptography) {
  std::vector<std::string> tokens{
      mint([](char* o, size_t c) {
        return id_jwt_mint_access_token("i", "s", "u", "e", "c", "openid", 0, o, c);
      }),
      mint([](char* o, size_t c) {
        return id_jwt_mint_id_token("i", "s", "u", "e", "c", "n", 0, o, c);
      }),
      mint([](char* o, size_t c) {
        return id_jwt_mint_id_token_v2("i", "s", "u", "e", "c", "n", "at", 5, 0, o, c);
      }),
      signed_claims("{\"sub\":\"" + std::string(3000, 'x') + "\"}"),
  };
  std::string tampered = tokens[0];
  // Flips the low bit of the third character of the claims segment, so the python side must report
  // this last token as bad.
  tampered[tampered.find('.') + 3] ^= 1;
  tokens.push_back(tampered);
  std::string jwks = dir.path("jwks.json");
  // The JWKS text is heap memory released with std::free once written out.
  char* text = id_keys_jwks_json();
  ASSERT_TRUE(text);
  TempDataDir::write_file(jwks, text);
  std::free(text);
  std::string args = "verify " + jwks;
  for (const std::string& t : tokens) args += " " + t;
  // The python side prints one line per token, in the order given.
  EXPECT_EQ(lines(python(args)), (std::vector<std::string>{"ok", "ok", "ok", "ok", "bad"}));
}

TEST_F(JwtTest, ForeignKeysAreProvenUsedAndPublishedOrRefused) {
  std::string good_der = dir.path("good.der"), bad_der = dir.path("bad.der");
  // The python side writes each key's DER to the named file and prints its kid on the first line.
  std::string good = lines(python("der " + good_der + " good")).at(0);
  std::string bad = lines(python("der " + bad_der + " badprimes")).at(0);
  keys_test::StoredKey g{good, TempDataDir::read_file(good_der), 1700000000, "active"};
  keys_test::StoredKey b{bad, TempDataDir::read_file(bad_der), 1700000000, "retired"};
  write_keys(keys_json(good, {b, g}));
  // Drops the loaded table so the next key use reads this hand-made file.
  zeb::keys_forget();

  std::vector<std::string> theirs =
      lines(python("sign " + good_der + " " + good + " '{\"sub\":\"py\",\"exp\":1700000000}' " +
                   "'{\"sub\":\"py\",\"exp\":1699999999}'"));
  std::vector<std::string> by_bad = lines(python("sign " + bad_der + " " + bad + " '{\"sub\":\"py\"}'"));
  ASSERT_EQ(theirs.size(), 2u);
  ASSERT_EQ(by_bad.size(), 1u);
  id_jwt_claims claims{};
  // An exp equal to kNow is still accepted, and one second earlier gives -3.
  EXPECT_EQ(id_jwt_verify(theirs[0].c_str(), &claims), 0);
  EXPECT_STREQ(claims.sub, "py");
  EXPECT_EQ(id_jwt_verify(theirs[1].c_str(), nullptr), -3);
  // The key stored as "badprimes" never verifies anything, even though its kid is in the table.
  EXPECT_EQ(id_jwt_verify(by_bad[0].c_str(), nullptr), -2);

  char* text = id_keys_jwks_json();
  ASSERT_TRUE(text);
  std::string jwks = text;
  std::free(text);
  // The refused key is also left out of the published JWKS.
  EXPECT_EQ(jwks.find(bad), std::string::npos);
  EXPECT_NE(jwks.find(good), std::string::npos);

  // The foreign key signs our tokens, and the other side accepts them.
  std::string ours = signed_claims("{\"sub\":\"c\"}");
  EXPECT_EQ(split(ours).header, rs256_header(good));
  TempDataDir::write_file(dir.path("jwks.json"), jwks);
  EXPECT_EQ(lines(python("verify " + dir.path("jwks.json") + " " + ours)),
            (std::vector<std::string>{"ok"}));
}

TEST_F(JwtTest, Hs256TokensOfPythonsHmacVerify) {
  // The python side reads the secret from secret.key, which only the files store writes.
  SKIP_UNLESS_FILES_STORE("the secret is written as the file secret.key");
  unsigned char secret[32];
  ASSERT_EQ(id_get_secret_key(secret), 0);
  TempDataDir::write_file(dir.path("other.key"), std::string(32, 'k'));
  std::vector<std::string> t = lines(python(
      "hs256 " + dir.path("secret.key") + " '{\"sub\":\"h\",\"token_use\":\"id\"}' '{\"exp\":1}'"));
  std::vector<std::string> other = lines(python("hs256 " + dir.path("other.key") + " '{}'"));
  ASSERT_EQ(t.size(), 2u);
  ASSERT_EQ(other.size(), 1u);
  id_jwt_claims claims{};
  EXPECT_EQ(id_jwt_verify(t[0].c_str(), &claims), 0);
  EXPECT_STREQ(claims.sub, "h");
  EXPECT_STREQ(claims.token_use, "id");
  EXPECT_EQ(id_jwt_verify(t[1].c_str(), nullptr), -3);
  EXPECT_EQ(id_jwt_verify(other[0].c_str(), nullptr), -2);
  // A 40-byte secret.key is keyed with its first 32 bytes.
  TempDataDir::write_file(dir.path("secret.key"), std::string(32, 'k') + "8 more b");
  // The rewritten file takes effect on the next verify with no reset, keyed with its first 32
  // bytes: all 'k', the same key as other.key.
  EXPECT_EQ(id_jwt_verify(other[0].c_str(), nullptr), 0);
}

}  // namespace
