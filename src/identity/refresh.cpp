// Refresh tokens in the "refresh" array of tokens.json: issue, one-use rotation
// with reuse detection, revocation and lookup.
#include <cstring>

#include "crypto.h"
#include "platform.h"
#include "store.h"
#include "tokens.h"
#include "zeb_cgi.h"

namespace {

constexpr int64_t kRefreshLifetime = 2419200;
constexpr size_t kRotatedMax = 1024;

// The texts of one record as written; user_id null leaves the member out.
struct RecordText {
  const char* token;
  const char* user_id;
  const char* username;
  const char* client_id;
  const char* scope;
  const char* family;
  int64_t expires_at;
};

// False, refresh unchanged, when the record cannot be built.
bool append_record(yyjson_mut_doc* doc, yyjson_mut_val* refresh, const RecordText& t) {
  return yyjson_mut_arr_append(refresh, zeb::RecordBuilder(doc)
                                            .str("token", t.token)
                                            .str_given("user_id", t.user_id)
                                            .str("username", t.username)
                                            .str("client_id", t.client_id)
                                            .str("scope", t.scope)
                                            .str("family", t.family)
                                            .sint("expires_at", t.expires_at)
                                            .done());
}

// Fills r from a stored record presented as `token`; no family means the token is
// its own family.
template <typename Val>
void read_record(Val* rec, const char* token, id_refresh_record* r) {
  zeb_strlcpy(r->token, token, sizeof r->token);
  zeb_strlcpy(r->user_id, zeb::json_str(rec, "user_id"), sizeof r->user_id);
  zeb_strlcpy(r->username, zeb::json_str(rec, "username"), sizeof r->username);
  zeb_strlcpy(r->client_id, zeb::json_str(rec, "client_id"), sizeof r->client_id);
  zeb_strlcpy(r->scope, zeb::json_str(rec, "scope"), sizeof r->scope);
  zeb_strlcpy(r->family, zeb::json_str(rec, "family"), sizeof r->family);
  if (!r->family[0]) zeb_strlcpy(r->family, token, sizeof r->family);
  r->expires_at = zeb::json_int(rec, "expires_at");
}

// The first object of arr (null or not an array: none) for which match holds.
template <typename Pred>
yyjson_mut_val* find_entry(yyjson_mut_val* arr, Pred match) {
  yyjson_mut_arr_iter it = yyjson_mut_arr_iter_with(arr);
  while (yyjson_mut_val* e = yyjson_mut_arr_iter_next(&it)) {
    if (yyjson_mut_is_obj(e) && match(e)) return e;
  }
  return nullptr;
}

// Whether the stored text equals the presented one; a token is looked up by its
// value, so the comparison takes time that tells nothing of how much matched.
bool same_text(const char* stored, const char* presented) {
  return zeb_ct_equal(stored, std::strlen(stored), presented, std::strlen(presented));
}

// Whether e is a record whose member `key` is a string equal to value; value must
// not be empty, as a missing member reads as "".
template <typename Val>
bool record_has(Val* e, const char* key, const char* value) {
  return zeb::json_member(e, key) && same_text(zeb::json_str(e, key), value);
}

// Removes the first record holding token and returns it (it stays valid in the
// document), or null.
yyjson_mut_val* take_record(yyjson_mut_val* refresh, const char* token) {
  return zeb::json_arr_take_first(refresh,
                                  [&](yyjson_mut_val* e) { return record_has(e, "token", token); });
}

// Removes every record that record_has(key, value); returns how many.
int remove_records(yyjson_mut_val* refresh, const char* key, const char* value) {
  return static_cast<int>(zeb::json_arr_remove_if(
      refresh, [&](yyjson_mut_val* e) { return record_has(e, key, value); }));
}

// The non-empty family of the first entry of arr holding token, else null.
const char* family_in(yyjson_mut_val* arr, const char* token) {
  yyjson_mut_val* e = find_entry(
      arr, [&](yyjson_mut_val* x) { return record_has(x, "token", token); });
  const char* family = e ? zeb::json_str(e, "family") : "";
  return *family ? family : nullptr;
}

// Records a retired token in "rotated" (created at the end of the root when the
// name is missing), forgetting the oldest entries beyond the limit. A "rotated"
// of another type is left alone: the retirement then goes unrecorded. False when
// the entry (or a missing "rotated") cannot be built.
bool record_rotated(yyjson_mut_doc* doc, yyjson_mut_val* root, const char* token,
                    const char* family) {
  yyjson_mut_val* rotated = zeb::json_arr(root, "rotated");
  if (!rotated && !zeb::json_member(root, "rotated")) {
    rotated = yyjson_mut_arr(doc);
    if (!yyjson_mut_obj_add_val(doc, root, "rotated", rotated)) return false;
  }
  if (!rotated) return true;
  yyjson_mut_val* entry = zeb::RecordBuilder(doc).str("token", token).str("family", family).done();
  if (!yyjson_mut_arr_append(rotated, entry)) return false;
  while (yyjson_mut_arr_size(rotated) > kRotatedMax) yyjson_mut_arr_remove_first(rotated);
  return true;
}

int make_token(char* out, size_t cap) { return zeb::random_id(zeb::kRefreshToken, out, cap); }

// Uses token up and issues its successor, as id_refresh_token_rotate; with jti
// given, records it with the redeemed code that began the family (if any).
int rotate(const char* token, const char* client_id, const char* jti, int64_t jti_exp,
           char* out_token, size_t cap, id_refresh_record* out);

// What a rotation, or the revocation of a family, decides on: the token itself,
// its rotated entry (a retired token names its family there), and once the family
// is learned, the family's live tokens and, for a rotation that notes its access
// token's jti, the redeemed code that began the family. "rotated" is kept to its
// newest entries only where the whole store is handed over.
zeb::Scope family_scope(const char* token, const zeb::Learning& family, bool redeemed) {
  zeb::Scope scope;
  scope.key("refresh", token).key("rotated", token);
  if (family.known()) {
    scope.by("refresh", "family", family.learned());
    if (redeemed) scope.by("redeemed", "family", family.learned());
  }
  return scope;
}

}  // namespace

int zeb::refresh_remove_user(yyjson_mut_val* root, const char* user_id, const char* client_id) {
  return static_cast<int>(zeb::json_arr_remove_if(zeb::json_arr(root, "refresh"), [&](yyjson_mut_val* e) {
    return record_has(e, "user_id", user_id) && (!client_id || record_has(e, "client_id", client_id));
  }));
}

int zeb::refresh_remove_family(yyjson_mut_val* root, const char* family) {
  if (!family || !*family) return 0;
  return remove_records(zeb::json_arr(root, "refresh"), "family", family);
}

bool zeb::refresh_append_new(yyjson_mut_doc* doc, yyjson_mut_val* root, const char* token,
                             const char* user_id, const char* username, const char* client_id,
                             const char* scope) {
  yyjson_mut_val* refresh = zeb::json_arr(root, "refresh");
  if (!refresh) return false;
  RecordText t{token, user_id, zeb::or_empty(username), zeb::or_empty(client_id),
               scope && *scope ? scope : "openid profile", token, zeb_time_now() + kRefreshLifetime};
  return append_record(doc, refresh, t);
}

int zeb::refresh_make_token(char* out, size_t cap) { return make_token(out, cap); }

void zeb::refresh_select_user(yyjson_val* root, const char* user_id, Drops* drop) {
  yyjson_arr_iter it = yyjson_arr_iter_with(zeb::json_arr(root, "refresh"));
  while (yyjson_val* e = yyjson_arr_iter_next(&it)) {
    if (yyjson_is_obj(e) && zeb::same(zeb::json_str(e, "user_id"), user_id)) drop->push_back(e);
  }
}

extern "C" {

int id_refresh_token_create(const char* user_id, const char* username, const char* client_id,
                            const char* scope, char* out_token, size_t cap) {
  char token[256];
  if (make_token(token, sizeof token) != 0) return -1;
  zeb::StoreResult r = zeb::tokens_change(zeb::Scope().key("refresh", token),
      [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
    // A token that the store cannot hold is not handed out.
    return zeb::refresh_append_new(doc, root, token, user_id, username, client_id, scope)
               ? zeb::Change::Save
               : zeb::Change::Discard;
  });
  if (r != zeb::StoreResult::Saved) return -1;
  if (out_token && cap > 0) zeb_strlcpy(out_token, token, cap);
  return 0;
}

int id_refresh_token_rotate(const char* token, const char* client_id, char* out_token, size_t cap,
                            id_refresh_record* out) {
  return rotate(token, client_id, nullptr, 0, out_token, cap, out);
}

int id_refresh_token_rotate_jti(const char* token, const char* client_id,
                                uint32_t access_lifetime, char* jti_out, size_t jti_cap,
                                char* out_token, size_t cap, id_refresh_record* out) {
  char jti[32];
  if (zeb::random_id(zeb::kAccessTokenId, jti, sizeof jti) != 0) return -1;
  // The token is minted a moment after this: a minute to spare for its expiry.
  int rc = rotate(token, client_id, jti, zeb_time_now() + access_lifetime + 60, out_token, cap, out);
  if (rc == 0 && jti_out && jti_cap > 0) zeb_strlcpy(jti_out, jti, jti_cap);
  return rc;
}

}  // extern "C"

namespace {

int rotate(const char* token, const char* client_id, const char* jti, int64_t jti_exp,
           char* out_token, size_t cap, id_refresh_record* out) {
  if (!token || !*token) return -1;
  int result = -1;
  id_refresh_record next{};
  zeb::Learning chain;
  zeb::StoreResult r = chain.run("refresh rotation", [&](zeb::Learning& l) {
    return zeb::tokens_change(l.scope([&] { return family_scope(token, l, jti != nullptr); }),
        l.each_run([&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
      result = -1;
      next = {};
      yyjson_mut_val* refresh = zeb::json_arr(root, "refresh");
      if (!refresh) return zeb::Change::Discard;

      yyjson_mut_val* live = take_record(refresh, token);
      if (!live) {
        // A token that is not live was retired (or never existed): if its family
        // still has live tokens, someone holds a stolen copy, so the family goes.
        // The first token of a chain names the family, which still catches it once
        // its rotated entry is forgotten.
        const char* family = family_in(zeb::json_arr(root, "rotated"), token);
        if (!l.holds(family ? family : token)) return zeb::Change::Discard;
        if (remove_records(refresh, "family", family ? family : token) == 0)
          return zeb::Change::Discard;
        result = -4;
        return zeb::Change::Save;
      }

      // From here the presented token is used up whatever the outcome, so every
      // refusal still saves its removal.
      id_refresh_record cur{};
      read_record(live, token, &cur);
      int64_t now = zeb_time_now();
      if (cur.expires_at < now) {
        result = -2;
        return zeb::Change::Save;
      }
      if (client_id && *client_id && cur.client_id[0] && !zeb::same(client_id, cur.client_id)) {
        result = -3;
        return zeb::Change::Save;
      }
      // The access token's jti is noted with the redeemed code of the family.
      if (jti && !l.holds(cur.family)) return zeb::Change::Discard;
      // Without a successor the rotation fails as a whole and the token stays live.
      next = cur;
      if (make_token(next.token, sizeof next.token) != 0) return zeb::Change::Discard;
      next.expires_at = now + kRefreshLifetime;
      if (!append_record(doc, refresh,
                         {next.token, next.user_id, next.username, next.client_id, next.scope,
                          next.family, next.expires_at}) ||
          !record_rotated(doc, root, token, cur.family) ||
          (jti && !zeb::redeemed_note_jti(doc, root, cur.family, jti, jti_exp)))
        return zeb::Change::Discard;
      result = 0;
      return zeb::Change::Save;
    }));
  });
  // A refusal (-2, -3, -4) stands even when saving its removal failed.
  if (result != 0) return result;
  if (!zeb::store_ok(r)) return -1;
  if (out_token && cap > 0) zeb_strlcpy(out_token, next.token, cap);
  if (out) *out = next;
  return 0;
}

}  // namespace

extern "C" {

int id_refresh_token_revoke(const char* token) {
  if (!token || !*token) return -1;
  zeb::StoreResult r = zeb::tokens_change(zeb::Scope().key("refresh", token),
      [&](yyjson_mut_doc*, yyjson_mut_val* root) {
    return take_record(zeb::json_arr(root, "refresh"), token) ? zeb::Change::Save
                                                               : zeb::Change::Discard;
  });
  return r == zeb::StoreResult::Saved ? 0 : -1;
}

int id_refresh_token_revoke_by_user(const char* user_id) {
  if (!user_id || !*user_id) return -1;
  return zeb::tokens_update(zeb::Scope().by("refresh", "user_id", user_id),
      [&](yyjson_mut_doc*, yyjson_mut_val* root) {
    zeb::refresh_remove_user(root, user_id);
    return zeb::Change::Save;
  });
}

bool id_refresh_token_find(const char* token, id_refresh_record* out) {
  if (!token || !*token) return false;
  zeb::DocPtr doc = zeb::store_read("tokens.json", zeb::Scope().key("refresh", token));
  if (!doc) return false;
  yyjson_val* refresh = zeb::json_arr(yyjson_doc_get_root(doc.get()), "refresh");
  yyjson_arr_iter it = yyjson_arr_iter_with(refresh);
  while (yyjson_val* e = yyjson_arr_iter_next(&it)) {
    if (!yyjson_is_obj(e) || !record_has(e, "token", token)) continue;
    if (out) {
      std::memset(out, 0, sizeof *out);
      read_record(e, token, out);
    }
    return true;
  }
  return false;
}

int id_refresh_token_revoke_family(const char* token, const char* client_id) {
  if (!token || !*token) return 0;
  int removed = 0;
  zeb::Learning learning;
  zeb::StoreResult r = learning.run("refresh family revocation", [&](zeb::Learning& l) {
    return zeb::tokens_change(l.scope([&] { return family_scope(token, l, false); }), l.each_run([&](yyjson_mut_doc*, yyjson_mut_val* root) {
      removed = 0;
      yyjson_mut_val* refresh = zeb::json_arr(root, "refresh");
      const char* family = family_in(refresh, token);
      if (!family) family = family_in(zeb::json_arr(root, "rotated"), token);
      if (!family) family = token;
      if (!l.holds(family)) return zeb::Change::Discard;
      // A client may only revoke a family that it holds a live token of.
      if (client_id && *client_id && !find_entry(refresh, [&](yyjson_mut_val* e) {
            return zeb::same(zeb::json_str(e, "family"), family) &&
                   zeb::same(zeb::json_str(e, "client_id"), client_id);
          }))
        return zeb::Change::Discard;
      removed = remove_records(refresh, "family", family);
      return removed > 0 ? zeb::Change::Save : zeb::Change::Discard;
    }));
  });
  return zeb::store_ok(r) ? removed : 0;
}

}  // extern "C"
