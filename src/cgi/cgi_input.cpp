// Request input: the CGI environment, the query string and the request body.
#include "zeb_cgi.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform.h"

namespace {

constexpr size_t kSlots = 8;
// The largest body we accept. The declared length comes from the client, so
// without a bound it would decide how much memory we allocate.
constexpr size_t kMaxBody = 1048576;

std::string slots[kSlots];
size_t slot = 0;
const char kEmpty[] = "";

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;
using Buffer = std::unique_ptr<char, decltype(&std::free)>;

Buffer alloc_buffer(size_t size) { return Buffer(static_cast<char*>(std::malloc(size)), &std::free); }

// Parses CONTENT_LENGTH; true only for a whole decimal number in (0, kMaxBody].
bool parse_length(const char* text, size_t* out) {
  if (!*text) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  if (v <= 0 || static_cast<unsigned long long>(v) > kMaxBody) return false;
  *out = static_cast<size_t>(v);
  return true;
}

// Reads an opened body file whole; null when it is too large or memory runs out.
char* read_body_file(FILE* f, size_t* len) {
  if (std::fseek(f, 0, SEEK_END) == 0) {
    long end = std::ftell(f);
    size_t size = end > 0 ? static_cast<size_t>(end) : 0;
    if (size > kMaxBody) return nullptr;
    std::rewind(f);
    Buffer buf = alloc_buffer(size + 1);
    if (!buf) return nullptr;
    size_t n = std::fread(buf.get(), 1, size, f);
    buf.get()[n] = '\0';
    *len = n;
    return buf.release();
  }
  // Not seekable (a pipe): grow as the data arrives.
  size_t cap = 65536;
  size_t n = 0;
  Buffer buf = alloc_buffer(cap);
  if (!buf) return nullptr;
  for (;;) {
    if (cap - n < 8193) {
      cap *= 2;
      char* grown = static_cast<char*>(std::realloc(buf.get(), cap));
      if (!grown) return nullptr;
      buf.release();
      buf.reset(grown);
    }
    size_t got = std::fread(buf.get() + n, 1, 8192, f);
    n += got;
    if (n > kMaxBody) return nullptr;
    if (got < 8192) break;
  }
  buf.get()[n] = '\0';
  *len = n;
  return buf.release();
}

}  // namespace

extern "C" {

const char* cgi_env(const char* name, const char* def) {
  const char* v = name ? std::getenv(name) : nullptr;
  if (v && *v) return v;
  return def ? def : kEmpty;
}

const char* cgi_method(void) { return cgi_env("REQUEST_METHOD", "GET"); }

const char* cgi_path_info(void) { return cgi_env("PATH_INFO", "/"); }

int cgi_is_post(void) {
  const char* m = cgi_env("REQUEST_METHOD", nullptr);
  return m[0] == 'P' && m[1] == 'O' ? 1 : 0;
}

int cgi_form_find(const char* data, size_t len, const char* name, const char** value,
                  size_t* value_len) {
  if (value) *value = kEmpty;
  if (value_len) *value_len = 0;
  if (!data || !name) return 0;
  size_t name_len = std::strlen(name);
  int found = 0;
  size_t pos = 0;
  while (pos < len) {
    const char* seg = data + pos;
    const char* amp = static_cast<const char*>(std::memchr(seg, '&', len - pos));
    size_t seg_len = amp ? static_cast<size_t>(amp - seg) : len - pos;
    pos += seg_len + 1;
    if (seg_len == 0) continue;
    const char* eq = static_cast<const char*>(std::memchr(seg, '=', seg_len));
    size_t key_len = eq ? static_cast<size_t>(eq - seg) : seg_len;
    if (key_len != name_len || std::memcmp(seg, name, key_len) != 0) continue;
    if (found++ == 0 && eq) {
      if (value) *value = eq + 1;
      if (value_len) *value_len = seg_len - key_len - 1;
    }
  }
  return found;
}

size_t cgi_form_decode(const char* v, size_t n, char* out, size_t cap) {
  if (!out || cap == 0) return 0;
  size_t o = 0;
  size_t i = 0;
  // Reading runs ahead of writing (i >= o), so out may be v itself.
  for (; i < n && o + 1 < cap; ++i) {
    char c = v[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < n && zeb_hex_digit(v[i + 1]) >= 0 &&
               zeb_hex_digit(v[i + 2]) >= 0) {
      c = static_cast<char>(zeb_hex_digit(v[i + 1]) * 16 + zeb_hex_digit(v[i + 2]));
      i += 2;
    }
    out[o++] = c;
  }
  if (i < n) o = zeb_utf8_cut(out, o);
  out[o] = '\0';
  return o;
}

int cgi_form_value(const char* data, size_t len, const char* name, char* out, size_t cap) {
  if (!out || cap == 0) return 0;
  out[0] = '\0';
  const char* value = nullptr;
  size_t value_len = 0;
  if (cgi_form_find(data, len, name, &value, &value_len) == 0) return 0;
  cgi_form_decode(value, value_len, out, cap);
  return 1;
}

const char* cgi_query(const char* name) {
  if (!name || !*name) return kEmpty;
  slot = (slot + 1) % kSlots;
  std::string& buf = slots[slot];
  return zeb::query_value(name, &buf) ? buf.c_str() : kEmpty;
}

char* cgi_read_post(size_t* len) {
  size_t ignored = 0;
  if (!len) len = &ignored;
  *len = 0;
  const char* file = cgi_env("POST_BODY_FILE", nullptr);
  if (*file) {
    FilePtr f(std::fopen(file, "rb"));
    if (f) return read_body_file(f.get(), len);
  }
  size_t declared = 0;
  if (!parse_length(cgi_env("CONTENT_LENGTH", nullptr), &declared)) return nullptr;
  // POSIX has no text mode for stdin. Unbuffered, stdio reads no byte past the
  // declared length from the descriptor.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  Buffer buf = alloc_buffer(declared + 1);
  if (!buf) return nullptr;
  size_t n = std::fread(buf.get(), 1, declared, stdin);
  buf.get()[n] = '\0';
  *len = n;
  return buf.release();
}

}  // extern "C"

int zeb::query_value(const char* name, std::string* out) {
  const char* qs = cgi_env("QUERY_STRING", nullptr);
  const char* value = nullptr;
  size_t value_len = 0;
  int count = cgi_form_find(qs, std::strlen(qs), name, &value, &value_len);
  *out = form_decode({value, value_len});
  return count;
}

std::string zeb::form_decode(std::string_view v) {
  // A decoded text is never longer than its encoding.
  std::string out(v.size(), '\0');
  out.resize(cgi_form_decode(v.data(), v.size(), out.data(), v.size() + 1));
  return out;
}
