#include "tokens.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "crypto.h"
#include "zeb_cgi.h"

namespace zeb {
namespace {

// Appends an empty container under `key` unless a member of that name exists;
// only the name counts, not the type. A container that cannot be made stays
// missing, which every operation already handles as a file without it (nothing
// to remove, nowhere to issue), so its failure needs no answer of its own.
void ensure_member(yyjson_mut_doc* doc, yyjson_mut_val* root, const char* key, bool object) {
  if (json_member(root, key)) return;
  yyjson_mut_obj_add_val(doc, root, key, object ? yyjson_mut_obj(doc) : yyjson_mut_arr(doc));
}

}  // namespace

StoreResult tokens_change(const Mutate& mutate) {
  return store_update(kTokensStore, Missing::Empty,
                      [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
                        ensure_member(doc, root, "sessions", true);
                        ensure_member(doc, root, "auth_codes", true);
                        ensure_member(doc, root, "refresh", false);
                        return mutate(doc, root);
                      });
}

int tokens_update(const Mutate& mutate) { return store_ok(tokens_change(mutate)) ? 0 : -1; }

}  // namespace zeb

extern "C" int id_tokens_purge_expired(id_purge_counts* out) {
  using namespace zeb;
  const int64_t now = zeb_time_now();
  id_purge_counts n{};
  StoreResult r = tokens_change([&](yyjson_mut_doc*, yyjson_mut_val* root) {
    // Each kind by the rule its own check applies: a session is good through the
    // second of its expiry, a code or a refresh token not after it.
    auto record_expiry = [](yyjson_mut_val* rec) {
      return yyjson_mut_is_obj(rec) && json_member(rec, "expires_at") ? json_int(rec, "expires_at") : INT64_MAX;
    };
    n.sessions = static_cast<int>(json_obj_remove_if(
        json_obj(root, "sessions"), [&](yyjson_mut_val*, yyjson_mut_val* rec) { return now > record_expiry(rec); }));
    n.codes = static_cast<int>(json_obj_remove_if(
        json_obj(root, "auth_codes"), [&](yyjson_mut_val*, yyjson_mut_val* rec) { return record_expiry(rec) < now; }));
    yyjson_mut_val* refresh = json_arr(root, "refresh");
    n.refresh_tokens =
        static_cast<int>(json_arr_remove_if(refresh, [&](yyjson_mut_val* rec) { return record_expiry(rec) < now; }));
    // A rotated entry only serves to revoke the live tokens of its family when a
    // retired token comes back; with none left it can no longer matter.
    std::set<std::string> live;
    yyjson_mut_arr_iter it = yyjson_mut_arr_iter_with(refresh);
    while (yyjson_mut_val* rec = yyjson_mut_arr_iter_next(&it)) {
      const char* family = json_str(rec, "family");
      live.insert(*family ? family : json_str(rec, "token"));
    }
    n.rotated = static_cast<int>(json_arr_remove_if(json_arr(root, "rotated"), [&](yyjson_mut_val* e) {
      const char* family = json_str(e, "family");
      return !*family || !live.count(family);
    }));
    return n.sessions + n.codes + n.refresh_tokens + n.rotated ? Change::Save : Change::Discard;
  });
  if (!store_ok(r)) return -1;
  if (out && r == StoreResult::Saved) {
    out->sessions += n.sessions;
    out->codes += n.codes;
    out->refresh_tokens += n.refresh_tokens;
    out->rotated += n.rotated;
  }
  return 0;
}

namespace zeb {

int random_id(const IdShape& shape, char* out, size_t cap) {
  size_t plen = std::strlen(shape.prefix);
  if (cap <= plen) return -1;
  if (zeb_random_token(out + plen, cap - plen, shape.nbytes) != 0) return -1;
  std::memcpy(out, shape.prefix, plen);
  return 0;
}

}  // namespace zeb
