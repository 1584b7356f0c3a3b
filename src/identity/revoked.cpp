// The revocation list of token identifiers, revoked.json: an object whose member
// names are "jti" values and whose values are {"exp", "sub", "client_id"}.
#include <cstring>

#include "platform.h"
#include "store.h"
#include "zeb_cgi.h"

namespace {

constexpr const char* kRevokedFile = "revoked.json";
constexpr zeb::StoreSpec kRevokedStore{kRevokedFile, zeb::kStoreRetries, YYJSON_TYPE_OBJ};

// Whether an entry with this "exp" (read by the shared rules) still revokes its
// identifier: an entry without a usable expiry revokes for as long as it is listed,
// so pruning must never drop it either.
bool revokes(int64_t exp, int64_t now) { return exp == 0 || now < exp; }

// The entry with its members in their stored order, texts copied; null when out
// of memory.
yyjson_mut_val* build_entry(yyjson_mut_doc* doc, int64_t exp, const char* sub,
                            const char* client_id) {
  return zeb::RecordBuilder(doc)
      .sint("exp", exp)
      .str("sub", zeb::or_empty(sub))
      .str("client_id", zeb::or_empty(client_id))
      .done();
}

}  // namespace

extern "C" {

int id_revoke_add_jti(const char* jti, int64_t exp, const char* sub, const char* client_id) {
  if (!jti || !*jti) return -1;
  const size_t len = std::strlen(jti);
  // The entry of jti decides; lapsed entries among those loaded go with the save.
  const zeb::Scope listed = zeb::Scope().key("", std::string_view(jti, len));
  zeb::StoreResult r = zeb::store_update(kRevokedStore, zeb::Missing::Empty, listed,
                                         [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
    // Built before anything is removed, so that running out of memory leaves the
    // list as it was instead of saving it pruned but without the new entry.
    yyjson_mut_val* entry = build_entry(doc, exp, sub, client_id);
    yyjson_mut_val* key = entry ? yyjson_mut_strncpy(doc, jti, len) : nullptr;
    if (!key) return zeb::Change::Discard;

    const int64_t now = zeb_time_now();
    zeb::json_obj_remove_if(root, [&](yyjson_mut_val* k, yyjson_mut_val* v) {
      bool lapsed = !yyjson_mut_is_obj(v) || !revokes(zeb::json_int(v, "exp"), now);
      // Length-aware: a stored name with an embedded NUL is another identifier.
      return lapsed || yyjson_mut_equals_strn(k, jti, len);
    });
    return yyjson_mut_obj_add(root, key, entry) ? zeb::Change::Save : zeb::Change::Discard;
  });
  return r == zeb::StoreResult::Saved ? 0 : -1;
}

bool id_revoke_is_jti(const char* jti) {
  if (!jti || !*jti) return false;
  zeb::DocPtr doc = zeb::store_read(kRevokedFile, zeb::Scope().key("", jti));
  yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  yyjson_val* entry = zeb::json_member(root, jti);
  if (!yyjson_is_obj(entry)) return false;
  return revokes(zeb::json_int(entry, "exp"), zeb_time_now());
}

}  // extern "C"
