// The identity core's public interface. Plain functions and fixed-size records;
// records belong to the caller and are filled by the callee, texts cut silently to
// fit. Results: 0 success, -1 (or an operation's own negative code) failure.
#pragma once
#include <cstddef>
#include <cstdint>

typedef struct yyjson_doc yyjson_doc;
typedef struct yyjson_mut_doc yyjson_mut_doc;

extern "C" {

// ---- configuration ------------------------------------------------------------

struct id_config {
  char data_dir[1024];
  char base_url[256];  // no trailing "/"
  int32_t port;
  char admin_secret[256];  // empty when not configured
  // A browser's sign-out without an ID token of its session asks the user first;
  // a bad hint or post-logout URI gets an error page ("end_session_confirmation",
  // IDENTITY_END_SESSION_CONFIRMATION "true"/"1" or "false"/"0"; default false).
  bool end_session_confirmation;
  // Where the stores live ("store", IDENTITY_STORE): empty or "files" for the
  // JSON files of data_dir, else a libpq connection string ("postgresql://..." or
  // "host=... dbname=..."), whose password comes from libpq's password file.
  char store[1024];
  // Whose sign-in needs a second factor ("require_mfa" of config.json): "" nobody
  // (absent or "none"), "admins" (owners and administrators), "all"; any other
  // value reads as "all", so that a mistyped setting never loosens it.
  char require_mfa[16];
};

// Fills *cfg completely from the defaults, ./config.json and the IDENTITY_*
// variables (later wins), and creates the data directory. Never fails. After
// id_config_pin, the pinned copy.
void id_get_config(id_config* cfg);
// Reads the configuration as id_get_config does, once, and makes every later
// id_get_config of this process return that copy. For programs that serve one
// request and exit; a library caller that changes the variables or the working
// directory between operations does not pin.
void id_config_pin(void);

// ---- stores and locks ------------------------------------------------------------

// Writes the path of store file `name` in the data directory to out.
void id_get_file_path(const char* name, char* out, size_t cap);
// Parses the whole store file without a lock. Returns a document the caller frees
// with yyjson_doc_free, or null when the file is missing, unreadable or invalid.
yyjson_doc* id_load_json_file(const char* name);
// Replaces the store file durably with the pretty-printed document. Returns 0, or
// -1 with the old file left as it was.
int id_save_json_file(const char* name, yyjson_mut_doc* doc);

struct id_lock {
  char lock_path[1040];
  int lock_held;    // 1 while held
  int lock_handle;  // open lock file, -1 when not open
};

// Takes the exclusive lock of store `name`, trying retries + 1 times 5 ms apart.
// Returns 0 when held, -1 otherwise (lock->lock_held stays 0).
int id_lock_acquire_wait(id_lock* lock, const char* name, int retries);
// id_lock_acquire_wait with 2000 retries.
int id_lock_acquire(id_lock* lock, const char* name);
// Releases a held lock. Returns 0 when it was not held, else 1 when the lock file
// closed cleanly and 0 when closing failed (non-zero on success).
int id_lock_release(id_lock* lock);

// ---- the request: parameters and the client's address ----------------------------

// The value of request parameter `name`, whole: the query string's when present
// and not empty, else the POST body's (form or JSON). Points into a static ring of
// 8 buffers; never null.
const char* id_param(const char* name);
// How many times parameter `name` appears in the query string and the body
// together (a JSON body counts its member once); stores through value_len (may be
// null) the length of the value id_param gives, decoded NUL bytes included (so
// more than its strlen when it holds one).
int id_param_count(const char* name, size_t* value_len);
// Copies the parameter's value (possibly empty) into out. Returns 0, or -1 when out
// is null, cap is 0 or the value does not fit (out left untouched).
int id_param_copy(const char* name, char* out, size_t cap);
// Writes the address of the current request's client (REMOTE_ADDR, else the first
// X-Forwarded-For entry, else "?") to out.
void id_client_ip(char* out, size_t cap);

// ---- sessions and the session cookie ----
// Sessions live 86400 seconds in the "sessions" object of tokens.json, keyed by
// their id "sess_" + 32 random base64url characters.

// Creates a session for user_id and username (either may be null: the member is
// then left out). Returns 0 with the id copied into out (may be null; cut to cap),
// or -1 (out untouched) when no id could be made or the store was not saved.
int id_session_create(const char* user_id, const char* username, char* out, size_t cap);
// True when session_id names a stored session that has not expired (it is good
// through the second of its expiry). Then copies its user id and username into the
// out buffers that are given (null or cap 0: skipped); a member the record lacks
// leaves its buffer untouched. False for a null or empty id and any store problem.
bool id_session_verify(const char* session_id, char* user_id, size_t user_cap, char* username,
                       size_t name_cap);
// Deletes the session (an unknown id is no error). Returns 0 when the store was
// saved, -1 for a null or empty id or a store failure.
int id_session_delete(const char* session_id);
// id_session_verify that also stores the session's creation time (0 when the
// record has none) through created_at (may be null).
bool id_session_verify_at(const char* session_id, char* user_id, size_t user_cap, char* username,
                          size_t name_cap, int64_t* created_at);
// Signs a session out in one tokens.json change: when session_id names a current
// session (as id_session_verify decides), removes it and every refresh token of
// its user together, and fills user_id and username like id_session_verify.
// Returns 1 when the session was ended, 0 when there was no current session to end
// (nothing written), -1 when the change failed (nothing ended; the store has
// logged why).
int id_session_end(const char* session_id, char* user_id, size_t user_cap, char* username,
                   size_t name_cap);
// Adds a one-use hand-over ticket to the current session session_id, good for
// lifetime seconds: a fresh random text (43 characters) written to out. A session
// keeps its 16 newest unexpired tickets (the record goes, and its tickets with
// it, when the session ends or expires). Returns 0, or -1 (out untouched) when
// there is no such current session, out is null or cap 0, or the store failed.
int id_session_ticket_issue(const char* session_id, int64_t lifetime, char* out, size_t cap);
// Uses up the ticket of the current session session_id: true only when the session
// held it unexpired and its removal was saved. A second use, another session's
// ticket or an unknown one is false.
bool id_session_ticket_use(const char* session_id, const char* ticket);
// Deletes every session whose user id is user_id. Returns 0 when the store was
// saved, -1 for a null or empty user id or a store failure.
int id_session_delete_by_user(const char* user_id);
// id_session_create that also keeps the browser the session was opened in:
// user_agent (null: the member is left out), each byte outside printable ASCII
// stored as '?', cut to 200 bytes.
int id_session_create_ua(const char* user_id, const char* username, const char* user_agent,
                         char* out, size_t cap);
// id_session_create_ua that also keeps how the user signed in: amr, the RFC 8176
// method names separated by blanks ("pwd", or "pwd otp mfa" after a code; null or
// empty: the member is left out and the session reads as "pwd").
int id_session_create_amr(const char* user_id, const char* username, const char* user_agent,
                          const char* amr, char* out, size_t cap);
// id_session_verify_at that also copies the session's sign-in methods into amr
// (may be null; cut to amr_cap): "pwd" for a session that records none.
bool id_session_verify_amr(const char* session_id, char* user_id, size_t user_cap, char* username,
                           size_t name_cap, int64_t* created_at, char* amr, size_t amr_cap);
// One current session of a user, as id_session_list_user reports it.
struct id_session_info {
  char id[64];
  char user_agent[256];  // "" when the record has none
  int64_t created_at;
  int64_t auth_time;  // the last sign-in with a password: the session's creation
                      // unless id_session_reauthenticated recorded a later one
  int64_t expires_at;
};
// The current sessions of user_id, newest first, the newest max of them copied to
// out. Returns how many were copied, or -1 for a null or empty user id, a null out
// or a store that cannot be read.
int id_session_list_user(const char* user_id, id_session_info* out, int max);
// Records now as the time the user of the current session session_id last proved
// the password (its auth_time). Returns 0, or -1 when there is no such session or
// the store failed.
int id_session_reauthenticated(const char* session_id);
// Ends every session of user_id except keep (null or empty: every one), with every
// refresh token and open code of the user, in one tokens.json change. Returns how
// many sessions ended, or -1 for a null or empty user id or a failed change
// (nothing ended).
int id_session_end_others(const char* user_id, const char* keep);
// Copies the value of the first cookie called name (null or empty: none; under an
// https base URL "__Host-" + name) of HTTP_COOKIE into out (cut to cap - 1 bytes,
// not decoded). True when at least one byte was copied; out is not written when
// there is no such cookie.
bool id_get_cookie(const char* name, char* out, size_t cap);
// id_get_cookie of id_session.
bool id_get_cookie_session(char* out, size_t cap);
// Writes the Set-Cookie header line of cookie name with value (null: empty) and
// max_age: Path=/, HttpOnly, SameSite=Lax, and Secure when HTTP_X_FORWARDED_PROTO
// is https (any case) or the base URL starts with "https://". Under an https base
// URL the cookie is named "__Host-" + name, and id_get_cookie reads that name.
void id_set_cookie(const char* name, const char* value, int max_age);
// id_set_cookie of id_session.
void id_set_session_cookie(const char* value, int max_age);
// Writes the header line that deletes the id_session cookie (empty, Max-Age=0).
void id_clear_session_cookie(void);

// ---- refresh tokens ----
// Refresh tokens ("rt_" + 43 random base64url characters) live 2419200 seconds in
// the "refresh" array of tokens.json. Each is good for one rotation; a family is
// the chain descending from one issue, named by its first token.

// One refresh token as lookup and rotation report it; texts cut to 255 bytes.
struct id_refresh_record {
  char token[256];
  char user_id[256];
  char username[256];
  char client_id[256];
  char scope[256];
  char family[256];  // the token itself when the stored record names none
  int64_t expires_at;
};

// Issues a token (user_id null: the record has no user; scope null or empty:
// "openid profile"). Returns 0 with the token copied into out_token (may be null),
// or -1 with nothing handed out.
int id_refresh_token_create(const char* user_id, const char* username, const char* client_id,
                            const char* scope, char* out_token, size_t cap);
// Uses token up and issues its successor in the same family. client_id (null or
// empty: not checked) must match the token's client when it has one. Returns 0
// with the successor in out_token and out (each may be null); -1 when the token is
// unknown or on failure (outs untouched; -1 before the token is used up leaves it
// live); -2 expired; -3 another client (both still use the token up); -4 the token
// was already retired and its family has been revoked.
int id_refresh_token_rotate(const char* token, const char* client_id, char* out_token, size_t cap,
                            id_refresh_record* out);
// id_refresh_token_rotate that also picks the jti of the access token the rotation
// will issue (16 characters to jti_out, written only when 0 is returned) and, when
// the family began with a redeemed authorization code, records it with that code in
// the same save, so that the code presented again revokes this token too.
int id_refresh_token_rotate_jti(const char* token, const char* client_id,
                                uint32_t access_lifetime, char* jti_out, size_t jti_cap,
                                char* out_token, size_t cap, id_refresh_record* out);
// Removes the token's record. Returns 0, or -1 when no record holds it or on failure.
int id_refresh_token_revoke(const char* token);
// Removes every token of user_id. Returns 0 (also when there were none), or -1 for
// a null or empty user id or a store failure.
int id_refresh_token_revoke_by_user(const char* user_id);

// What one purge of records that can no longer be honoured removed.
struct id_purge_counts {
  int sessions, codes, refresh_tokens, rotated;  // tokens.json
  int accounts, address_events;                  // login_attempts.json, login_attempts_ip.json
};
// Housekeeping, for an operator's scheduled job. Every save of tokens.json leaves
// out the lapsed sessions, codes, refresh tokens and redeemed-code entries; this
// removes them without waiting for a change, in one change under its lock, with
// every rotated-token entry whose family has no refresh token left, none of which
// any operation would honour (redeemed-code entries are not counted). Adds the counts to *out
// (may be null). Returns 0 (with nothing to remove nothing is written), or -1 when
// the change failed (nothing removed; the store has logged why).
int id_tokens_purge_expired(id_purge_counts* out);
// True when a record (expired or not) holds token; then fills out (may be null)
// whole. Reads without a lock; out is untouched when false.
bool id_refresh_token_find(const char* token, id_refresh_record* out);
// Removes every live token of the family that token belongs to (live or retired).
// With client_id given and not empty, only when one of those tokens is that
// client's. Returns the number removed; 0 also for every failure.
int id_refresh_token_revoke_family(const char* token, const char* client_id);

// ---- authorization codes ----
// Codes ("code_" + 32 random base64url characters) live 600 seconds in the
// "auth_codes" object of tokens.json and are good for one redemption attempt. A
// user holds at most 5 open codes per client (a new one retires the oldest), and
// the end of a session by id_session_end takes its user's codes with it. A
// redeemed code leaves an entry in "redeemed" (under the hex SHA-256 of the code)
// until the code would have expired, or the access token of its redemption does:
// presented again, the code is refused and what it issued is revoked.

// One redeemed code as id_auth_code_consume reports it; cleared, then filled.
struct id_auth_code_record {
  char user_id[256];
  char username[256];
  char client_id[256];
  char redirect_uri[256];
  char scope[256];
  char code_challenge[256];
  char code_challenge_method[32];
  char nonce[2048];  // whole up to 2047 bytes, the longest /authorize takes
  int64_t auth_time;
  char amr[64];  // how the user signed in, as id_session_create_amr: "pwd" when the
                 // code records nothing
  char acr[64];  // the authentication context the request asked for and got, or ""
};

// Issues a code. Texts may be null (left out; scope then "openid profile",
// code_challenge "", code_challenge_method "plain"); nonce is left out when null or
// empty, auth_time when not > 0. Returns 0 with the code in out_code (may be null),
// or -1 with nothing handed out.
int id_auth_code_create_v(const char* user_id, const char* username, const char* client_id,
                          const char* redirect_uri, const char* scope, const char* code_challenge,
                          const char* code_challenge_method, const char* nonce, int64_t auth_time,
                          char* out_code, size_t cap);
// id_auth_code_create_v that also records amr (the session's sign-in methods) and
// acr (the context the request asked for and got); either left out when null or
// empty.
int id_auth_code_create_amr(const char* user_id, const char* username, const char* client_id,
                            const char* redirect_uri, const char* scope,
                            const char* code_challenge, const char* code_challenge_method,
                            const char* nonce, int64_t auth_time, const char* amr,
                            const char* acr, char* out_code, size_t cap);
// id_auth_code_create_v without nonce and auth_time.
int id_auth_code_create(const char* user_id, const char* username, const char* client_id,
                        const char* redirect_uri, const char* scope, const char* code_challenge,
                        const char* code_challenge_method, char* out_code, size_t cap);
// Uses the code up (its removal is saved before any check), then checks it.
// Returns 0 with *out (may be null) filled; -1 unknown code or failure (a code whose
// removal could not be saved is never honoured); -2 expired; -3 another client;
// -4 another redirect URI; -5 the PKCE verifier does not match. A code that was
// redeemed before is -1, and the access token and the refresh-token family that
// its first redemption recorded (id_auth_code_redeem, id_auth_code_grant) are
// revoked.
int id_auth_code_consume(const char* code, const char* client_id, const char* redirect_uri,
                         const char* code_verifier, id_auth_code_record* out);
// id_auth_code_consume that also picks the jti of the access token the redemption
// will issue and records it with the redemption, in the same save, so that the
// code presented again revokes that token. The jti (16 characters) goes to
// jti_out, its retention on the revocation list (the end of access_lifetime
// seconds from now, with a minute to spare) to *jti_exp; both are written only
// when 0 is returned.
int id_auth_code_redeem(const char* code, const char* client_id, const char* redirect_uri,
                        const char* code_verifier, uint32_t access_lifetime, char* jti_out,
                        size_t jti_cap, int64_t* jti_exp, id_auth_code_record* out);
// Issues the refresh token of a code's redemption (user_id, username, client_id and
// scope as id_refresh_token_create) and records its family with the code, in one
// tokens.json change. Returns 0 with the token in out_refresh (may be null); -2
// when the code was presented again since it was redeemed (no token issued); -1
// for a code that was not redeemed or a failure (nothing issued).
int id_auth_code_grant(const char* code, const char* user_id, const char* username,
                       const char* client_id, const char* scope, char* out_refresh, size_t cap);

// The sessions, refresh tokens (each also masked) and rotated entries of
// tokens.json as compact JSON; with user_id given and not empty only that user's
// sessions and tokens (rotated entries always). "{}" when the text cannot be made.
// The caller frees the text with free().
char* id_refresh_token_list_json_scoped(const char* user_id);
// id_refresh_token_list_json_scoped for every user.
char* id_refresh_token_list_json(void);

// ---- revoked token identifiers ----

// Adds jti to revoked.json until exp, replacing an earlier entry of it, after
// dropping the entries whose exp has passed. Returns 0, or -1.
int id_revoke_add_jti(const char* jti, int64_t exp, const char* sub, const char* client_id);
// True when jti is on the list and its exp (0: none) has not been reached.
bool id_revoke_is_jti(const char* jti);

// ---- clients and redirect URIs ----

// A registered client, filled by id_client_find_by_id. The public mark is the field
// is_public ("public" is a keyword in C++).
struct id_client {
  char client_id[256];
  char name[256];
  char secret[256];             // empty for a public client
  char redirect_uris[8][256];   // the first eight registered URIs; one that does
                                // not fit whole (or holds a NUL) leaves its slot
                                // empty, and an empty slot never matches
  int32_t redirect_uri_count;   // entries filled in redirect_uris, 0 to 8
  char scopes[256];
  bool is_public;
  bool require_mfa;  // every authorization for it needs a sign-in with a second factor
};

// Registers a client with one redirect URI; scopes null or empty means "openid
// profile"; a confidential client (is_public false) gets a secret. Returns 0 and
// copies the id and the secret ("" for a public client) to the out buffers that are
// given; -1 for a missing name or URI or a store failure, -3 for a URI that
// id_redirect_uri_check refuses (outs untouched). msg (may be null) is cleared
// and receives the reason of a refusal. A clients.json that exists but cannot be
// read is left as it is and refuses the creation (-1, with the reason in msg).
int id_client_create(const char* name, const char* redirect_uri, const char* scopes,
                     char* client_id_out, size_t client_id_cap, char* secret_out,
                     size_t secret_cap, bool is_public, char* msg, size_t msg_cap);
// Removes the client. Returns 0, or -1 when it is not registered or the store
// cannot be read or saved (nothing written).
int id_client_delete(const char* client_id);
// Registers one more redirect URI for the client under the clients.json lock. The
// URI must pass id_redirect_uri_check; one already registered changes nothing. A
// client holds at most 8. Returns 0; -1 missing input, unknown client or a store
// failure; -3 the URI was refused; -4 the client already has 8. msg (may be null)
// is cleared and receives the reason of a refusal.
int id_client_add_redirect_uri(const char* client_id, const char* uri, char* msg, size_t msg_cap);
// Removes one registered redirect URI (compared byte for byte) of the client under
// the clients.json lock. Returns 0; -1 missing input, unknown client or a store
// failure; -2 the URI is not registered; -5 it is the client's only one (a client
// keeps at least one). msg as above.
int id_client_remove_redirect_uri(const char* client_id, const char* uri, char* msg,
                                  size_t msg_cap);
// Sets (on true) or clears whether the client's authorizations need a sign-in with
// a second factor, in one change under the clients.json lock. Returns 0; -1 missing
// input, unknown client or a store failure (msg says which; nothing written).
int id_client_set_require_mfa(const char* client_id, bool on, char* msg, size_t msg_cap);
// True when the client is registered; then fills *out (may be null), zeroed first.
bool id_client_find_by_id(const char* client_id, id_client* out);
// True when both the stored and the presented secret are non-empty and equal; the
// comparison takes time that depends only on the longer length.
bool id_client_verify_secret(const id_client* client, const char* presented);
// The registry as a compact JSON array with each secret replaced by its first 8
// bytes ("secret_prefix") and "public" always present; "[]" when the store is
// missing (or out of memory); null when it exists but cannot be read whole, does
// not parse or is not an array. The caller frees the text with free().
char* id_client_list_json(void);
// False when clients.json exists but cannot be read as the registry (as
// id_client_list_json decides); true when it is usable or absent. Reads without a
// lock.
bool id_client_store_usable(void);

// Accepts a redirect URI for registration: absolute http:// or https:// (scheme in
// any case) with a host, no white space or control bytes, no fragment, at most 255
// bytes (what a client record holds whole). Returns 0 or -3; msg (may be null) is
// cleared and receives the reason of a refusal.
int id_redirect_uri_check(const char* uri, char* msg, size_t msg_cap);
// True when uri equals one of the client's registered redirect URIs byte for byte.
bool id_client_validate_redirect_uri(const id_client* client, const char* uri);

// ---- client authentication ----

// Splits the Basic credentials of HTTP_AUTHORIZATION at the first colon into id
// and secret and form-decodes each ("+" as blank, %XX escapes: clients form-encode
// both before joining them), cut to their capacities. Returns 0, or -1 (outs
// untouched) when there are none, or a NUL byte was decoded.
int id_parse_basic_auth(char* id_out, size_t id_cap, char* secret_out, size_t secret_cap);
// Authenticates the calling client from the form's id and secret (either may be
// null) or, when the form gives no id, from Basic credentials (*basic, may be null,
// is then set to 1). Returns 0 with the client copied to *out (may be null), or -1
// with the reason in msg (may be null).
int id_authenticate_client(const char* form_id, const char* form_secret, id_client* out,
                           unsigned char* basic, char* msg, size_t msg_cap);

// ---- consent and scope lists ----
// Scope lists: tokens separated by runs of blanks, tabs and commas, compared byte
// for byte. consents.json: user id -> client id -> {"scopes", "granted"}.

// Writes the requested tokens that allowed (null or empty: "openid profile email")
// holds, in request order, without repeats, blank-separated, to out; stops at the
// first token that does not fit.
void id_scope_intersect(const char* requested, const char* allowed, char* out, size_t cap);
// True when the user's consent for the client grants every requested token
// (requested null: any consent at all).
bool id_consent_covers(const char* user_id, const char* client_id, const char* requested);
// Widens the user's consent for the client by scopes (may be null or empty) and
// stamps it now. Returns 0, or -1.
int id_consent_set(const char* user_id, const char* client_id, const char* scopes);
// Removes the user's consent for the client, then that client's refresh tokens and
// open codes for the user. Returns 0 (also when there was none), or -1 when either
// change failed.
int id_consent_revoke(const char* user_id, const char* client_id);
// One consent of a user, as id_consent_list_user reports it.
struct id_consent_info {
  char client_id[256];
  char scopes[256];
  int64_t granted;
};
// The consents of user_id in the store's order, the first max of them copied to
// out. Returns how many were copied (0 for an absent store), or -1 for a null or
// empty user id, a null out or a store that cannot be read.
int id_consent_list_user(const char* user_id, id_consent_info* out, int max);
// Every consent as a compact JSON array of {"user_id","client_id","scopes",
// "granted"}; "[]" when the store is absent or unreadable. The caller frees the
// text with free().
char* id_consent_list_json(void);

// ---- users and passwords ----
// users.json: an array of user objects in order of creation. Roles are "owner",
// "admin" (the administrator roles) and "user"; the first user of an empty store
// is always "owner".

// One user as the lookups report it; zeroed, then filled, texts cut to fit.
struct id_user {
  char id[256];
  char username[256];
  char email[256];
  char pass_hash[256];
  char role[24];  // normalised: "owner", "admin" or "user"
  int64_t created;
  int64_t last_login;
  char name[256];       // the display name; "" when the user has none
  bool email_verified;  // true only when the store says so
};

// The claims about a user that a scope grants, as the ID token and the UserInfo
// answer carry them: a text left empty, or email_verified -1, is left out.
struct id_user_claims {
  char preferred_username[256];  // with "profile"
  char name[256];                // with "profile", when the user has a name
  char email[256];               // with "email", when the user has an email
  int email_verified;            // with "email" and an email: 0 or 1; else -1
};
// Fills *out (cleared first) with the claims of user (may be null: none) that
// scope (blank- or comma-separated; null: none) grants.
void id_user_claims_for_scope(const id_user* user, const char* scope, id_user_claims* out);

// Password rules: 8 to 256 bytes and not equal to username (may be null). Returns 0,
// or -3 with the reason in msg (used when msg is not null and msg_cap not 0).
int id_password_policy(const char* username, const char* password, char* msg, size_t msg_cap);
// Writes a fresh "pbkdf2$100000$<salt hex>$<hash hex>" string (111 bytes) to out,
// cut to cap. Returns 0, or -1 (out untouched) for a null argument or a failure of
// the random source or the derivation.
int id_hash_password(const char* password, char* out, size_t cap);
// True when password derives the hash of stored, with the stored iteration count;
// false for every malformed string. The final comparison takes constant time.
bool id_verify_password(const char* password, const char* stored);

// Creates a user; email and role may be null (role: "owner" or "admin" in any case,
// else "user"; ignored for the first user, who is "owner"). Returns 0 with the new
// id ("usr_" + 11 characters) in id_out (may be null); -1 missing input or a
// hashing, random, lock or save failure, or a users.json that exists but cannot
// be read (it is left as it is: no user is added, none becomes owner); -2 the name
// is taken (ignoring case); -3 invalid input. msg (may be null) is cleared and gets
// the reason of -1 for missing input and for an unreadable store, -2 and -3.
int id_user_create_role(const char* username, const char* password, const char* email,
                        const char* role, char* id_out, size_t id_cap, char* msg, size_t msg_cap);
// id_user_create_role with a display name (null or empty: none; at most 255 bytes
// without control bytes, else -3).
int id_user_create_named(const char* username, const char* password, const char* email,
                         const char* role, const char* name, char* id_out, size_t id_cap,
                         char* msg, size_t msg_cap);
// Changes the user's display name (null: unchanged; empty: removed) and the mark
// of a verified email (-1: unchanged, 0 or 1), keeping every other member. Returns
// 0; -1 missing user id, unknown user or a store failure; -3 an invalid name. msg
// (may be null) is cleared and receives the reason.
int id_user_update_profile(const char* user_id, const char* name, int email_verified, char* msg,
                           size_t msg_cap);
// id_user_create_role without a requested role.
int id_user_create_v(const char* username, const char* password, const char* email, char* id_out,
                     size_t id_cap, char* msg, size_t msg_cap);
// id_user_create_role without a requested role or message.
int id_user_create(const char* username, const char* password, const char* email, char* id_out,
                   size_t id_cap);
// 0 when email (may be null or empty: none) is acceptable, else -3 with the reason
// in msg.
int id_email_check(const char* email, char* msg, size_t msg_cap);
// The normalised role name of role (may be null): "owner", "admin" or "user".
const char* id_role_name(const char* role);
// Lookups read users.json without its lock. True when found; then *out (may be
// null) is filled.
bool id_user_find_by_username(const char* username, id_user* out);
bool id_user_find_by_username_ci(const char* username, id_user* out);
bool id_user_find_by_id(const char* user_id, id_user* out);
// True when the user exists with the role "admin" or "owner".
bool id_user_is_admin_by_id(const char* user_id);
// The number of users with an administrator role.
int id_user_admin_count(void);
// True when the user is an administrator and the only one.
bool id_user_is_last_admin(const char* user_id);
// Replaces the user's password hash, keeping every other member. Returns 0; -1
// missing input, unknown user or a failure; -3 the policy refused the password.
// msg (may be null) is cleared and receives the reason.
int id_user_set_password(const char* user_id, const char* password, char* msg, size_t msg_cap);
// Every user as a compact JSON array without password hashes; "[]" for an absent
// store; null when users.json exists but cannot be read whole, does not parse or is
// not an array, and when out of memory. The caller frees the text with free().
char* id_user_list_json(void);
// False when users.json exists but cannot be read as the user store (as
// id_user_list_json decides); true when it is usable or absent. Reads without a
// lock.
bool id_user_store_usable(void);
// Removes the user, then ends its sessions and revokes its refresh tokens. Returns
// 0 when the user was removed and saved, -1 otherwise (nothing else is touched
// when there was no such user).
int id_user_delete(const char* user_id);
// id_user_delete that never leaves the provider without an administrator: -2 when
// the user has the role "owner" or "admin" and no other user has either. The rule
// is checked under the users.json lock before the sessions end (refused: nothing
// touched) and again in the same locked step as the removal, so that deletions at
// once of the last two administrators cannot both succeed; when only that second
// check refuses (another administrator was removed in between), the user stays,
// its sessions and refresh tokens ended. Returns 0 when removed, -1 for an unknown
// user or a store failure, -2 refused.
int id_user_delete_keep_admin(const char* user_id);

// ---- sign-in throttling ----
// login_attempts.json counts failures per account ("acc_" + username, case
// sensitive); from the third failure of a run (failures at most 600 s apart) the
// account is locked for 30 s, doubling up to 900 s. login_attempts_ip.json keeps
// the failures of the last 600 s per client address; 20 of them put the address
// over its budget. A name or address whose JSON text would be longer than 64
// characters, or that is not valid UTF-8, is stored as "sha256:" + the hex digest
// of its bytes. Each failure drops what can no longer count (as
// id_login_attempts_purge, and an address's failures beyond its newest 20); a
// store still full (4096 accounts, 7168 address events: within the readers' 1 MiB)
// takes no new account or address, and logs a SECURITY line instead of counting.

// 1 when the account may try to sign in (also for a null or empty username); 0
// when it is locked, with the wait in msg, and also when its next failure could not
// be counted: the store is full and has no live record of it, or cannot be read
// whole (a server-log line says which). unused is not looked at.
int id_login_allowed(const char* username, const char* unused, char* msg, size_t msg_cap);
// Records a failed sign-in for the account (skipped when username is null or empty)
// and for the address (skipped when ip is null or empty), and logs it.
void id_login_failed(const char* username, const char* ip);
// id_login_failed, then id_login_ip_over_budget(ip).
bool id_login_failed_and_throttled(const char* username, const char* ip);
// Housekeeping of sign-in throttling, like id_tokens_purge_expired: removes the
// account records whose lock has ended and whose last failure is older than the
// longest window (they count exactly as a missing record does), and the address
// events older than the address window. Adds the counts to *out (may be null).
// Returns 0, or -1 when a store change failed (the other store is still purged).
int id_login_attempts_purge(id_purge_counts* out);
// True when ip has 20 or more failures newer than now - 600, and also when its next
// failure could not be counted: the store is full or cannot be read whole (a
// server-log line says which).
bool id_login_ip_over_budget(const char* ip);
// 0 when ip is within its budget, else the seconds (1 to 600) until its oldest
// counted failure leaves the window (a full store: until any failure does; one that
// cannot be read whole: 600).
int id_login_ip_retry_after(const char* ip);
// Clears the account's record (the address's failures stay).
void id_login_success(const char* username);

// ---- the second factor: one-time codes (RFC 6238) and recovery codes ----
// A user's factor lives in its users.json record as "mfa": {"totp": {"sealed",
// "added", "last_step"}, "recovery": [SHA-256 hex of each unused recovery code]}.
// The secret is sealed (AES-256-GCM, the user id as additional data) with the key
// in the file mfa.key (32 bytes) beside config.json, in the working directory, so
// that a copy of the stores hands out no working codes. Without a key that opens
// the stored secret, every enrollment and check fails (-1) and server.log says why.

#define ID_TOTP_PERIOD 30
#define ID_TOTP_DIGITS 6
#define ID_MFA_RECOVERY_COUNT 10
// The authentication context of a sign-in with a second factor: the acr_values
// entry that asks for one, and the "acr" of the ID tokens then.
#define ID_ACR_MFA "mfa"

// RFC 4648 base32 of data without padding, upper case, to out. Returns the number
// of characters (NUL not counted), or -1 with nothing written when out cannot hold
// text and NUL.
int id_base32_encode(const void* data, size_t len, char* out, size_t cap);
// Decodes base32 text (either case; blanks and "-" between characters skipped;
// "=" padding only at the end). Returns 0 with the byte count through out_len (may
// be null), or -1 for any other character, an impossible length, spare bits that
// are not 0, or more bytes than cap (out then partly written).
int id_base32_decode(const char* text, unsigned char* out, size_t cap, size_t* out_len);
// The RFC 4226 value of key at counter, HMAC-SHA-1, digits 6 to 8, as decimal text
// with leading zeros. Returns 0, or -1 (out untouched) for bad arguments.
int id_hotp_code(const void* key, size_t key_len, uint64_t counter, int digits, char* out,
                 size_t cap);
// id_hotp_code at the 30-second step of time (seconds since the epoch, >= 0).
int id_totp_code(const void* key, size_t key_len, int64_t time, int digits, char* out, size_t cap);
// Writes "otpauth://totp/ISSUER:ACCOUNT?secret=SECRET&issuer=ISSUER&algorithm=SHA1
// &digits=6&period=30", issuer and account percent-encoded. Returns 0, or -1 (out
// untouched) for a null or empty argument or a URI longer than cap - 1.
int id_totp_uri(const char* issuer, const char* account, const char* secret, char* out,
                size_t cap);

// Creates mfa.key in the working directory: 32 random bytes, mode 0600, durably.
// Returns 0; -2 when the file exists (it is left as it is); -1 when the random
// source or a file step failed (nothing left behind; why in msg).
int id_mfa_key_create(char* msg, size_t msg_cap);

// A new secret, stored nowhere: 20 random bytes as base32 (32 characters) and the
// otpauth URI for issuer and account.
struct id_mfa_new_secret {
  char secret[40];
  char uri[1024];
};
// Fills *out. Returns 0, or -1 (out cleared) when the sealing key cannot be
// loaded (logged), the random source fails, an argument is null or empty, or the
// URI does not fit.
int id_mfa_secret_new(const char* issuer, const char* account, id_mfa_new_secret* out);

// Recovery codes as shown once at enrollment: 10 lower-case base32 characters in
// two groups, "abcde-fghij". A code is accepted in either case, with or without
// blanks and "-".
struct id_mfa_recovery_codes {
  char codes[ID_MFA_RECOVERY_COUNT][16];
};

// Enrolls the factor of secret (base32, as id_mfa_secret_new gave it) when code is
// its value at this step or one step either side: one locked change of the user
// saves the sealed secret, the step used and the hashes of 10 fresh recovery codes,
// which go to *out (may be null; written only on 0). Returns 0; -1 a missing
// argument, unknown user, sealing key or store failure (nothing saved, logged);
// -2 the code is wrong (nothing saved); -3 the user has a factor already;
// -4 secret is not base32 of 16 to 64 bytes.
int id_mfa_enroll(const char* user_id, const char* secret, const char* code,
                  id_mfa_recovery_codes* out);

// What a check accepted.
enum { ID_MFA_REFUSED = 0, ID_MFA_TOTP = 1, ID_MFA_RECOVERY = 2 };
// Checks code for user_id in one locked change of the user: a 6-digit code of the
// factor's secret at this step or one step either side, and later than the last
// step accepted, whose step is then saved (so a code works once, and of two checks
// at once of one code exactly one wins); or else an unused recovery code, which is
// removed. Returns ID_MFA_TOTP or ID_MFA_RECOVERY when accepted and saved,
// ID_MFA_REFUSED for a wrong, replayed or used code and for a user without a
// factor, -1 for a missing argument, an unknown user, a sealing key that is missing,
// unreadable or does not open the secret, or a store failure (logged). Only
// ID_MFA_TOTP and ID_MFA_RECOVERY let anyone in.
int id_mfa_verify(const char* user_id, const char* code);
// The second step of a sign-in: 1 (ID_MFA_TOTP) or 2 (ID_MFA_RECOVERY) when code
// is accepted (the account's failures are then cleared, as id_login_success
// does); -2 with the wait in msg when the account (account: the throttling name
// the password step used) or the address ip is throttled, without looking at the
// code; ID_MFA_REFUSED when refused, counted as a failed sign-in of account and ip
// (id_login_failed); -1 as id_mfa_verify (not counted: nothing was guessed).
int id_mfa_signin_check(const char* user_id, const char* account, const char* ip,
                        const char* code, char* msg, size_t msg_cap);
// 1 when the user's record holds a factor, 0 when it does not, -1 when that cannot
// be told (no user_id, an unknown user, a store that cannot be read): a caller
// lets nobody past the second step on -1.
int id_mfa_has_factor(const char* user_id);

struct id_mfa_status {
  int enrolled;        // 1 with a factor, else 0 (and the rest 0)
  int64_t added;       // when it was enrolled
  int recovery_left;   // unused recovery codes
};
// Fills *out (cleared first). Returns 0, or -1 as id_mfa_has_factor.
int id_mfa_status_get(const char* user_id, id_mfa_status* out);
// Removes the user's factor and recovery codes in one locked change. Returns 0
// when removed, -2 when the user had none (nothing written), -1 for a missing
// argument, an unknown user or a store failure.
int id_mfa_remove(const char* user_id);

// ---- roles and the admin guard ----

// id_session_verify that also tells the role of the session's user ("owner",
// "admin" or "user"). Out buffers may be null; nothing is written when false.
bool id_session_verify_role(const char* session_id, char* user_id, size_t user_cap,
                            char* username, size_t name_cap, char* role, size_t role_cap);
// True when user_id (may be null) is an administrator, or else when the request's
// X-Identity-Admin header equals the configured admin secret. A wrong secret is
// written to server.log.
bool id_api_admin_ok(const id_config* cfg, const char* user_id);

// ---- audit log ----

// Appends an event to audit_log.json, keeping the newest 2000 (not counting the
// anonymous ones of id_audit_record_anonymous). Only event is
// required; null texts are stored as "", a null or empty ip as "?". Returns 0, or
// -1 after writing the reason to server.log (callers go on regardless).
int id_audit_record(const char* event, const char* user_id, const char* username,
                    const char* ip, const char* detail);
// id_audit_record of an event caused by a caller who has not proved who it is (a
// client that failed to authenticate): such events are kept apart, the newest
// 500 of them, and never push the other events out of the log. Stored with
// "anonymous": true after its other members; listed like any other event.
int id_audit_record_anonymous(const char* event, const char* ip, const char* detail);
// The newest max_events events (200 when max_events < 1), newest first, as a
// compact JSON array; "[]" when the log is missing or unreadable. The caller frees
// the text with free().
char* id_audit_list_json(int max_events);
// The number of entries in the log; 0 when it is missing or not an array.
int id_audit_count(void);
// Removes the oldest events until at most keep (negative counts as 0) remain.
// Returns the number removed (0 without writing when there is nothing to remove),
// or -1 when the log cannot be locked or saved.
int id_audit_prune(int keep);

// ---- signed tokens ----------------------------------------------------------------

// The claims of a verified token. A claim that is absent or not a string leaves
// its text empty (cut to fit); exp and iat are 0 unless the claim is a JSON integer.
struct id_jwt_claims {
  char iss[256];
  char sub[256];
  char username[256];  // "username" when present, else "preferred_username"
  char email[256];
  char aud[256];
  char scope[256];
  char jti[256];
  char token_use[8];
  int64_t exp;
  int64_t iat;
};

// Checks a compact RS256 (key of the key table named by "kid") or HS256
// (secret.key) token: its signature and expiry, nothing else. A token is exactly
// three segments of canonical unpadded base64url (see
// zeb_base64url_decode_canonical); any other form is malformed. Returns 0 when valid
// and fills *claims (may be null); -1 malformed or unacceptable, -2 bad signature
// or no usable key, -3 expired, *claims then untouched. May create keys.json or
// secret.key when they are missing.
int id_jwt_verify(const char* token, id_jwt_claims* claims);

// id_jwt_verify for a token that stands as a hint about a past sign-in (an
// id_token_hint): an expired one answers -3 but fills *claims as well, since its
// signature was good.
int id_jwt_verify_hint(const char* token, id_jwt_claims* claims);

// Signs a claim set (NUL-terminated JSON text of at most 12287 bytes, not inside
// out) RS256 with the active key. Returns 0 when out holds the whole token and
// its NUL; -1 otherwise, out then undefined.
int id_jwt_sign_rs256(const char* claims, char* out, size_t cap);

// Mints an access token issued now for lifetime seconds (3600 when 0) with a
// fresh 16-character "jti" and token_use "access"; iss and sub are left out when
// null, username reads as "" when null, email and client_id (also "aud") are left
// out when null or empty, scope defaults to "openid profile". Returns 0 with the
// token in out, or -1, out then undefined.
int id_jwt_mint_access_token(const char* iss, const char* sub, const char* username,
                             const char* email, const char* client_id, const char* scope,
                             uint32_t lifetime, char* out, size_t cap);

// id_jwt_mint_access_token with the given jti (null or empty: a fresh one).
int id_jwt_mint_access_token_jti(const char* iss, const char* sub, const char* username,
                                 const char* email, const char* client_id, const char* scope,
                                 uint32_t lifetime, const char* jti, char* out, size_t cap);

// Mints an ID token without token_use: iss and sub left out when null, aud and
// username "" when null, email and nonce left out when null or empty. Returns 0
// with the token in out, or -1, out then undefined.
int id_jwt_mint_id_token(const char* iss, const char* sub, const char* username,
                         const char* email, const char* aud, const char* nonce,
                         uint32_t lifetime, char* out, size_t cap);

// Mints an ID token with token_use "id", as above but with sub "" when null,
// auth_time when it is > 0 and "at_hash" of access_token when that is not null or
// empty. Returns 0 with the token in out, or -1, out then undefined.
int id_jwt_mint_id_token_v2(const char* iss, const char* sub, const char* username,
                            const char* email, const char* aud, const char* nonce,
                            const char* access_token, int64_t auth_time, uint32_t lifetime,
                            char* out, size_t cap);

// Mints an ID token with token_use "id": iss and sub as id_jwt_mint_id_token_v2,
// aud "" when null, nonce left out when null or empty, auth_time when > 0, at_hash
// when access_token is given, and of the user's claims (may be null: none) those
// that are given. Returns 0 with the token in out, or -1, out then undefined.
int id_jwt_mint_id_token_v3(const char* iss, const char* sub, const char* aud, const char* nonce,
                            const char* access_token, int64_t auth_time,
                            const id_user_claims* claims, uint32_t lifetime, char* out,
                            size_t cap);
// id_jwt_mint_id_token_v3 that also carries "amr" (RFC 8176), the array of the
// blank-separated names in amr, and "acr" (either left out when null or empty),
// after auth_time.
int id_jwt_mint_id_token_v4(const char* iss, const char* sub, const char* aud, const char* nonce,
                            const char* access_token, int64_t auth_time, const char* amr,
                            const char* acr, const id_user_claims* claims, uint32_t lifetime,
                            char* out, size_t cap);

}  // extern "C"
