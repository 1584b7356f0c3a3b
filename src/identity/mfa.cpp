// The second factor: the sealing key file, the sealed secret and the recovery
// codes in the user's record, and the locked changes that enroll, check and
// remove them.
#include <bearssl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto.h"
#include "platform.h"
#include "store.h"
#include "user_record.h"
#include "zeb_cgi.h"

namespace {

using zeb::id_log_line;

constexpr char kKeyFile[] = "mfa.key";
// The nonce and tag lengths are the layout of a sealed box: a 12-byte nonce, then the ciphertext,
// then a 16-byte tag.
constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;
constexpr size_t kSecretLen = 20;  // 160 bits, as RFC 4226 recommends
// A decoded secret shorter than kMinSecret is refused at enrollment and when opened, and
// kMaxSecret caps what Bytes can hold.
constexpr size_t kMinSecret = 16, kMaxSecret = 64;
constexpr size_t kRecoveryLen = 10;
constexpr char kRecoveryAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

// One buffer sized for the largest sealed box (64 + 12 + 16 = 92 bytes) serves both as a plain
// secret and as a box, and the destructor wipes it on every exit path.
struct Bytes {
  unsigned char b[kMaxSecret + kNonceLen + kTagLen];
  size_t len = 0;
  ~Bytes() { zeb_wipe(b, sizeof b); }
};

struct SealKey {
  unsigned char k[kKeyLen];
  ~SealKey() { zeb_wipe(k, sizeof k); }
};

// Reads mfa.key; false with a server-log line saying what is wrong with it.
bool load_key(SealKey* key) {
  char* data = nullptr;
  size_t len = 0;
  zeb_io_error why{};
  // Loading up to four times the key length lets a file of the wrong size be read and reported
  // with its real length instead of being cut short.
  int r = zeb_file_load(kKeyFile, 4 * kKeyLen, &data, &len, &why);
  if (r == 0) {
    id_log_line("mfa: the sealing key mfa.key is missing: no second factor can be enrolled or "
                "checked (identity-admin mfa key-create makes one; copy the same file to every host)");
    return false;
  }
  if (r < 0) {
    id_log_line("mfa: the sealing key mfa.key cannot be read: %s: %s", why.step, zeb_io_reason(&why));
    return false;
  }
  bool ok = len == kKeyLen;
  if (ok) std::memcpy(key->k, data, kKeyLen);
  // The loaded bytes are wiped before they are freed, whether or not they were a valid key.
  zeb_wipe(data, len);
  std::free(data);
  if (!ok) id_log_line("mfa: the sealing key mfa.key is %zu bytes, not %zu", len, kKeyLen);
  return ok;
}

// AES-256-GCM over data in place with aad; encrypts and writes the tag, or
// decrypts and answers whether tag is right (checked in constant time).
bool gcm(const SealKey& key, const unsigned char* nonce, const char* aad, unsigned char* data,
         size_t len, bool encrypt, unsigned char* tag) {
  br_aes_ct64_ctr_keys aes;
  br_aes_ct64_ctr_init(&aes, key.k, kKeyLen);
  br_gcm_context g;
  br_gcm_init(&g, &aes.vtable, br_ghash_ctmul64);
  br_gcm_reset(&g, nonce, kNonceLen);
  // The user id is the additional data, so a sealed secret copied into another user's record fails
  // its tag check and does not open.
  br_gcm_aad_inject(&g, aad, std::strlen(aad));
  // The flip ends the additional data; br_gcm_run then encrypts or decrypts in place.
  br_gcm_flip(&g);
  br_gcm_run(&g, encrypt ? 1 : 0, data, len);
  bool ok = true;
  if (encrypt) br_gcm_get_tag(&g, tag);
  else ok = br_gcm_check_tag(&g, tag) == 1;
  zeb_wipe(&aes, sizeof aes);
  zeb_wipe(&g, sizeof g);
  return ok;
}

// base64url of nonce | ciphertext | tag; "" when the random source failed.
std::string seal(const SealKey& key, const char* user_id, const Bytes& secret) {
  Bytes box;
  unsigned char* nonce = box.b;
  unsigned char* body = box.b + kNonceLen;
  // Each seal draws a fresh nonce, so sealing the same secret twice gives different text.
  if (zeb_random_bytes(nonce, kNonceLen) != 0) return "";
  std::memcpy(body, secret.b, secret.len);
  gcm(key, nonce, user_id, body, secret.len, true, body + secret.len);
  // For the usual 20-byte secret the box is 12 + 20 + 16 = 48 bytes, which base64url-encodes to 64
  // characters.
  box.len = kNonceLen + secret.len + kTagLen;
  char text[2 * sizeof box.b];
  if (zeb_base64url_encode(box.b, box.len, text, sizeof text) < 0) return "";
  return text;
}

// The secret sealed in text for user_id; false when it does not open.
bool open_sealed(const SealKey& key, const char* user_id, const char* text, Bytes* out) {
  Bytes box;
  size_t len = 0;
  if (zeb_base64url_decode_canonical(text, std::strlen(text), box.b, sizeof box.b, &len) != 0 ||
      len > sizeof box.b || len < kNonceLen + kTagLen + kMinSecret)
    return false;
  // The length of the secret is what remains after the nonce and tag, so 48 decoded bytes give 20.
  out->len = len - kNonceLen - kTagLen;
  unsigned char* body = box.b + kNonceLen;
  if (!gcm(key, box.b, user_id, body, out->len, false, body + out->len)) return false;
  std::memcpy(out->b, body, out->len);
  return true;
}

// The 6 digits of a one-time code as typed, blanks left out (apps show the code
// in two groups, and the code fields take blanks); "" when it is not one.
std::string six_digits(const char* code) {
  std::string digits;
  for (const char* c = code; *c; ++c) {
    if (*c == ' ') continue;
    // The input is refused as soon as a non-digit appears or a digit would go past the code
    // length, so input such as "123 4567" is not trimmed to fit.
    if (*c < '0' || *c > '9' || digits.size() == ID_TOTP_DIGITS) return "";
    digits += *c;
  }
  return digits.size() == ID_TOTP_DIGITS ? digits : "";
}

// The first step from one before now to one after whose code is code and that is
// later than after; -1 when there is none.
int64_t matching_step(const Bytes& secret, const char* code, int64_t after) {
  int64_t now = zeb_time_now() / ID_TOTP_PERIOD;
  int64_t found = -1;
  // The window is the step before, the current step and the one after, which allows a little clock
  // skew either way.
  for (int64_t step = now - 1; step <= now + 1; ++step) {
    char want[16];
    if (step < 0 || id_hotp_code(secret.b, secret.len, static_cast<uint64_t>(step), ID_TOTP_DIGITS,
                                 want, sizeof want) != 0)
      continue;
    // Each candidate is compared in constant time, and the loop always runs over all three steps
    // rather than stopping at a match.
    bool same = zeb_ct_equal(want, ID_TOTP_DIGITS, code, ID_TOTP_DIGITS);
    // Only a step later than after counts, so a code already used cannot be replayed. With
    // last_step equal to the current step, only the next step can still match.
    if (same && step > after && found < 0) found = step;
  }
  return found;
}

// The SHA-256 hex of a recovery code as typed, normalised (blanks and "-" left
// out, lower case); "" when it is not one.
std::string recovery_hash(const char* code) {
  std::string norm;
  // Collection stops once one character past the length has been gathered, so overlong input is
  // rejected below without being read to its end.
  for (const char* p = code; *p && norm.size() <= kRecoveryLen; ++p) {
    char c = *p;
    if (c == ' ' || c == '-') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!std::strchr(kRecoveryAlphabet, c)) return "";
    norm += c;
  }
  if (norm.size() != kRecoveryLen) return "";
  unsigned char digest[32];
  zeb_sha256(norm.data(), norm.size(), digest);
  char hex[65];
  zeb_hex_encode(digest, sizeof digest, hex, sizeof hex);
  return hex;
}

// Fresh recovery codes to out and their hashes to hashes; false when the random
// source failed.
bool new_recovery_codes(id_mfa_recovery_codes* out, std::string* hashes) {
  unsigned char r[ID_MFA_RECOVERY_COUNT * kRecoveryLen];
  if (zeb_random_bytes(r, sizeof r) != 0) return false;
  for (int i = 0; i < ID_MFA_RECOVERY_COUNT; ++i) {
    char* c = out->codes[i];
    size_t n = 0;
    for (size_t j = 0; j < kRecoveryLen; ++j) {
      // The dash after the fifth character gives "abcde-fghij" shapes; recovery_hash drops it
      // again, so the stored hash covers only the ten letters.
      if (j == kRecoveryLen / 2) c[n++] = '-';
      // 32 letters divide 256: every one equally likely.
      c[n++] = kRecoveryAlphabet[r[i * kRecoveryLen + j] & 31];
    }
    c[n] = '\0';
    hashes[i] = recovery_hash(c);
  }
  zeb_wipe(r, sizeof r);
  return true;
}

// Replaces member key of obj by value; false when value could not be made.
bool put(yyjson_mut_doc* doc, yyjson_mut_val* obj, const char* key, yyjson_mut_val* value) {
  // The old member is removed first. If value is null because building it failed, the key is
  // already gone, and the false return lets the caller discard the change.
  yyjson_mut_obj_remove_key(obj, key);
  return value && yyjson_mut_obj_add_val(doc, obj, key, value);
}

// True only for a non-null, non-empty string.
bool given(const char* s) { return s && *s; }

}  // namespace

extern "C" {

// Returns 0 when the key file is made, -2 when it already exists, and -1 on any other failure,
// with msg explaining the last two.
int id_mfa_key_create(char* msg, size_t msg_cap) {
  zeb_strlcpy(msg, "", msg_cap);
  SealKey key;
  if (zeb_random_bytes(key.k, kKeyLen) != 0) {
    zeb_strlcpy(msg, "the random source failed", msg_cap);
    return -1;
  }
  zeb_io_error why{};
  if (zeb_file_create(kKeyFile, key.k, kKeyLen, &why) == 0) return 0;
  // Only an open that failed with EEXIST and no further reason counts as an existing key. An
  // existing key is never overwritten, because the secrets sealed under it would no longer open.
  if (std::strcmp(why.step, "open") == 0 && why.err == EEXIST && !why.reason) {
    zeb_strlcpy(msg, "mfa.key exists: it is left as it is (the stored secrets need it)", msg_cap);
    return -2;
  }
  zeb_snprintf(msg, msg_cap, "mfa.key could not be made: %s: %s", why.step, zeb_io_reason(&why));
  return -1;
}

int id_mfa_secret_new(const char* issuer, const char* account, id_mfa_new_secret* out) {
  if (!out) return -1;
  std::memset(out, 0, sizeof *out);
  // A secret that could never be saved is not handed out, lest an app keep it.
  SealKey key;
  if (!load_key(&key)) return -1;
  unsigned char raw[kSecretLen];
  // The 20 random bytes become a 32-character base32 secret and an otpauth-style URI. out is
  // cleared again on any failure so that no partial secret leaks.
  int rc = zeb_random_bytes(raw, sizeof raw) == 0 &&
                   id_base32_encode(raw, sizeof raw, out->secret, sizeof out->secret) > 0 &&
                   id_totp_uri(issuer, account, out->secret, out->uri, sizeof out->uri) == 0
               ? 0
               : -1;
  zeb_wipe(raw, sizeof raw);
  if (rc != 0) std::memset(out, 0, sizeof *out);
  return rc;
}

// Returns 0 on success, -4 for a malformed or too-short secret, -2 when the code matches none of
// the three steps, -3 when an mfa member already exists, and -1 for other errors.
int id_mfa_enroll(const char* user_id, const char* secret, const char* code,
                  id_mfa_recovery_codes* out) {
  if (!given(user_id) || !secret || !code) return -1;
  Bytes raw;
  if (id_base32_decode(secret, raw.b, kMaxSecret, &raw.len) != 0 || raw.len < kMinSecret) return -4;
  SealKey key;
  if (!load_key(&key)) return -1;
  std::string digits = six_digits(code);
  // The step the enrollment code matched is stored as last_step, so the same code cannot then pass
  // id_mfa_verify.
  int64_t step = digits.empty() ? -1 : matching_step(raw, digits.c_str(), -1);
  if (step < 0) return -2;
  // Sealing and making the recovery codes happen before the locked update, so the change itself
  // only builds JSON.
  std::string sealed = seal(key, user_id, raw);
  id_mfa_recovery_codes codes;
  std::string hashes[ID_MFA_RECOVERY_COUNT];
  if (sealed.empty() || !new_recovery_codes(&codes, hashes)) {
    id_log_line("mfa: enrollment of user %s failed: the random source failed", user_id);
    return -1;
  }
  bool exists = false;
  int64_t now = zeb_time_now();
  zeb::StoreResult r = zeb::user_update(user_id, nullptr, [&](yyjson_mut_doc* doc, yyjson_mut_val* u) {
    exists = zeb::json_member(u, "mfa") != nullptr;
    // An existing mfa member is left untouched, and exists records why the change was discarded.
    if (exists) return zeb::Change::Discard;
    yyjson_mut_val* list = yyjson_mut_arr(doc);
    for (const std::string& h : hashes) {
      if (!list || !yyjson_mut_arr_add_strcpy(doc, list, h.c_str())) return zeb::Change::Discard;
    }
    yyjson_mut_val* totp = zeb::RecordBuilder(doc)
                               .str("sealed", sealed.c_str())
                               .sint("added", now)
                               .sint("last_step", step)
                               .done();
    yyjson_mut_val* mfa = zeb::RecordBuilder(doc).val("totp", totp).val("recovery", list).done();
    return put(doc, u, "mfa", mfa) ? zeb::Change::Save : zeb::Change::Discard;
  });
  if (r == zeb::StoreResult::Saved) {
    // The plain recovery codes reach the caller only after the record is saved, and the local copy
    // is wiped on both paths.
    if (out) *out = codes;
    zeb_wipe(&codes, sizeof codes);
    return 0;
  }
  zeb_wipe(&codes, sizeof codes);
  return r == zeb::StoreResult::Unchanged && exists ? -3 : -1;
}

// Returns ID_MFA_TOTP or ID_MFA_RECOVERY after a saved success, ID_MFA_REFUSED when an opened
// secret or recovery list does not match, and -1 on errors, a missing user or a secret that does
// not open.
int id_mfa_verify(const char* user_id, const char* code) {
  if (!given(user_id) || !code) return -1;
  SealKey key;
  if (!load_key(&key)) return -1;
  std::string digits = six_digits(code);
  bool totp_form = !digits.empty();
  // A code in the six-digit form is checked only as a one-time code. Anything else is tried as a
  // recovery code, and its hash is empty when it is not well formed either.
  std::string hash = totp_form ? "" : recovery_hash(code);
  bool found = false, unopened = false;
  int result = ID_MFA_REFUSED;
  zeb::StoreResult r = zeb::user_update(user_id, &found, [&](yyjson_mut_doc* doc, yyjson_mut_val* u) {
    // These are reset on entry so that each run of the change reports only its own outcome.
    result = ID_MFA_REFUSED;
    unopened = false;
    yyjson_mut_val* mfa = zeb::json_member(u, "mfa");
    if (!mfa) return zeb::Change::Discard;
    yyjson_mut_val* totp = zeb::json_obj(mfa, "totp");
    // Every check opens the secret, so that a wrong key fails all of them alike.
    Bytes secret;
    if (!open_sealed(key, user_id, zeb::json_str(totp, "sealed"), &secret)) {
      unopened = true;
      return zeb::Change::Discard;
    }
    if (totp_form) {
      // The stored last_step feeds matching_step, and the matched step is written back so that
      // each step is accepted at most once.
      int64_t step = matching_step(secret, digits.c_str(), zeb::json_int(totp, "last_step"));
      if (step < 0 || !put(doc, totp, "last_step", yyjson_mut_sint(doc, step)))
        return zeb::Change::Discard;
      result = ID_MFA_TOTP;
      return zeb::Change::Save;
    }
    if (hash.empty()) return zeb::Change::Discard;
    // The first stored hash equal to the typed code's hash is taken. Saving the record after a hit
    // means each recovery code works once.
    yyjson_mut_val* used = zeb::json_arr_take_first(zeb::json_arr(mfa, "recovery"), [&](yyjson_mut_val* e) {
      const char* h = zeb::json_as_str(e);
      return zeb_ct_equal(h, std::strlen(h), hash.data(), hash.size());
    });
    if (!used) return zeb::Change::Discard;
    result = ID_MFA_RECOVERY;
    return zeb::Change::Save;
  });
  if (unopened)
    id_log_line("mfa: the sealing key mfa.key does not open the stored secret of user %s: every "
                "check of its codes fails until the right key is in place", user_id);
  if (r == zeb::StoreResult::Saved) return result;
  // A refusal is reported only for a found user whose secret opened; a key that fails to open is
  // an error, not a wrong code.
  return r == zeb::StoreResult::Unchanged && found && !unopened ? ID_MFA_REFUSED : -1;
}

int id_mfa_signin_check(const char* user_id, const char* account, const char* ip,
                        const char* code, char* msg, size_t msg_cap) {
  zeb_strlcpy(msg, "", msg_cap);
  // The account and address limits are checked before any code is tried, so a blocked caller gets
  // no answer about the code.
  if (!id_login_allowed(account, nullptr, msg, msg_cap)) return -2;
  if (given(ip) && id_login_ip_over_budget(ip)) {
    zeb_snprintf(msg, msg_cap, "Too many failed sign-ins from your address. Try again in %d s.",
                 id_login_ip_retry_after(ip));
    return -2;
  }
  int r = id_mfa_verify(user_id, code);
  // Only a refusal counts as a failed sign-in, so errors such as a missing key do not use up the
  // caller's budget.
  if (r == ID_MFA_REFUSED) id_login_failed(account, ip);
  if (r > 0) id_login_success(account);
  return r;
}

int id_mfa_status_get(const char* user_id, id_mfa_status* out) {
  // out is cleared first, so a user without mfa reads as not enrolled, with zero added time and
  // zero codes left.
  if (out) std::memset(out, 0, sizeof *out);
  if (!given(user_id)) return -1;
  yyjson_val* u = nullptr;
  // doc owns the parsed record and keeps u valid until the function returns.
  zeb::DocPtr doc = zeb::user_read(user_id, &u, nullptr);
  if (!u) return -1;
  yyjson_val* mfa = zeb::json_member(u, "mfa");
  if (out && mfa) {
    out->enrolled = 1;
    out->added = zeb::json_int(zeb::json_obj(mfa, "totp"), "added");
    out->recovery_left = static_cast<int>(yyjson_arr_size(zeb::json_arr(mfa, "recovery")));
  }
  return 0;
}

// Returns 1 or 0 for an enrolled or unenrolled user, and -1 when the record cannot be read.
int id_mfa_has_factor(const char* user_id) {
  id_mfa_status s;
  if (id_mfa_status_get(user_id, &s) != 0) return -1;
  return s.enrolled;
}

int id_mfa_remove(const char* user_id) {
  if (!given(user_id)) return -1;
  bool found = false, had = false;
  zeb::StoreResult r = zeb::user_update(user_id, &found, [&](yyjson_mut_doc*, yyjson_mut_val* u) {
    had = zeb::json_member(u, "mfa") != nullptr;
    if (!had) return zeb::Change::Discard;
    yyjson_mut_obj_remove_key(u, "mfa");
    return zeb::Change::Save;
  });
  if (r == zeb::StoreResult::Saved) return 0;
  // Returns -2 when the user exists but has no second factor, 0 when it was removed, and -1 for a
  // missing user or a store error.
  return r == zeb::StoreResult::Unchanged && found && !had ? -2 : -1;
}

}  // extern "C"
