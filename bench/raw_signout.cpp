// The raw work a sign-out needs, with nothing around it: the floor's answer, the
// three whole-file update cycles (delete the session, revoke the user's refresh
// tokens, append the audit event) as bare yyjson calls and system calls, one PKCS#8
// key decode and one RS256 verification. The yardstick that the end-session
// program's full sign-out is compared with.
//   IDENTITY_DATA_DIR=... SESSION=... USER=... HINT=... raw_signout
#include <cstdio>
#include <ctime>

#include "raw_work.h"

namespace {

bool verify_hint(const char* hint) {
  const char* dot1 = std::strchr(hint, '.');
  const char* dot2 = dot1 ? std::strchr(dot1 + 1, '.') : nullptr;
  if (!dot2) return false;
  unsigned char header[512];
  size_t hlen = 0;
  zeb_base64url_decode(hint, static_cast<size_t>(dot1 - hint), header, sizeof header, &hlen);
  yyjson_doc* hdoc = yyjson_read(reinterpret_cast<char*>(header), hlen, 0);
  std::string kid = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(hdoc), "kid"));
  yyjson_doc_free(hdoc);

  RawKey key;
  const br_rsa_private_key* sk = key.decode(kid.c_str());
  if (!sk) return false;
  unsigned char n[257];
  size_t n_len = br_rsa_i31_compute_modulus(n, sk);
  uint32_t e = br_rsa_i31_compute_pubexp(sk);
  unsigned char eb[4] = {static_cast<unsigned char>(e >> 24), static_cast<unsigned char>(e >> 16),
                         static_cast<unsigned char>(e >> 8), static_cast<unsigned char>(e)};
  br_rsa_public_key pk{n, n_len, eb + 1, 3};

  unsigned char sig[300];
  size_t sig_len = 0;
  zeb_base64url_decode(dot2 + 1, std::strlen(dot2 + 1), sig, sizeof sig, &sig_len);
  unsigned char want[32], got[32];
  zeb_sha256(hint, static_cast<size_t>(dot2 - hint), want);
  return br_rsa_i31_pkcs1_vrfy(sig, sig_len, BR_HASH_OID_SHA256, 32, &pk, got) && std::memcmp(want, got, 32) == 0;
}

}  // namespace

int main() {
  g_dir = std::getenv("IDENTITY_DATA_DIR");
  std::string session = std::getenv("SESSION"), user = std::getenv("USER");
  cycle("tokens.json", [&](yyjson_mut_doc*, yyjson_mut_val* root) {
    yyjson_mut_obj_remove_key(yyjson_mut_obj_get(root, "sessions"), session.c_str());
  });
  cycle("tokens.json", [&](yyjson_mut_doc*, yyjson_mut_val* root) {
    yyjson_mut_arr_iter it = yyjson_mut_arr_iter_with(yyjson_mut_obj_get(root, "refresh"));
    while (yyjson_mut_val* r = yyjson_mut_arr_iter_next(&it)) {
      const char* uid = yyjson_mut_get_str(yyjson_mut_obj_get(r, "user_id"));
      if (uid && user == uid) yyjson_mut_arr_iter_remove(&it);
    }
  });
  cycle("audit_log.json", [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
    yyjson_mut_val* e = yyjson_mut_arr_add_obj(doc, root);
    yyjson_mut_obj_add_int(doc, e, "ts", time(nullptr));
    yyjson_mut_obj_add_str(doc, e, "event", "signout");
    yyjson_mut_obj_add_strcpy(doc, e, "user_id", user.c_str());
    yyjson_mut_obj_add_str(doc, e, "username", "bench");
    yyjson_mut_obj_add_str(doc, e, "ip", "127.0.0.1");
    yyjson_mut_obj_add_str(doc, e, "detail", "");
    while (yyjson_mut_arr_size(root) > 2000) yyjson_mut_arr_remove_first(root);
  });
  if (!verify_hint(std::getenv("HINT"))) return 1;
  put_signout_answer();
  return 0;
}
