// The limit of the design for one sign-out, as a yardstick: only the input and
// output that a sign-out needs, with no JSON work beyond one parse. Under each
// store's lock it reads tokens.json whole, saves the text it read durably
// (temporary file, fsync, rename, directory fsync: the program saves the same text
// less one session and one refresh token) and parses it once; it saves
// audit_log.json durably with one event put in as text, decodes the hint's key and
// checks the RS256 signature with the engine the program uses; then it answers as
// the floor does. It links as the programs do.
//   IDENTITY_DATA_DIR=... HINT=... limit_signout
#include <bearssl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "raw_work.h"

namespace {

int lock(const std::string& path) {
  int fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_len = 1;
  while (fcntl(fd, F_OFD_SETLK, &fl) != 0) usleep(5000);
  return fd;
}

void save(const std::string& path, const char* text, size_t len) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (write(fd, text, len) != static_cast<ssize_t>(len) || fsync(fd) != 0) std::exit(1);
  close(fd);
  rename(tmp.c_str(), path.c_str());
  int dfd = open(g_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fsync(dfd);
  close(dfd);
}

// The text between the quotes that follow `"name": "` from at on.
std::string member_text(const std::string& text, const char* name, size_t at = 0) {
  std::string lead = std::string("\"") + name + "\": \"";
  size_t start = text.find(lead, at);
  if (start == std::string::npos) return "";
  start += lead.size();
  return text.substr(start, text.find('"', start) - start);
}

bool verify_hint(const std::string& hint) {
  size_t dot1 = hint.find('.'), dot2 = hint.rfind('.');
  unsigned char header[512];
  size_t hlen = 0;
  zeb_base64url_decode(hint.data(), dot1, header, sizeof header, &hlen);
  std::string h(reinterpret_cast<char*>(header), hlen);
  size_t kid_at = h.find("\"kid\":\"");
  std::string kid = h.substr(kid_at + 7, h.find('"', kid_at + 7) - kid_at - 7);

  std::string keys = slurp(g_dir + "/keys.json");
  std::string der_b64 = member_text(keys, "priv_der_b64", keys.find("\"kid\": \"" + kid + "\""));
  unsigned char der[2048];
  size_t der_len = 0;
  zeb_base64url_decode(der_b64.data(), der_b64.size(), der, sizeof der, &der_len);
  br_skey_decoder_context dc;
  br_skey_decoder_init(&dc);
  br_skey_decoder_push(&dc, der, der_len);
  const br_rsa_private_key* sk = br_skey_decoder_get_rsa(&dc);
  if (!sk) return false;
  unsigned char n[257];
  size_t n_len = br_rsa_i31_compute_modulus(n, sk);
  uint32_t e = br_rsa_i31_compute_pubexp(sk);
  unsigned char eb[3] = {static_cast<unsigned char>(e >> 16), static_cast<unsigned char>(e >> 8),
                         static_cast<unsigned char>(e)};
  br_rsa_public_key pk{n, n_len, eb, 3};

  unsigned char sig[300];
  size_t sig_len = 0;
  zeb_base64url_decode(hint.data() + dot2 + 1, hint.size() - dot2 - 1, sig, sizeof sig, &sig_len);
  unsigned char want[32], got[32];
  zeb_sha256(hint.data(), dot2, want);
  br_rsa_pkcs1_vrfy vrfy = br_rsa_i62_pkcs1_vrfy_get();
  if (!vrfy) vrfy = &br_rsa_i31_pkcs1_vrfy;
  return vrfy(sig, sig_len, BR_HASH_OID_SHA256, 32, &pk, got) && std::memcmp(want, got, 32) == 0;
}

}  // namespace

int main() {
  g_dir = std::getenv("IDENTITY_DATA_DIR");
  std::string tokens = g_dir + "/tokens.json", audit = g_dir + "/audit_log.json";

  // The text is saved before it is parsed, so that the parse can work in place: the
  // cheapest parse there is, and no second copy of the text.
  int lfd = lock(tokens);
  int fd = open(tokens.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  fstat(fd, &st);
  size_t len = static_cast<size_t>(st.st_size);
  char* raw = static_cast<char*>(std::malloc(len + YYJSON_PADDING_SIZE));
  if (read(fd, raw, len) != static_cast<ssize_t>(len)) return 1;
  close(fd);
  std::memset(raw + len, 0, YYJSON_PADDING_SIZE);
  save(tokens, raw, len);
  yyjson_doc* doc = yyjson_read_opts(raw, len, YYJSON_READ_INSITU, nullptr, nullptr);
  if (!doc) return 1;
  yyjson_doc_free(doc);
  std::free(raw);
  close(lfd);

  lfd = lock(audit);
  std::string text = slurp(audit);
  char event[256];
  std::snprintf(event, sizeof event,
                ",\n    {\n        \"ts\": %lld,\n        \"event\": \"signout\",\n        \"user_id\": \"usr_0\",\n"
                "        \"username\": \"bench\",\n        \"ip\": \"127.0.0.1\",\n        \"detail\": \"\"\n    }",
                static_cast<long long>(time(nullptr)));
  text.insert(text.rfind('\n'), event);
  save(audit, text.data(), text.size());
  close(lfd);

  if (!verify_hint(std::getenv("HINT"))) return 1;
  put_signout_answer();
  return 0;
}
