// Lays out a realistic data directory for the whole-process benchmarks of sign-out
// and code redemption:
//   signout_data DATA_DIR SESSIONS
// SESSIONS sessions, as many refresh tokens and users, a full audit log (2000
// events), two signing keys and ten clients. Prints shell assignments of a session
// cookie, an ID token hint of that session's user, the client's post-logout URI,
// and an authorization code of that user for the first client with its secret.
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "id_keys.h"
#include "identity_common.h"

namespace {

// Listed as each client's second redirect URI and printed as URI, so a sign-out may redirect back
// to it.
const char* kUri = "https://rp.bench/after-logout";

// Saving a document also frees it; a failed write ends the program with status 1 rather than
// leaving the directory half made.
void save(const char* name, yyjson_mut_doc* doc) {
  if (id_save_json_file(name, doc) != 0) {
    std::fprintf(stderr, "signout_data: cannot write %s\n", name);
    std::exit(1);
  }
  yyjson_mut_doc_free(doc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: signout_data DATA_DIR SESSIONS\n");
    return 2;
  }
  // Exported before any save or key call, because those id_ calls are given only file names and no
  // directory.
  setenv("IDENTITY_DATA_DIR", argv[1], 1);
  // atol turns text that is not a number into 0, which gives empty sessions and refresh tables and
  // no users.
  long n = std::atol(argv[2]);
  const int64_t now = time(nullptr);

  yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val* root = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, root);
  yyjson_mut_val* sessions = yyjson_mut_obj_add_obj(doc, root, "sessions");
  yyjson_mut_obj_add_obj(doc, root, "auth_codes");
  yyjson_mut_val* refresh = yyjson_mut_obj_add_arr(doc, root, "refresh");
  // User i gets one session and one refresh token for client_rp0; with i = 7 the ids are
  // sess_bench7 followed by 22 x and rt_bench7 followed by 35 y.
  for (long i = 0; i < n; ++i) {
    std::string sid = "sess_bench" + std::to_string(i) + std::string(22, 'x');
    std::string uid = "usr_" + std::to_string(i);
    yyjson_mut_val* s = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_strcpy(doc, s, "user_id", uid.c_str());
    yyjson_mut_obj_add_strcpy(doc, s, "username", ("user" + std::to_string(i)).c_str());
    yyjson_mut_obj_add_int(doc, s, "created_at", now);
    yyjson_mut_obj_add_int(doc, s, "expires_at", now + 86400);
    // The key is copied with strcpy because sid is destroyed at the end of each pass.
    yyjson_mut_obj_add(sessions, yyjson_mut_strcpy(doc, sid.c_str()), s);
    yyjson_mut_val* r = yyjson_mut_arr_add_obj(doc, refresh);
    std::string tok = "rt_bench" + std::to_string(i) + std::string(35, 'y');
    yyjson_mut_obj_add_strcpy(doc, r, "token", tok.c_str());
    yyjson_mut_obj_add_strcpy(doc, r, "user_id", uid.c_str());
    yyjson_mut_obj_add_strcpy(doc, r, "username", ("user" + std::to_string(i)).c_str());
    yyjson_mut_obj_add_str(doc, r, "client_id", "client_rp0");
    yyjson_mut_obj_add_str(doc, r, "scope", "openid profile");
    yyjson_mut_obj_add_strcpy(doc, r, "family", tok.c_str());
    yyjson_mut_obj_add_int(doc, r, "expires_at", now + 2419200);
  }
  save("tokens.json", doc);

  doc = yyjson_mut_doc_new(nullptr);
  root = yyjson_mut_arr(doc);
  yyjson_mut_doc_set_root(doc, root);
  // The timestamps run from now-2000 up to now-1, oldest first; even i are signin events and odd i
  // are signout events, filling the log to the 2000 events that appends trim it back to.
  for (int i = 0; i < 2000; ++i) {
    yyjson_mut_val* e = yyjson_mut_arr_add_obj(doc, root);
    yyjson_mut_obj_add_int(doc, e, "ts", now - 2000 + i);
    yyjson_mut_obj_add_str(doc, e, "event", i % 2 ? "signout" : "signin");
    yyjson_mut_obj_add_strcpy(doc, e, "user_id", ("usr_" + std::to_string(i)).c_str());
    yyjson_mut_obj_add_strcpy(doc, e, "username", ("user" + std::to_string(i)).c_str());
    yyjson_mut_obj_add_str(doc, e, "ip", "192.0.2.1");
    yyjson_mut_obj_add_str(doc, e, "detail", "");
  }
  save("audit_log.json", doc);

  doc = yyjson_mut_doc_new(nullptr);
  root = yyjson_mut_arr(doc);
  yyjson_mut_doc_set_root(doc, root);
  for (int i = 0; i < 10; ++i) {
    yyjson_mut_val* c = yyjson_mut_arr_add_obj(doc, root);
    yyjson_mut_obj_add_strcpy(doc, c, "client_id", ("client_rp" + std::to_string(i)).c_str());
    yyjson_mut_obj_add_strcpy(doc, c, "name", ("Relying party " + std::to_string(i)).c_str());
    // All ten clients share one secret, which is printed as SECRET.
    yyjson_mut_obj_add_str(doc, c, "secret", "sec_benchbenchbenchbenchbe");
    yyjson_mut_obj_add_str(doc, c, "scopes", "openid profile");
    yyjson_mut_val* uris = yyjson_mut_obj_add_arr(doc, c, "redirect_uris");
    yyjson_mut_arr_add_str(doc, uris, "https://rp.bench/callback");
    yyjson_mut_arr_add_str(doc, uris, kUri);
  }
  save("clients.json", doc);

  doc = yyjson_mut_doc_new(nullptr);
  root = yyjson_mut_arr(doc);
  yyjson_mut_doc_set_root(doc, root);
  for (long i = 0; i < n; ++i) {
    yyjson_mut_val* u = yyjson_mut_arr_add_obj(doc, root);
    yyjson_mut_obj_add_strcpy(doc, u, "id", ("usr_" + std::to_string(i)).c_str());
    yyjson_mut_obj_add_strcpy(doc, u, "username", ("user" + std::to_string(i)).c_str());
    yyjson_mut_obj_add_strcpy(doc, u, "email", ("user" + std::to_string(i) + "@rp.bench").c_str());
    yyjson_mut_obj_add_str(doc, u, "pass_hash", "pbkdf2$100000$00$00");
    // Only usr_0 is the owner; the pass_hash is a placeholder that no sign-in check here uses.
    yyjson_mut_obj_add_str(doc, u, "role", i ? "user" : "owner");
    yyjson_mut_obj_add_int(doc, u, "created", now);
    yyjson_mut_obj_add_int(doc, u, "last_login", now);
  }
  save("users.json", doc);

  // The keys are made only after every store is written, and both the hint and the code below
  // depend on them.
  if (id_keys_load_or_create() != 0 || id_keys_rotate() != 0) {
    std::fprintf(stderr, "signout_data: cannot make signing keys\n");
    return 1;
  }
  // The session that is signed out: the middle one.
  long mid = n / 2;
  // The middle user; with n = 1000, mid = 500, giving usr_500 and the session sess_bench500
  // followed by 22 x.
  std::string uid = "usr_" + std::to_string(mid);
  char hint[4096];
  // The hint carries the fixed name "bench" rather than the user's own, has no nonce, an auth_time
  // of 0 and a lifetime of 86400 s.
  if (id_jwt_mint_id_token_v2("http://127.0.0.1:8080", uid.c_str(), "bench", "bench@rp.bench", "client_rp0",
                              nullptr, nullptr, 0, 86400, hint, sizeof hint) != 0) {
    std::fprintf(stderr, "signout_data: cannot mint the hint\n");
    return 1;
  }
  char code[128];
  // The code is for the same user and client and the first redirect URI, with nonce n-bench, which
  // redemption copies into the ID token.
  if (id_auth_code_create_v(uid.c_str(), "bench", "client_rp0", "https://rp.bench/callback",
                            "openid profile email offline_access", nullptr, nullptr, "n-bench", now, code,
                            sizeof code) != 0) {
    std::fprintf(stderr, "signout_data: cannot issue the code\n");
    return 1;
  }
  // Single-quoted assignments for a shell to evaluate; SESSION is rebuilt from mid and 22 x
  // exactly as the ids were made in the loop.
  std::printf("SESSION='sess_bench%ld%s'\nHINT='%s'\nURI='%s'\nUSER='%s'\nCODE='%s'\nCLIENT='client_rp0'\n"
              "SECRET='sec_benchbenchbenchbenchbe'\n",
              mid, std::string(22, 'x').c_str(), hint, kUri, uid.c_str(), code);
  return 0;
}
