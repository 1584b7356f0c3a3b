// The client registry, clients.json: an array of client objects in order of
// creation.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>

#include "crypto.h"
#include "store.h"
#include "tokens.h"
#include "zeb_cgi.h"

namespace {

constexpr const char* kClientsFile = "clients.json";
constexpr const char* kDefaultScopes = "openid profile";
constexpr size_t kSecretPrefixLen = 8;

// Every registry update and the usability check go through this spec: the file name, the store's
// retry count and an array as the root type; id_client_find_by_id reads by the bare file name
// instead.
constexpr zeb::StoreSpec kClientsStore{kClientsFile, zeb::kStoreRetries, YYJSON_TYPE_ARR};
constexpr const char* kClientsUnreadable =
    "the client registry clients.json exists but cannot be read: restore it from a backup, or "
    "move it away to start an empty one";

// The new client object, members in their stored order; null when out of memory.
yyjson_mut_val* build_client(yyjson_mut_doc* doc, const char* id, const char* name,
                             const char* secret, bool is_public, const char* scopes,
                             const char* redirect_uri) {
  // The URI array is built before the record, and a failed copy of the URI is passed to the
  // builder through fail(), matching the promise above that an out-of-memory build yields null
  // rather than a client with no redirect URI.
  yyjson_mut_val* uris = yyjson_mut_arr(doc);
  zeb::RecordBuilder c(doc);
  c.str("client_id", id).str("name", name);
  // A public client is stored with "public": true and no secret member; a confidential one with
  // its secret and no "public" member, which mask_client fills in for listings.
  if (is_public) c.boolean("public", true);
  else c.str("secret", secret);
  c.str("scopes", scopes);
  if (!yyjson_mut_arr_add_strcpy(doc, uris, redirect_uri)) c.fail();
  return c.val("redirect_uris", uris).done();
}

// Fills the fixed-size record from a stored client object; client_id comes from the caller, who
// has already matched it. Zeroing first means absent members, unused URI slots and both flags
// start empty or false, and text fields are copied only up to their field's size.
void fill_record(yyjson_val* c, const char* client_id, id_client* out) {
  std::memset(out, 0, sizeof *out);
  zeb_strlcpy(out->client_id, client_id, sizeof out->client_id);
  zeb_strlcpy(out->name, zeb::json_str(c, "name"), sizeof out->name);
  zeb_strlcpy(out->secret, zeb::json_str(c, "secret"), sizeof out->secret);
  zeb_strlcpy(out->scopes, zeb::json_str(c, "scopes"), sizeof out->scopes);
  // yyjson_is_true is false for a missing member, so a record without "public" or "require_mfa"
  // reads as false for that flag.
  out->is_public = yyjson_is_true(zeb::json_member(c, "public"));
  out->require_mfa = yyjson_is_true(zeb::json_member(c, "require_mfa"));
  yyjson_val* uris = zeb::json_arr(c, "redirect_uris");
  size_t idx, max;
  yyjson_val* uri;
  yyjson_arr_foreach(uris, idx, max, uri) {
    // Stops at the record's slot count, so stored URIs beyond it are never loaded;
    // id_client_add_redirect_uri refuses to add past that count for this reason.
    if (idx == std::size(out->redirect_uris)) break;
    // Redirect URIs match exactly or not at all: one that the slot cannot hold
    // whole (too long, or with a NUL inside) leaves it empty, and an empty slot
    // never matches. Cut, it would match its own first bytes.
    const char* text = zeb::json_as_str(uri);
    // A non-string entry gets length 0. A URI needs len + 1 bytes with its NUL, so one whose
    // length equals the slot size is left out rather than cut.
    size_t len = yyjson_is_str(uri) ? yyjson_get_len(uri) : 0;
    if (len < sizeof out->redirect_uris[idx] && std::strlen(text) == len)
      std::memcpy(out->redirect_uris[idx], text, len + 1);
    // The count advances even past a slot left empty, so slot positions stay equal to positions in
    // the stored array.
    out->redirect_uri_count = static_cast<int32_t>(idx + 1);
  }
}

// Replaces the secret of a listed client by its first bytes ("secret_prefix") and
// makes "public" explicit. Returns false when out of memory.
bool mask_client(yyjson_mut_doc* doc, yyjson_mut_val* c) {
  // Starts empty, so a client with no string secret, such as a public one, is listed with
  // "secret_prefix": "".
  char prefix[kSecretPrefixLen + 1] = "";
  yyjson_mut_val* secret = zeb::json_member(c, "secret");
  if (yyjson_mut_is_str(secret)) {
    // utf8_prefix must return at most kSecretPrefixLen bytes, as prefix holds only that many plus
    // the NUL.
    std::string_view kept = zeb::utf8_prefix(
        std::string_view(yyjson_mut_get_str(secret), yyjson_mut_get_len(secret)), kSecretPrefixLen);
    std::memcpy(prefix, kept.data(), kept.size());
    prefix[kept.size()] = '\0';
    // The copy above comes first because kept points into the secret's own bytes, which this
    // removal takes out of the object.
    yyjson_mut_obj_remove_key(c, "secret");
  }
  if (!yyjson_mut_obj_add_strcpy(doc, c, "secret_prefix", prefix)) return false;
  // A stored "public" member is kept as it is; only a missing one is added as false.
  return zeb::json_member(c, "public") || yyjson_mut_obj_add_false(doc, c, "public");
}

// What a change callback reports to change_uris; only Done leads to a save, and each outcome maps
// to one return code there.
enum class UriChange { Done, Nothing, Full, NotThere, Last, Failed };

// The position of uri in the array, compared byte for byte over its length; -1
// when absent.
long uri_position(yyjson_mut_val* uris, const char* uri) {
  size_t idx, max;
  yyjson_mut_val* u;
  yyjson_mut_arr_foreach(uris, idx, max, u) {
    if (yyjson_mut_equals_str(u, uri)) return static_cast<long>(idx);
  }
  return -1;
}

// Changes the redirect URIs of one client in one clients.json cycle. Returns 0
// when done (or nothing was to do), -1 unknown client or a store failure, -2 the
// URI is not registered, -4 the client holds 8 URIs, -5 it is the client's last.
int change_uris(const char* client_id, char* msg, size_t msg_cap,
                const std::function<UriChange(yyjson_mut_doc*, yyjson_mut_val*)>& change) {
  // Both are reset again at the start of the callback, so a run repeated under the store's retry
  // count reports only its own result.
  UriChange outcome = UriChange::Failed;
  bool found = false;
  // EmptyIfAbsent tells an unreadable registry (ReadFailed) from a missing one;
  // either way nothing is written, as no client is found in an empty one.
  zeb::StoreResult r = zeb::store_update(kClientsStore, zeb::Missing::EmptyIfAbsent, zeb::Scope().key("", client_id),
                                         [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
    found = false;
    outcome = UriChange::Failed;
    size_t idx, max;
    yyjson_mut_val* c;
    yyjson_mut_arr_foreach(root, idx, max, c) {
      if (!yyjson_mut_equals_str(zeb::json_member(c, "client_id"), client_id)) continue;
      found = true;
      yyjson_mut_val* uris = zeb::json_member(c, "redirect_uris");
      // A record without a redirect_uris array gets an empty one before change runs; if change
      // does not return Done the whole document is discarded, so the added array is not saved
      // either.
      if (!yyjson_mut_is_arr(uris)) {
        uris = yyjson_mut_arr(doc);
        if (!uris || !yyjson_mut_obj_put(c, yyjson_mut_strcpy(doc, "redirect_uris"), uris))
          return zeb::Change::Discard;
      }
      outcome = change(doc, uris);
      // Nothing, Full, NotThere, Last and Failed all discard, so the file is rewritten only when
      // the URI list really changed.
      return outcome == UriChange::Done ? zeb::Change::Save : zeb::Change::Discard;
    }
    return zeb::Change::Discard;
  });
  // The unreadable-registry message is set before the generic store check so that this case is
  // named to the caller.
  if (r == zeb::StoreResult::ReadFailed) zeb_strlcpy(msg, kClientsUnreadable, msg_cap);
  if (!zeb::store_ok(r)) return -1;
  // A missing registry is read as empty, the loop finds no client, and the result is "client not
  // found" rather than a store error.
  if (!found) {
    zeb_strlcpy(msg, "client not found", msg_cap);
    return -1;
  }
  switch (outcome) {
    // Done without Saved means the write itself failed.
    case UriChange::Done: return r == zeb::StoreResult::Saved ? 0 : -1;
    case UriChange::Nothing: return 0;
    case UriChange::NotThere:
      zeb_strlcpy(msg, "the redirect URI is not registered for this client", msg_cap);
      return -2;
    case UriChange::Full:
      zeb_strlcpy(msg, "the client already has 8 redirect URIs", msg_cap);
      return -4;
    case UriChange::Last:
      zeb_strlcpy(msg, "a client keeps at least one redirect URI", msg_cap);
      return -5;
    // Failed covers an allocation failure inside the callback and, with found already true, a
    // redirect_uris array that could not be put in.
    case UriChange::Failed: break;
  }
  return -1;
}

}  // namespace

extern "C" {

// Returns 0 on success, -3 when id_redirect_uri_check rejects the URI (its message is kept in
// msg), and -1 for missing input, id or secret generation failure, or a store failure. A public
// client keeps secret empty, so secret_out receives an empty text.
int id_client_create(const char* name, const char* redirect_uri, const char* scopes,
                     char* client_id_out, size_t client_id_cap, char* secret_out,
                     size_t secret_cap, bool is_public, char* msg, size_t msg_cap) {
  zeb_strlcpy(msg, "", msg_cap);
  if (!name || !*name || !redirect_uri || !*redirect_uri) {
    zeb_strlcpy(msg, "missing name or redirect_uri", msg_cap);
    return -1;
  }
  if (id_redirect_uri_check(redirect_uri, msg, msg_cap) != 0) return -3;

  char id[256];
  char secret[256] = "";
  if (zeb::random_id(zeb::kClientId, id, sizeof id) != 0) return -1;
  if (!is_public && zeb::random_id(zeb::kClientSecret, secret, sizeof secret) != 0) return -1;
  // A null or empty scopes argument stores "openid profile".
  const char* stored_scopes = scopes && *scopes ? scopes : kDefaultScopes;

  // An existing registry that cannot be read is never started afresh: every client
  // in it would stop working.
  zeb::StoreResult r = zeb::store_update(kClientsStore, zeb::Missing::EmptyIfAbsent, zeb::Scope().key("", id),
                                         [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
    yyjson_mut_val* c = build_client(doc, id, name, secret, is_public, stored_scopes, redirect_uri);
    // Appending at the end keeps the array in order of creation.
    return c && yyjson_mut_arr_append(root, c) ? zeb::Change::Save : zeb::Change::Discard;
  });
  if (r == zeb::StoreResult::ReadFailed) zeb_strlcpy(msg, kClientsUnreadable, msg_cap);
  if (r != zeb::StoreResult::Saved) return -1;
  // The id and secret are copied out only after the record is saved, so a caller never receives
  // credentials that were not stored.
  if (client_id_out && client_id_cap) zeb_strlcpy(client_id_out, id, client_id_cap);
  if (secret_out && secret_cap) zeb_strlcpy(secret_out, secret, secret_cap);
  return 0;
}

// Missing::Fail makes an absent registry a failure. Only the first record with this id is taken
// out; an unknown id discards the update and returns -1, as does any store failure.
int id_client_delete(const char* client_id) {
  if (!client_id || !*client_id) return -1;
  zeb::StoreResult r = zeb::store_update(kClientsStore, zeb::Missing::Fail, zeb::Scope().key("", client_id),
                                         [&](yyjson_mut_doc*, yyjson_mut_val* root) {
    yyjson_mut_val* taken = zeb::json_arr_take_first(root, [&](yyjson_mut_val* c) {
      return yyjson_mut_equals_str(zeb::json_member(c, "client_id"), client_id);
    });
    return taken ? zeb::Change::Save : zeb::Change::Discard;
  });
  return r == zeb::StoreResult::Saved ? 0 : -1;
}

int id_client_add_redirect_uri(const char* client_id, const char* uri, char* msg, size_t msg_cap) {
  zeb_strlcpy(msg, "", msg_cap);
  if (!client_id || !*client_id || !uri || !*uri) {
    zeb_strlcpy(msg, "missing client id or redirect URI", msg_cap);
    return -1;
  }
  if (id_redirect_uri_check(uri, msg, msg_cap) != 0) return -3;
  return change_uris(client_id, msg, msg_cap, [&](yyjson_mut_doc* doc, yyjson_mut_val* uris) {
    // Adding a URI the client already has returns 0 without rewriting the file.
    if (uri_position(uris, uri) >= 0) return UriChange::Nothing;
    // A client record holds its first eight URIs: a ninth would never match.
    if (yyjson_mut_arr_size(uris) >= std::size(id_client{}.redirect_uris)) return UriChange::Full;
    return yyjson_mut_arr_add_strcpy(doc, uris, uri) ? UriChange::Done : UriChange::Failed;
  });
}

// Unlike the add path, the URI is not run through id_redirect_uri_check, so any stored URI can be
// removed.
int id_client_remove_redirect_uri(const char* client_id, const char* uri, char* msg,
                                  size_t msg_cap) {
  zeb_strlcpy(msg, "", msg_cap);
  if (!client_id || !*client_id || !uri || !*uri) {
    zeb_strlcpy(msg, "missing client id or redirect URI", msg_cap);
    return -1;
  }
  return change_uris(client_id, msg, msg_cap, [&](yyjson_mut_doc*, yyjson_mut_val* uris) {
    long at = uri_position(uris, uri);
    if (at < 0) return UriChange::NotThere;
    // Checked after the lookup, so an unregistered URI reports -2 even for a client holding a
    // single URI.
    if (yyjson_mut_arr_size(uris) == 1) return UriChange::Last;
    return yyjson_mut_arr_remove(uris, static_cast<size_t>(at)) ? UriChange::Done
                                                                 : UriChange::Failed;
  });
}

int id_client_set_require_mfa(const char* client_id, bool on, char* msg, size_t msg_cap) {
  zeb_strlcpy(msg, "", msg_cap);
  if (!client_id || !*client_id) {
    zeb_strlcpy(msg, "missing client id", msg_cap);
    return -1;
  }
  bool found = false;
  zeb::StoreResult r = zeb::store_update(kClientsStore, zeb::Missing::EmptyIfAbsent, zeb::Scope().key("", client_id),
                                         [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
    found = false;
    size_t idx, max;
    yyjson_mut_val* c;
    yyjson_mut_arr_foreach(root, idx, max, c) {
      if (!yyjson_mut_is_obj(c) || !yyjson_mut_equals_str(zeb::json_member(c, "client_id"), client_id))
        continue;
      found = true;
      // Removing first and adding only when on leaves the stored member either absent or true;
      // turning it off still saves even when the member was already absent.
      yyjson_mut_obj_remove_key(c, "require_mfa");
      if (!on) return zeb::Change::Save;
      return yyjson_mut_obj_add_bool(doc, c, "require_mfa", true) ? zeb::Change::Save
                                                                  : zeb::Change::Discard;
    }
    return zeb::Change::Discard;
  });
  // A read failure takes priority over "client not found", which takes priority over a failed
  // save.
  if (r == zeb::StoreResult::ReadFailed) zeb_strlcpy(msg, kClientsUnreadable, msg_cap);
  else if (!found) zeb_strlcpy(msg, "client not found", msg_cap);
  else if (r != zeb::StoreResult::Saved) zeb_strlcpy(msg, "could not save the client registry", msg_cap);
  return found && r == zeb::StoreResult::Saved ? 0 : -1;
}

// Returns true for the first record with this id, filling out only when it is non-null, so a null
// out serves as an existence check. A missing or unreadable registry gives no root, the loop runs
// zero times, and the result is false.
bool id_client_find_by_id(const char* client_id, id_client* out) {
  if (!client_id || !*client_id) return false;
  zeb::DocPtr doc = zeb::store_read(kClientsFile, zeb::Scope().key("", client_id));
  yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  size_t idx, max;
  yyjson_val* c;
  yyjson_arr_foreach(root, idx, max, c) {
    // The length-aware comparison: an id with an embedded NUL is not a match.
    if (!yyjson_equals_str(zeb::json_member(c, "client_id"), client_id)) continue;
    if (out) fill_record(c, client_id, out);
    return true;
  }
  return false;
}

bool id_client_verify_secret(const id_client* client, const char* presented) {
  // A client with an empty stored secret, such as a public one, never verifies, nor does an empty
  // presented secret; both lengths go to zeb_ct_equal, so a mere prefix of the stored secret does
  // not match.
  if (!client || !presented || !*presented || !client->secret[0]) return false;
  return zeb_ct_equal(client->secret, std::strlen(client->secret), presented,
                      std::strlen(presented));
}

bool id_client_store_usable(void) {
  zeb::ReadState state;
  // As id_user_store_usable: a read naming no client.
  zeb::store_read(kClientsStore, zeb::Scope().key("", ""), &state);
  // True when the registry is readable or absent.
  return zeb::read_usable_or_absent(state);
}

// Returns heap text for the caller to free: nullptr only when the registry exists but is unusable,
// "[]" when it is absent, not an array, or masking runs out of memory. Masking works on a mutable
// copy, leaving the read document as it was.
char* id_client_list_json(void) {
  zeb::ReadState state;
  zeb::DocPtr doc = zeb::store_read(kClientsStore, &state);
  if (!zeb::read_usable_or_absent(state)) return nullptr;
  zeb::MutDocPtr mdoc(doc ? yyjson_doc_mut_copy(doc.get(), nullptr) : nullptr);
  yyjson_mut_val* root = mdoc ? yyjson_mut_doc_get_root(mdoc.get()) : nullptr;
  if (!yyjson_mut_is_arr(root)) return strdup("[]");
  size_t idx, max;
  yyjson_mut_val* c;
  yyjson_mut_arr_foreach(root, idx, max, c) {
    // Entries that are not objects are written out as stored, without masking.
    if (yyjson_mut_is_obj(c) && !mask_client(mdoc.get(), c)) return strdup("[]");
  }
  char* text = yyjson_mut_write(mdoc.get(), 0, nullptr);
  return text ? text : strdup("[]");
}

}  // extern "C"
