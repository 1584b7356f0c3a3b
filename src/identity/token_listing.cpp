// The sessions, refresh tokens and rotated entries of tokens.json as one compact
// JSON text, for everybody or for one user.
#include <cstring>
#include <string>
#include <string_view>

#include "store.h"
#include "zeb_cgi.h"

namespace {

constexpr char kEmptyListing[] = R"({"sessions":[],"refresh":[],"rotated":[]})";

std::string_view view(yyjson_val* s) { return std::string_view(yyjson_get_str(s), yyjson_get_len(s)); }

// The member `key` of src copied into e (texts whole, embedded NULs included, so
// that the result outlives the store): a text when it is a string, an integer
// (0 for any other type) when it exists.
void copy_text(zeb::RecordBuilder& e, yyjson_val* src, const char* key) {
  e.str_of(key, zeb::json_member(src, key));
}
void copy_int(zeb::RecordBuilder& e, yyjson_val* src, const char* key) {
  if (yyjson_val* v = zeb::json_member(src, key)) e.sint(key, zeb::json_as_int(v));
}

// Byte length of the first n characters of s (UTF-8, as the store is read), or
// s.size() when it has fewer.
size_t chars_prefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size() && n > 0; --n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Counted and cut in characters, not bytes, so that a mask never splits a
// multi-byte character (the writer would refuse the whole listing for it).
std::string mask(std::string_view token) {
  size_t count = char_count(token);
  if (count < 13) return "********";
  size_t tail = chars_prefix(token, count - 6);
  return std::string(token.substr(0, chars_prefix(token, 6))) + "..." +
         std::string(token.substr(tail));
}

// With a filter, only records whose "user_id" is a string equal to it are listed.
bool wanted(yyjson_val* rec, std::string_view filter) {
  if (filter.empty()) return true;
  yyjson_val* user = zeb::json_member(rec, "user_id");
  return yyjson_is_str(user) && view(user) == filter;
}

// Each lister appends its entries to out; false as soon as one cannot be built,
// and the caller then answers "{}" rather than a listing with holes.
bool list_sessions(yyjson_mut_doc* doc, yyjson_mut_val* out, yyjson_val* sessions,
                   std::string_view filter) {
  yyjson_obj_iter it = yyjson_obj_iter_with(sessions);
  while (yyjson_val* key = yyjson_obj_iter_next(&it)) {
    yyjson_val* rec = yyjson_obj_iter_get_val(key);
    if (!yyjson_is_obj(rec) || !wanted(rec, filter)) continue;
    zeb::RecordBuilder e(doc);
    e.str_of("session_id", key);
    copy_text(e, rec, "user_id");
    copy_text(e, rec, "username");
    copy_int(e, rec, "created_at");
    copy_int(e, rec, "expires_at");
    if (!yyjson_mut_arr_append(out, e.done())) return false;
  }
  return true;
}

bool list_refresh(yyjson_mut_doc* doc, yyjson_mut_val* out, yyjson_val* refresh,
                  std::string_view filter) {
  yyjson_arr_iter it = yyjson_arr_iter_with(refresh);
  while (yyjson_val* rec = yyjson_arr_iter_next(&it)) {
    if (!filter.empty() && !(yyjson_is_obj(rec) && wanted(rec, filter))) continue;
    zeb::RecordBuilder e(doc);
    yyjson_val* token = zeb::json_member(rec, "token");
    if (yyjson_is_str(token)) {
      std::string masked = mask(view(token));
      e.str_of("token", token).strn("token_masked", masked.data(), masked.size());
    }
    for (const char* key : {"user_id", "username", "client_id", "scope"}) copy_text(e, rec, key);
    copy_int(e, rec, "expires_at");
    if (!yyjson_mut_arr_append(out, e.done())) return false;
  }
  return true;
}

bool list_rotated(yyjson_mut_doc* doc, yyjson_mut_val* out, yyjson_val* rotated) {
  yyjson_arr_iter it = yyjson_arr_iter_with(rotated);
  while (yyjson_val* entry = yyjson_arr_iter_next(&it)) {
    zeb::RecordBuilder e(doc);
    copy_text(e, entry, "token");
    copy_text(e, entry, "family");
    if (!yyjson_mut_arr_append(out, e.done())) return false;
  }
  return true;
}

}  // namespace

extern "C" {

char* id_refresh_token_list_json_scoped(const char* user_id) {
  std::string_view filter = zeb::or_empty(user_id);
  // Every rotated entry is listed, with a filter too.
  zeb::Scope scope;
  if (!filter.empty()) scope.by("sessions", "user_id", filter).by("refresh", "user_id", filter).all("rotated");
  zeb::DocPtr store = zeb::store_read("tokens.json", scope);
  yyjson_val* root = store ? yyjson_doc_get_root(store.get()) : nullptr;
  if (!yyjson_is_obj(root)) return strdup(kEmptyListing);

  zeb::MutDocPtr doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_doc* d = doc.get();
  yyjson_mut_val* sessions = yyjson_mut_arr(d);
  yyjson_mut_val* refresh = yyjson_mut_arr(d);
  yyjson_mut_val* rotated = yyjson_mut_arr(d);
  yyjson_mut_val* top = zeb::RecordBuilder(d)
                            .val("sessions", sessions)
                            .val("refresh", refresh)
                            .val("rotated", rotated)
                            .done();
  if (!top || !list_sessions(d, sessions, zeb::json_obj(root, "sessions"), filter) ||
      !list_refresh(d, refresh, zeb::json_arr(root, "refresh"), filter) ||
      !list_rotated(d, rotated, zeb::json_arr(root, "rotated")))
    return strdup("{}");
  yyjson_mut_doc_set_root(d, top);

  char* text = yyjson_mut_write(doc.get(), 0, nullptr);
  return text ? text : strdup("{}");
}

char* id_refresh_token_list_json(void) { return id_refresh_token_list_json_scoped(nullptr); }

}  // extern "C"
