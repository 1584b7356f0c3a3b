// Shared by the key and token tests: a fresh data directory with a forgotten key
// table, hand-made keys.json files and the python side.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "crypto.h"
#include "fault.h"
#include "identity_common.h"
#include "keys_internal.h"
#include "platform.h"
#include "run_program.h"
#include "temp_data_dir.h"
#include "temp_dir.h"

namespace keys_test {

inline std::string b64url(const void* data, size_t len) {
  std::string out((len + 2) / 3 * 4 + 1, '\0');
  int n = zeb_base64url_encode(data, len, out.data(), out.size());
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}
inline std::string b64url(const std::string& s) { return b64url(s.data(), s.size()); }

inline std::string b64url_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t n = 0;
  if (zeb_base64url_decode(text.data(), text.size(), reinterpret_cast<unsigned char*>(out.data()),
                           out.size(), &n) != 0) {
    return "";
  }
  out.resize(n);
  return out;
}

// One element of a hand-made keys.json.
struct StoredKey {
  std::string kid;
  std::string der;  // raw PKCS#8 DER
  long long created = 1700000000;
  std::string status = "retired";
  std::string alg = "RS256";  // "" leaves the member out
};

inline StoredKey stored(const id_key_entry& k, const char* status = "retired",
                        long long created = 1700000000) {
  return StoredKey{k.kid, std::string(reinterpret_cast<const char*>(k.der), k.der_len), created,
                   status};
}

inline std::string keys_json(const std::string& active, const std::vector<StoredKey>& keys) {
  std::string s = "{\"active\":\"" + active + "\",\"keys\":[";
  for (size_t i = 0; i < keys.size(); ++i) {
    const StoredKey& k = keys[i];
    s += i ? "," : "";
    s += "{\"kid\":\"" + k.kid + "\",\"created\":" + std::to_string(k.created);
    if (!k.alg.empty()) s += ",\"alg\":\"" + k.alg + "\"";
    s += ",\"priv_der_b64\":\"" + b64url(k.der) + "\",\"status\":\"" + k.status + "\"}";
  }
  return s + "]}";
}

// A few keys made once per test process and reused, since each costs a key
// generation.
inline const id_key_entry& pool_key(int i) {
  static id_key_entry pool[3];
  static bool made[3];
  if (!made[i]) {
    EXPECT_EQ(id_key_generate(&pool[i]), 0);
    made[i] = true;
  }
  return pool[i];
}

// Runs the python side with the arguments and returns what it printed; a failing
// run fails the test.
inline std::string python(const std::string& args) {
  return command_output("python3 " ZEB_SOURCE_DIR "/tests/identity/jwt_interop.py " + args);
}

// Starts n processes that all run fn while `store` of dir is held here
// (StoreHold), lets them go together once each waits for it, and returns what
// each fn returned (written to a file under dir's root).
inline std::vector<std::string> race_behind_lock(const TempDataDir& dir, const char* store, int n,
                                                 const std::function<std::string()>& fn) {
  auto result_path = [&](int i) { return dir.root() + "/result" + std::to_string(i); };
  std::vector<int> rcs = run_held_at_store(dir.data_dir(), store, n, [&](int i) {
    TempDataDir::write_file(result_path(i), fn());
    return 0;
  });
  EXPECT_EQ(rcs, std::vector<int>(n, 0));
  std::vector<std::string> results;
  for (int i = 0; i < n; ++i) results.push_back(TempDataDir::read_file(result_path(i)));
  return results;
}

// Each test starts like a fresh process: its own data directory, no key table, and
// the platform seam as it was once the test is over.
class KeysTest : public TempDataDirTest {
 protected:
  void SetUp() override { zeb::keys_forget(); }
  void TearDown() override { zeb::keys_forget(); }
  void write_keys(const std::string& text) { dir.write_store("keys.json", text); }
  std::string read_keys() { return dir.read_store("keys.json"); }

 private:
  PlatformFault seam_;
};

}  // namespace keys_test
