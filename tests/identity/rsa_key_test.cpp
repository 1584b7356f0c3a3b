/*
 * Tests RSA identity keys: generating them, the SPKI encoding and the key identifier derived from
 * it, decoding loaded DER entries with proof against the stored identifier, and the RSA signing
 * and verifying engines. A loaded entry is built from kid and DER alone, so id_key_decode must
 * recover and check everything else. Generated keys come from the fixture's pool_key, so several
 * tests share the same two keys. Every engine in use is compared byte for byte against BearSSL's
 * i31 implementation.
 */
#include "rsa_key.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "keys_fixture.h"

namespace {

using keys_test::b64url;
using keys_test::pool_key;
using keys_test::python;

// Lowercase hex, high nibble first, two characters per byte, so that byte buffers compare as
// strings and failures print readably.
std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

std::vector<unsigned char> spki_of(const unsigned char* n, size_t n_len, const unsigned char* e,
                                   size_t e_len) {
  br_rsa_public_key pk{const_cast<unsigned char*>(n), n_len, const_cast<unsigned char*>(e), e_len};
  // The 0xee fill is a sentinel: if id_spki_encode wrote past the length it reported, out[len]
  // would no longer be 0xee. The 16 spare bytes keep out[len] inside the vector even at kSpkiMax.
  std::vector<unsigned char> out(kSpkiMax + 16, 0xee);
  // A null output asks only for the length, and the writing call must then return exactly that
  // length.
  size_t len = id_spki_encode(nullptr, &pk);
  EXPECT_EQ(id_spki_encode(out.data(), &pk), len);
  EXPECT_EQ(out[len], 0xee) << "wrote past its length";
  out.resize(len);
  return out;
}

// An entry as keys.json loading leaves it: the DER and kid only, not decoded.
id_key_entry loaded(const std::string& kid, const std::string& der) {
  // Zero-initialisation leaves decoded, n_len and e_len at zero, so id_key_decode starts from
  // nothing but the kid and the DER.
  id_key_entry k{};
  std::snprintf(k.kid, sizeof k.kid, "%s", kid.c_str());
  std::memcpy(k.der, der.data(), der.size());
  k.der_len = der.size();
  k.has_der = 1;
  return k;
}

// Strips a generated entry back to what loading would give, dropping its decoded modulus and
// exponent.
id_key_entry loaded(const id_key_entry& made) {
  return loaded(made.kid, std::string(reinterpret_cast<const char*>(made.der), made.der_len));
}

TEST(RsaKey, GeneratedKeyHasItsIdentifierAndEncoding) {
  const id_key_entry& k = pool_key(0);
  EXPECT_EQ(std::strlen(k.kid), kKidLen);
  EXPECT_STREQ(k.alg, "RS256");
  EXPECT_EQ(k.status, kKeyActive);
  EXPECT_EQ(k.has_der, 1);
  EXPECT_EQ(k.decoded, 1);
  EXPECT_GT(k.der_len, 0u);
  EXPECT_LE(k.der_len, kDerMax);
  // A 2048-bit key: 256 modulus bytes with the top bit set, and exponent 65537 in its three-byte
  // form.
  ASSERT_EQ(k.n_len, 256u);
  EXPECT_NE(k.n[0] & 0x80, 0);
  EXPECT_EQ(hex(k.e, k.e_len), "010001");

  // 292 bytes: a 31-byte header, the 256 modulus bytes at offset 31, then the five exponent bytes
  // at offset 287 (31 + 256).
  std::vector<unsigned char> spki = spki_of(k.n, k.n_len, k.e, k.e_len);
  ASSERT_EQ(spki.size(), 292u);
  EXPECT_EQ(hex(spki.data(), 31),
            "30820120" "06092a864886f70d0101010500" "038201" "0f00" "3082010a" "0282010100");
  EXPECT_EQ(hex(spki.data() + 31, 256), hex(k.n, 256));
  EXPECT_EQ(hex(spki.data() + 287, 5), "0203010001");
  // The kid is the first 16 characters of the base64url form of the SHA-256 of this encoding.
  unsigned char digest[32];
  zeb_sha256(spki.data(), spki.size(), digest);
  EXPECT_EQ(std::string(k.kid), b64url(digest, 32).substr(0, 16));
}

TEST(RsaKey, TwoGenerationsDiffer) {
  EXPECT_STRNE(pool_key(0).kid, pool_key(1).kid);
  EXPECT_NE(hex(pool_key(0).n, 256), hex(pool_key(1).n, 256));
}

// Processes forked after this one generated a key each make keys of their own: no
// generator state is carried over into them.
TEST(RsaKey, ForkedProcessesGenerateDifferentKeys) {
  // Generating a key in the parent before forking gives the children generator state to inherit,
  // and the test checks that they do not reuse it.
  ASSERT_EQ(pool_key(0).has_der, 1);
  int out[2];
  // Both children write into one pipe, each in a single write of kKidLen bytes; POSIX keeps pipe
  // writes of up to PIPE_BUF bytes whole, so the two identifiers cannot interleave.
  ASSERT_EQ(::pipe(out), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      id_key_entry k{};
      bool ok = id_key_generate(&k) == 0 && ::write(out[1], k.kid, kKidLen) == kKidLen;
      ::_exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ::close(out[1]);
  for (pid_t pid : pids) {
    int status = 0;
    EXPECT_TRUE(pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                WEXITSTATUS(status) == 0);
  }
  char kids[2 * kKidLen];
  // Both children have been reaped by now, so everything they wrote is already in the pipe for
  // this one read.
  ASSERT_EQ(::read(out[0], kids, sizeof kids), static_cast<ssize_t>(sizeof kids));
  ::close(out[0]);
  EXPECT_NE(std::string(kids, kKidLen), std::string(kids + kKidLen, kKidLen));
}

TEST(RsaKey, DecodeProvesTheIdentifierOnceAndRefusesAChangedOne) {
  // loaded() leaves decoded at zero, so this call must parse the DER and prove it against the kid.
  id_key_entry k = loaded(pool_key(0));
  ASSERT_EQ(id_key_decode(&k), 0);
  EXPECT_EQ(k.decoded, 1);
  EXPECT_EQ(hex(k.n, k.n_len), hex(pool_key(0).n, pool_key(0).n_len));
  EXPECT_EQ(hex(k.e, k.e_len), "010001");
  // A decoded entry is not decoded again: spoiling its DER changes nothing.
  k.der[10] ^= 0xff;
  EXPECT_EQ(id_key_decode(&k), 0);

  // Each kid character is changed in turn, to B where it was A and to A otherwise, so every
  // position is sure to differ; each change must be refused and leave the entry undecoded.
  for (size_t i = 0; i < kKidLen; ++i) {
    id_key_entry changed = loaded(pool_key(0));
    changed.kid[i] = changed.kid[i] == 'A' ? 'B' : 'A';
    SCOPED_TRACE(changed.kid);
    EXPECT_EQ(id_key_decode(&changed), -1);
    EXPECT_EQ(changed.decoded, 0);
  }
  id_key_entry no_der = loaded(pool_key(0));
  no_der.has_der = 0;
  EXPECT_EQ(id_key_decode(&no_der), -1);
}

TEST(RsaKey, EveryPrefixOfTheDerIsRefused) {
  const id_key_entry& made = pool_key(0);
  // Every truncation, from empty to one byte short, must be refused, so no prefix parses as a
  // complete key.
  for (size_t len = 0; len < made.der_len; ++len) {
    id_key_entry k = loaded(made);
    k.der_len = len;
    ASSERT_EQ(id_key_decode(&k), -1) << len;
  }
}

// Keys made by an independent implementation: a 2048-bit key whose primes are both
// 3 mod 4 is decoded and proven against the identifier derived there; other RSA
// sizes, an EC key, and a key from which BearSSL cannot recover e are refused.
TEST(RsaKey, ForeignKeys) {
  TempDataDir dir;
  struct Case {
    const char* kind;
    int result;
  } cases[] = {{"good", 0}, {"badprimes", -1}, {"rsa1024", -1}, {"rsa3072", -1}, {"ec", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string path = dir.path(std::string(c.kind) + ".der");
    // The python helper writes the DER of the given kind to path and prints the identifier it
    // derived as its first line.
    std::string kid = lines(python("der " + path + " " + c.kind)).at(0);
    id_key_entry k = loaded(kid, TempDataDir::read_file(path));
    EXPECT_EQ(id_key_decode(&k), c.result);
    if (c.result == 0) {
      EXPECT_EQ(hex(k.e, k.e_len), "010001");
    }
  }
}

TEST(RsaKey, ExponentInFewestBytes) {
  struct Case {
    uint32_t e;
    const char* hex;
  } cases[] = {{3, "03"}, {255, "ff"}, {256, "0100"}, {65537, "010001"}, {(1u << 24) + 1, "01000001"}};
  for (const Case& c : cases) {
    unsigned char out[4];
    size_t n = id_key_exponent_bytes(c.e, out);
    EXPECT_EQ(hex(out, n), c.hex) << c.e;
  }
}

TEST(RsaKey, SpkiEncodingOfSmallAndLimitSizes) {
  // With a one-byte modulus and exponent 3 the encoding is 26 bytes; a modulus byte with its top
  // bit set gets a zero byte in front, so 0x80 adds one byte to every enclosing length and gives
  // 27.
  const unsigned char one[] = {0x01}, high[] = {0x80}, three[] = {0x03};
  const unsigned char f4[] = {0x01, 0x00, 0x01};
  struct Case {
    const unsigned char* n;
    const char* hex;
  } cases[] = {
      {one, "301806092a864886f70d0101010500" "030900" "3006" "020101" "020103"},
      {high, "301906092a864886f70d0101010500" "030a00" "3007" "02020080" "020103"},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> der = spki_of(c.n, 1, three, 1);
    EXPECT_EQ(hex(der.data(), der.size()), c.hex);
  }
  // A 200-byte modulus makes the outer content 226 bytes, over 127, so its length takes the
  // one-byte long form and the total is 229.
  std::vector<unsigned char> n(1100, 0x11);
  std::vector<unsigned char> der = spki_of(n.data(), 200, three, 1);
  EXPECT_EQ(der.size(), 229u);
  EXPECT_EQ(hex(der.data(), 2), "3081");  // one-byte long form
  // The largest modulus that fits, and one byte more.
  EXPECT_EQ(spki_of(n.data(), 1012, f4, 3).size(), kSpkiMax);
  // One more modulus byte goes past kSpkiMax: the length query and the write both return zero, and
  // the output byte keeps its 0xee.
  br_rsa_public_key too_long{n.data(), 1013, const_cast<unsigned char*>(f4), 3};
  EXPECT_EQ(id_spki_encode(nullptr, &too_long), 0u);
  unsigned char untouched = 0xee;
  EXPECT_EQ(id_spki_encode(&untouched, &too_long), 0u);
  EXPECT_EQ(untouched, 0xee);
}

// The engine in use (i62 where BearSSL has it) signs byte for byte as i31 does, for
// every key and digest, and answers every signature, good or spoiled, as i31 does,
// with the same recovered digest.
TEST(RsaKey, EngineSignsAndVerifiesExactlyAsI31) {
  std::vector<br_rsa_pkcs1_sign> signers{id_rsa_sign_engine()};
  std::vector<br_rsa_pkcs1_vrfy> verifiers{id_rsa_vrfy_engine()};
  // The i62 getters return null where BearSSL lacks i62, and only then is it left out of the
  // comparison.
  if (br_rsa_pkcs1_sign i62 = br_rsa_i62_pkcs1_sign_get()) signers.push_back(i62);
  if (br_rsa_pkcs1_vrfy i62 = br_rsa_i62_pkcs1_vrfy_get()) verifiers.push_back(i62);
  auto public_key = [](const id_key_entry& k) {
    return br_rsa_public_key{const_cast<unsigned char*>(k.n), k.n_len, const_cast<unsigned char*>(k.e), k.e_len};
  };
  for (int key = 0; key < 2; ++key) {
    const id_key_entry& k = pool_key(key);
    const br_rsa_private_key* sk = br_skey_decoder_get_rsa(&k.decoder);
    const br_rsa_public_key pk = public_key(k), other_pk = public_key(pool_key(1 - key));
    ASSERT_NE(sk, nullptr);
    // Fills 0x00, 0x5a and 0xff give fixed digests; -1 selects a real SHA-256 digest instead.
    for (int fill : {0x00, 0x5a, 0xff, -1}) {
      unsigned char digest[32];
      if (fill < 0) {
        zeb_sha256("a token's signing input", 23, digest);
      } else {
        std::memset(digest, fill, sizeof digest);
      }
      SCOPED_TRACE("key " + std::to_string(key) + ", digest " + hex(digest, sizeof digest));
      unsigned char want[256];
      ASSERT_EQ(br_rsa_i31_pkcs1_sign(BR_HASH_OID_SHA256, digest, 32, sk, want), 1u);
      for (br_rsa_pkcs1_sign sign : signers) {
        unsigned char got[256];
        ASSERT_EQ(sign(BR_HASH_OID_SHA256, digest, 32, sk, got), 1u);
        EXPECT_EQ(hex(got, sizeof got), hex(want, sizeof want));
      }

      // Signatures to check: the good one, each spoiled in its own way.
      struct Case {
        std::string what;
        std::vector<unsigned char> sig;
        const br_rsa_public_key* key;
      };
      std::vector<unsigned char> good(want, want + sizeof want);
      std::vector<Case> cases{{"good", good, &pk}, {"another key's", good, &other_pk}};
      for (size_t at : {size_t{0}, size_t{1}, size_t{128}, size_t{255}}) {
        std::vector<unsigned char> flipped = good;
        flipped[at] ^= 0x01;
        cases.push_back({"bit flipped at " + std::to_string(at), flipped, &pk});
      }
      cases.push_back({"zero", std::vector<unsigned char>(256, 0x00), &pk});
      // 255 zero bytes then 0x01 encode the integer 1 at full length.
      cases.push_back({"one", std::vector<unsigned char>(255, 0x00), &pk});
      cases.back().sig.push_back(0x01);
      cases.push_back({"all ones (above the modulus)", std::vector<unsigned char>(256, 0xff), &pk});
      cases.push_back({"the modulus", std::vector<unsigned char>(k.n, k.n + 256), &pk});
      cases.push_back({"a byte short", std::vector<unsigned char>(good.begin() + 1, good.end()), &pk});
      cases.push_back({"a byte long", good, &pk});
      // A leading zero keeps the same integer but makes the signature 257 bytes, so only its
      // length is wrong.
      cases.back().sig.insert(cases.back().sig.begin(), 0x00);
      for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char want_out[32] = {}, got_out[32] = {};
        uint32_t want_rc =
            br_rsa_i31_pkcs1_vrfy(c.sig.data(), c.sig.size(), BR_HASH_OID_SHA256, 32, c.key, want_out);
        EXPECT_EQ(want_rc, c.what == "good" ? 1u : 0u);
        for (br_rsa_pkcs1_vrfy vrfy : verifiers) {
          // Cleared for each engine, so one engine's recovered digest cannot pass for the next
          // one's.
          std::memset(got_out, 0, sizeof got_out);
          EXPECT_EQ(vrfy(c.sig.data(), c.sig.size(), BR_HASH_OID_SHA256, 32, c.key, got_out), want_rc);
          if (want_rc == 1) {
            EXPECT_EQ(hex(got_out, 32), hex(want_out, 32));
          }
        }
      }
    }
  }
}

}  // namespace
