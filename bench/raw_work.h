// The bare pieces of the raw-work yardsticks (raw_signout, raw_token): whole-file
// reads, the whole-file update cycle with bare yyjson and system calls, and the
// decode of a signing key. No checks beyond what the work itself needs.
#pragma once
#include <bearssl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "crypto.h"

inline std::string g_dir;

inline std::string slurp(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  std::string s;
  if (fd < 0) return s;
  struct stat st;
  fstat(fd, &st);
  s.resize(static_cast<size_t>(st.st_size));
  if (read(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) s.clear();
  close(fd);
  return s;
}

// The answer of a sign-out back to the benchmark's relying party, as the program
// writes it.
inline void put_signout_answer() {
  std::fputs("Status: 302 Found\r\nCache-Control: no-store\r\nPragma: no-cache\r\n"
             "Location: https://rp.bench/after-logout?iss=http%3A%2F%2F127.0.0.1%3A8080\r\n"
             "Set-Cookie: id_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0\r\n"
             "X-Content-Type-Options: nosniff\r\n\r\n"
             "Redirecting to https://rp.bench/after-logout?iss=http%3A%2F%2F127.0.0.1%3A8080...\n",
             stdout);
}

inline void cycle(const char* name, const std::function<void(yyjson_mut_doc*, yyjson_mut_val*)>& change) {
  std::string path = g_dir + "/" + name, tmp = path + ".tmp", lockp = path + ".lock";
  int lfd = open(lockp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_len = 1;
  while (fcntl(lfd, F_OFD_SETLK, &fl) != 0) usleep(5000);
  std::string text = slurp(path);
  yyjson_doc* doc = yyjson_read(text.data(), text.size(), 0);
  yyjson_mut_doc* mdoc = yyjson_doc_mut_copy(doc, nullptr);
  yyjson_doc_free(doc);
  change(mdoc, yyjson_mut_doc_get_root(mdoc));
  size_t len = 0;
  char* out = yyjson_mut_write(mdoc, YYJSON_WRITE_PRETTY, &len);
  yyjson_mut_doc_free(mdoc);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (write(fd, out, len) != static_cast<ssize_t>(len)) std::exit(1);
  fsync(fd);
  close(fd);
  rename(tmp.c_str(), path.c_str());
  int dfd = open(g_dir.c_str(), O_RDONLY | O_DIRECTORY);
  fsync(dfd);
  close(dfd);
  std::free(out);
  close(lfd);
}

// A signing key of keys.json, decoded from its PKCS#8 text.
struct RawKey {
  br_skey_decoder_context dc;
  std::string kid;

  // The key named kid (null: the active one), or null.
  const br_rsa_private_key* decode(const char* want) {
    std::string keys = slurp(g_dir + "/keys.json");
    yyjson_doc* kdoc = yyjson_read(keys.data(), keys.size(), 0);
    yyjson_val* root = yyjson_doc_get_root(kdoc);
    kid = want ? want : yyjson_get_str(yyjson_obj_get(root, "active"));
    const char* der_b64 = nullptr;
    size_t i, max;
    yyjson_val* k;
    yyjson_arr_foreach(yyjson_obj_get(root, "keys"), i, max, k) {
      if (kid == yyjson_get_str(yyjson_obj_get(k, "kid"))) der_b64 = yyjson_get_str(yyjson_obj_get(k, "priv_der_b64"));
    }
    unsigned char der[2048];
    size_t der_len = 0;
    if (der_b64) zeb_base64url_decode(der_b64, std::strlen(der_b64), der, sizeof der, &der_len);
    yyjson_doc_free(kdoc);
    if (!der_b64) return nullptr;
    br_skey_decoder_init(&dc);
    br_skey_decoder_push(&dc, der, der_len);
    return br_skey_decoder_get_rsa(&dc);
  }
};
