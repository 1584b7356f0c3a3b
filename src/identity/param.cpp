// The request as the core reads it: its parameters (the query string first, then
// the POST body, JSON or form) and the address of its client.
#include "param.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <yyjson.h>

#include "identity_common.h"
#include "store.h"
#include "zeb_cgi.h"

namespace {

constexpr size_t kSlots = 8;

// The values handed out, whole: a ring, each valid until 8 more lookups.
std::string slots[kSlots];
size_t slot = 0;
// The body is read at most once: one process serves one request.
char* cached_post = nullptr;
size_t cached_post_len = 0;
bool post_read_attempted = false;
const char kEmpty[] = "";

bool json_body() { return std::strstr(cgi_env("CONTENT_TYPE", nullptr), "application/json"); }

const char* body() {
  if (!post_read_attempted && cgi_is_post()) {
    post_read_attempted = true;
    cached_post = cgi_read_post(&cached_post_len);
  }
  return cached_post_len ? cached_post : nullptr;
}

// The string member `name` of a JSON object body (the first of that name, as in
// every store), or null when the body is not such an object or the member is
// missing or not a string.
std::optional<std::string> body_member(const char* name) {
  zeb::DocPtr doc(yyjson_read(cached_post, cached_post_len, 0));
  if (!doc) return std::nullopt;
  yyjson_val* v = zeb::json_member(yyjson_doc_get_root(doc.get()), name);
  if (!yyjson_is_str(v)) return std::nullopt;
  return std::string(yyjson_get_str(v), yyjson_get_len(v));
}

// The whole value id_param gives, in the next slot of the ring; with count (may be
// null), how many times the name appears in the query string and the body.
const std::string& lookup(const char* name, int* count) {
  slot = (slot + 1) % kSlots;
  std::string& out = slots[slot];
  int found = zeb::query_value(name, &out);
  if ((out.empty() || count) && body()) {
    const char* value = nullptr;
    size_t value_len = 0;
    std::optional<std::string> member = json_body() ? body_member(name) : std::nullopt;
    int in_form = member ? 0 : cgi_form_find(cached_post, cached_post_len, name, &value, &value_len);
    found += member ? 1 : in_form;
    if (out.empty()) out = member ? *member : zeb::form_decode({value, value_len});
  }
  if (count) *count = found;
  return out;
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
  return lookup(name, nullptr).c_str();
}

int id_param_count(const char* name, size_t* value_len) {
  if (value_len) *value_len = 0;
  if (!name || !*name) return 0;
  int count = 0;
  size_t n = lookup(name, &count).size();
  if (value_len) *value_len = n;
  return count;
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
