// The request as the core reads it: its parameters (the query string first, then
// the POST body, JSON or form) and the address of its client.
#include "param.h"

#include <cstdlib>
#include <cstring>

#include <yyjson.h>

#include "identity_common.h"
#include "store.h"
#include "zeb_cgi.h"

namespace {

constexpr size_t kFormSlots = 8;
constexpr size_t kFormSlotSize = 1024;

char form_slots[kFormSlots][kFormSlotSize];
size_t form_slot = 0;
// The body is read at most once: one process serves one request.
char* cached_post = nullptr;
size_t cached_post_len = 0;
bool post_read_attempted = false;
const char kEmpty[] = "";

// The string member `name` of a JSON object body (the first of that name, as in
// every store), or null when the body is not such an object or the member is
// missing or not a string.
const char* body_member(const char* name) {
  zeb::DocPtr doc(yyjson_read(cached_post, cached_post_len, 0));
  if (!doc) return nullptr;
  yyjson_val* v = zeb::json_member(yyjson_doc_get_root(doc.get()), name);
  if (!yyjson_is_str(v)) return nullptr;
  char* out = form_slots[form_slot];
  zeb_strlcpy(out, yyjson_get_str(v), kFormSlotSize);
  return out;
}

const char* body_value(const char* name) {
  form_slot = (form_slot + 1) % kFormSlots;
  char* out = form_slots[form_slot];
  out[0] = '\0';
  if (std::strstr(cgi_env("CONTENT_TYPE", nullptr), "application/json")) {
    if (const char* v = body_member(name)) return v;
  }
  return cgi_form_value(cached_post, cached_post_len, name, out, kFormSlotSize) ? out : kEmpty;
}

}  // namespace

void zeb::param_forget() {
  std::free(cached_post);
  cached_post = nullptr;
  cached_post_len = 0;
  post_read_attempted = false;
}

extern "C" {

const char* id_param(const char* name) {
  if (!name || !*name) return kEmpty;
  const char* q = cgi_query(name);
  if (*q) return q;
  if (!post_read_attempted && cgi_is_post()) {
    post_read_attempted = true;
    cached_post = cgi_read_post(&cached_post_len);
  }
  if (!cached_post || cached_post_len == 0) return kEmpty;
  return body_value(name);
}

int id_param_copy(const char* name, char* out, size_t cap) {
  if (!out || cap == 0) return -1;
  const char* v = id_param(name);
  size_t n = std::strlen(v);
  if (n + 1 > cap) return -1;
  std::memcpy(out, v, n + 1);
  return 0;
}

void id_client_ip(char* out, size_t cap) {
  if (!out || cap == 0) return;
  const char* remote = cgi_env("REMOTE_ADDR", nullptr);
  if (*remote) {
    zeb_strlcpy(out, remote, cap);
    return;
  }
  const char* fwd = cgi_env("HTTP_X_FORWARDED_FOR", nullptr);
  if (*fwd) {
    char first[64];
    size_t n = std::strcspn(fwd, ",");
    if (n > sizeof first - 1) n = zeb_utf8_cut(fwd, sizeof first - 1);
    std::memcpy(first, fwd, n);
    first[n] = '\0';
    zeb_rtrim(first);
    zeb_strlcpy(out, first, cap);
    return;
  }
  zeb_strlcpy(out, "?", cap);
}

}  // extern "C"
