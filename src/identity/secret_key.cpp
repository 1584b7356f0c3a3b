// The provider's 32-byte secrets, each in a file of its own, created once and never
// changed: secret.key verifies HS256 tokens; flow.key keys the HMACs the provider
// computes over text a caller can influence (pending sign-in requests, form
// tokens), so that none of those can ever pass as a token's signature.
#include <cstdlib>
#include <cstring>

#include "crypto.h"
#include "id_keys.h"
#include "platform.h"
#include "rsa_key.h"
#include "store.h"
#include "zeb_cgi.h"

namespace {

constexpr size_t kSecretLen = 32;

// True when the file holds at least 32 bytes; they are copied to out. A shorter
// file counts as absent.
bool read_secret(const char* path, unsigned char* out) {
  size_t len = 0;
  char* data = zeb_file_read(path, &len, nullptr);
  if (!data) return false;
  bool ok = len >= kSecretLen;
  if (ok) std::memcpy(out, data, kSecretLen);
  zeb_wipe(data, len);
  std::free(data);
  return ok;
}

// Copies the secret of file into out, creating the file first when needed.
int secret_of(const char* file, unsigned char out[32]) {
  char path[1024];
  id_get_file_path(file, path, sizeof path);
  if (read_secret(path, out)) return 0;
  // Two processes that find no secret at once must not each make their own: the
  // first creates it under the lock, the other reads it once the lock is free.
  zeb::StoreLock lock;
  zeb_io_error why{};
  if (lock.acquire(file, zeb::kStoreRetries, &why) == 0) {
    if (read_secret(path, out)) return 0;
    char tmp[1040];
    zeb_snprintf(tmp, sizeof tmp, "%s.tmp", path);
    if (zeb_random_bytes(out, kSecretLen) != 0) {
      why = zeb_io_error{"random", 0, "the random source failed"};
    } else if (zeb_file_replace(path, tmp, out, kSecretLen, &why) == 0) {
      return 0;
    }
  }
  zeb::id_log_line("store %s: %s failed: %s", file, why.step, zeb_io_reason(&why));
  zeb_wipe(out, kSecretLen);
  return -1;
}

}  // namespace

extern "C" int id_get_secret_key(unsigned char out[32]) { return secret_of("secret.key", out); }

extern "C" int id_get_flow_key(unsigned char out[32]) { return secret_of("flow.key", out); }
