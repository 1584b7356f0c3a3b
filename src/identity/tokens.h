// Private to the identity core: the update cycle of tokens.json (sessions,
// authorization codes and refresh tokens share one file and one lock) and the
// random identifiers of every store's records.
#pragma once
#include <cstddef>

#include "store.h"

namespace zeb {

inline constexpr StoreSpec kTokensStore{"tokens.json", kStoreRetries, YYJSON_TYPE_OBJ};

// Runs one store_update cycle on tokens.json. Before mutate sees the root, the
// members "sessions" {}, "auth_codes" {} and "refresh" [] are appended when their
// names are missing (a member of the wrong type is left alone, and the operation
// then finds its container unusable). A change that is saved leaves out every
// lapsed record (expired_remove). Returns 0 when the cycle completed (saved, or
// discarded by mutate), -1 when the lock, the start or the save failed.
int tokens_update(const Mutate& mutate);
// The same cycle with its whole result (saved, unchanged, or how it failed).
StoreResult tokens_change(const Mutate& mutate);
// The same, on the records scope names (see Scope): what is lapsed among them is
// left out of a save.
int tokens_update(const Scope& scope, const Mutate& mutate);
StoreResult tokens_change(const Scope& scope, const Mutate& mutate);

// Remove from a tokens.json root every session, or every refresh token, whose
// "user_id" is user_id (refresh tokens: and, with client_id given, whose
// "client_id" is client_id); they return how many went.
int sessions_remove_user(yyjson_mut_val* root, const char* user_id);
int refresh_remove_user(yyjson_mut_val* root, const char* user_id, const char* client_id = nullptr);
// Adds to drop the refresh tokens of user_id in a parsed tokens.json root, the
// records refresh_remove_user removes.
void refresh_select_user(yyjson_val* root, const char* user_id, Drops* drop);
// Removes every live refresh token of family (null or empty: none); how many went.
int refresh_remove_family(yyjson_mut_val* root, const char* family);
// Appends a refresh token record for token, a family of its own, to the root's
// "refresh" (scope null or empty: "openid profile"). False, nothing changed, when
// there is no usable "refresh" or the record cannot be built.
bool refresh_append_new(yyjson_mut_doc* doc, yyjson_mut_val* root, const char* token,
                        const char* user_id, const char* username, const char* client_id,
                        const char* scope);
// Writes a fresh refresh token identifier to out; 0, or -1.
int refresh_make_token(char* out, size_t cap);
// The open authorization codes of user_id (codes_remove_user: with client_id
// given, of that client only): removed from a tokens.json root, or
// added to drop from a parsed one; codes_remove_user returns how many went.
int codes_remove_user(yyjson_mut_val* root, const char* user_id, const char* client_id = nullptr);
void codes_select_user(yyjson_val* root, const char* user_id, Drops* drop);
// Records the jti of an access token issued by a rotation of family with the
// redeemed code that began the family, if any, keeping the code's entry until
// jti_exp. False only when an entry was found and could not be changed.
bool redeemed_note_jti(yyjson_mut_doc* doc, yyjson_mut_val* root, const char* family,
                       const char* jti, int64_t jti_exp);

// The records of tokens.json that lapse: sessions (good through the second of
// their expiry), codes, refresh tokens and redeemed-code entries (good until it).
enum Expiring { kExpSessions, kExpCodes, kExpRefresh, kExpRedeemed, kExpKinds };
// Removes every lapsed record from a tokens.json root, counting each kind into
// removed (kExpKinds entries, may be null). Returns how many went.
int expired_remove(yyjson_mut_val* root, int64_t now, int* removed);
// Adds to drop every lapsed record of a parsed tokens.json root.
void expired_select(yyjson_val* root, int64_t now, Drops* drop);

// The shape of a random identifier: a prefix, then the base64url text of nbytes
// fresh random bytes (4 characters for every 3 bytes, unpadded).
struct IdShape {
  const char* prefix;
  size_t nbytes;
};

// Every random identifier the core hands out, and where it is kept.
inline constexpr IdShape kUserId{"usr_", 8};          // users.json "id"
inline constexpr IdShape kClientId{"client_", 8};     // clients.json "client_id"
inline constexpr IdShape kClientSecret{"sec_", 16};   // a confidential client's "secret"
inline constexpr IdShape kSessionId{"sess_", 24};     // a name in tokens.json "sessions"
inline constexpr IdShape kAuthCode{"code_", 24};      // a name in tokens.json "auth_codes"
inline constexpr IdShape kRefreshToken{"rt_", 32};    // "token" of a tokens.json "refresh" record
inline constexpr IdShape kAccessTokenId{"", 12};      // the "jti" claim of an access token
// A redeemed code is remembered in tokens.json "redeemed" under the hex SHA-256
// of its text, never the code itself.

// Writes a fresh identifier of that shape into out. Returns 0, or -1 (out not
// written) when the random source fails or the text does not fit.
int random_id(const IdShape& shape, char* out, size_t cap);

}  // namespace zeb
