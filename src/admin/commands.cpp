// The subcommand table: each entry names its options and calls the core operation
// of the same name, shaping its result into a JSON reply.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "admin.h"
#include "id_keys.h"
#include "identity_common.h"
#include "zeb_cgi.h"

namespace admin {
namespace {

// Reads the core's configuration on every call and returns a copy of its base_url, so the text
// stays valid after cfg goes out of scope; both mint commands pass it as the token issuer.
std::string base_url() {
  id_config cfg;
  id_get_config(&cfg);
  return cfg.base_url;
}

// Builds the JSON answer of users show from one user record. The six core fields are always
// written, even when empty, so every reply has the same keys apart from the two optional ones
// below.
Reply user_reply(const id_user& u) {
  Json j;
  j.str("id", u.id)
      .str("username", u.username)
      .str("email", u.email)
      .str("role", u.role)
      .integer("created", u.created)
      .integer("last_login", u.last_login);
  // Shown when set, so that a user without them reads as before they existed.
  if (u.name[0]) j.str("name", u.name);
  if (u.email_verified) j.boolean("email_verified", true);
  return j.reply();
}

// Adds or removes one redirect URI of the client --id.
Reply change_redirect_uris(int (*change)(const char*, const char*, char*, size_t), const Args& a) {
  // Zeroed so that a core call which writes no message leaves an empty text, and failed then falls
  // back to the meaning table below.
  char msg[256] = {};
  int rc = change(a.get("id"), a.get("redirect-uri"), msg, sizeof msg);
  // Only -1 has a fallback meaning here; any other nonzero code relies on the message the core
  // wrote into msg.
  return rc == 0 ? ok() : failed(rc, msg, {{-1, "could not save the client registry"}});
}

// The secret is shown the way the listing shows it: its first 8 bytes only.
Reply client_reply(const id_client& c) {
  // The temporary Json lives until the end of this full expression, so reply() runs before it is
  // destroyed. The std::string made from the prefix also lives until then, which keeps its c_str()
  // valid while str copies it.
  return Json()
      .str("client_id", c.client_id)
      .str("name", c.name)
      .str("secret_prefix", std::string(zeb::utf8_prefix(c.secret, 8)).c_str())
      .strings("redirect_uris", c.redirect_uris, c.redirect_uri_count)
      .str("scopes", c.scopes)
      .boolean("public", c.is_public)
      .boolean("require_mfa", c.require_mfa)
      .reply();
}

// Shapes the claims that tokens verify got from the core; only these ten claims are shown, with
// exp and iat as integers.
Reply claims_reply(const id_jwt_claims& c) {
  return Json()
      .str("iss", c.iss)
      .str("sub", c.sub)
      .str("username", c.username)
      .str("email", c.email)
      .str("aud", c.aud)
      .str("scope", c.scope)
      .str("jti", c.jti)
      .str("token_use", c.token_use)
      .integer("exp", c.exp)
      .integer("iat", c.iat)
      .reply();
}

// Shapes the record of a redeemed authorization code. The verifier the caller supplied is not part
// of the record, only the stored challenge and its method.
Reply code_reply(const id_auth_code_record& r) {
  return Json()
      .str("user_id", r.user_id)
      .str("username", r.username)
      .str("client_id", r.client_id)
      .str("redirect_uri", r.redirect_uri)
      .str("scope", r.scope)
      .str("code_challenge", r.code_challenge)
      .str("code_challenge_method", r.code_challenge_method)
      .str("nonce", r.nonce)
      .integer("auth_time", r.auth_time)
      .reply();
}

// Any nonzero result of a mint call becomes one refusal; token is read only when rc is 0, so an
// unfilled buffer is never printed.
Reply token_reply(int rc, const char* token) {
  if (rc != 0) return refused("could not mint the token (no usable signing key)");
  return Json().str("token", token).reply();
}

// The password is wiped once the core has it.
struct Password {
  // Declared before read so that it is constructed first: the initializer of read below fills this
  // string, and swapping the two members would hand read_password an unconstructed string.
  std::string text;
  // Reading happens while the Password is constructed, which is why each password command declares
  // it before doing anything else and the password is always the first line of stdin.
  bool read = read_password(text);
  // Overwrites every byte before the string's own destructor releases its buffer, so the password
  // does not linger in freed memory.
  ~Password() { std::fill(text.begin(), text.end(), '\0'); }
};

// Shared by the session, refresh and code verbs, whose core calls report only success or failure.
constexpr char kTokenStoreFailed[] = "could not save the token store";

// Credentials in their own right: whoever reads one from a command line can use it.
constexpr Secret kRefreshToken{"token", "refresh token", true};
// Read from stdin under the option name "id", which is why sessions delete lists no options yet
// its handler still finds a.get("id").
constexpr Secret kSessionId{"id", "session id", true};

// Takes the same scoped listing that refresh list prints, parses it, and keeps only its "sessions"
// member. A parse failure leaves doc null, the root and member lookups then yield null, and the
// reply is the token-store refusal.
Reply sessions_list(const Args& a) {
  char* text = id_refresh_token_list_json_scoped(a.get("user-id"));
  if (!text) return refused("out of memory");
  yyjson_doc* doc = yyjson_read(text, std::strlen(text), 0);
  // The text can be freed right after parsing because yyjson_read without the in-situ flag keeps
  // its own copy of the data.
  std::free(text);
  yyjson_val* sessions = yyjson_obj_get(yyjson_doc_get_root(doc), "sessions");
  // Serialized before the document is freed, since sessions points into doc.
  char* out = sessions ? yyjson_val_write(sessions, 0, nullptr) : nullptr;
  yyjson_doc_free(doc);
  return out ? listing(out) : refused("could not read the token store");
}

}  // namespace

// One entry per area and verb: the option spec is checked before the handler runs, and an entry's
// secrets are read from stdin and added to the handler's Args under their option names. Every
// handler is a captureless lambda or a plain function, so it converts to the Handler function
// pointer.
const Command kCommands[] = {
    // ---- users
    {"users", "create", "username! email role name",
     "create a user; the password is the first line of stdin",
     [](const Args& a) {
       // Constructing pw reads the password; a missing line is refused before anything is created.
       Password pw;
       if (!pw.read) return refused("no password on standard input");
       // The core writes the new user's id into id and, on failure, its reason into msg.
       char id[64] = {}, msg[256] = {};
       int rc = id_user_create_named(a.get("username"), pw.text.c_str(), a.get("email"),
                                     a.get("role"), a.get("name"), id, sizeof id, msg, sizeof msg);
       if (rc != 0)
         return failed(
             rc, msg,
             {{-1, "could not create the user (random source, hashing, lock or save failed)"},
              {-2, "user already exists"}});
       return Json().str("id", id).reply();
     }},
    {"users", "show", "id username",
     "show a user (by --id or --username) without its password hash",
     [](const Args& a) {
       // True both when both options are given and when neither is, so exactly one of them must be
       // present.
       if (a.has("id") == a.has("username"))
         return usage("users show takes one of --id or --username");
       id_user u;
       bool found = a.has("id") ? id_user_find_by_id(a.get("id"), &u)
                                : id_user_find_by_username(a.get("username"), &u);
       return found ? user_reply(u) : refused("user not found");
     }},
    {"users", "list", "", "list every user",
     [](const Args&) { return listing(id_user_list_json()); }},
    {"users", "update", "username! name email-verified",
     "set a user's display name (--name \"\" removes it) or whether its email is verified "
     "(--email-verified true|false)",
     [](const Args& a) {
       // Null when --email-verified was not given.
       const char* verified = a.get("email-verified");
       // Maps the option to a mark: absent gives -1, "true" gives 1, "false" gives 0, and anything
       // else gives -2. For example "--email-verified yes" yields -2 and a usage error.
       int mark = !verified ? -1 : zeb::same(verified, "true") ? 1 : zeb::same(verified, "false") ? 0 : -2;
       if (mark == -2) return usage("--email-verified takes true or false");
       // Refuses a call that would change nothing. --name "" still counts as given because has
       // only checks presence, which is how a display name is removed.
       if (!a.has("name") && mark < 0) return usage("users update takes --name or --email-verified");
       id_user u;
       // The core's update takes the user's id, so the username is first resolved through a
       // lookup.
       if (!id_user_find_by_username(a.get("username"), &u)) return refused("user not found");
       char msg[256] = {};
       int rc = id_user_update_profile(u.id, a.get("name"), mark, msg, sizeof msg);
       return rc == 0 ? ok() : failed(rc, msg, {{-1, "could not save the user store"}});
     }},
    {"users", "passwd", "id!", "set a user's password to the first line of stdin",
     [](const Args& a) {
       Password pw;
       if (!pw.read) return refused("no password on standard input");
       char msg[256] = {};
       int rc = id_user_set_password(a.get("id"), pw.text.c_str(), msg, sizeof msg);
       return rc == 0 ? ok() : failed(rc, msg, {{-1, "could not set the password"}});
     }},
    {"users", "delete", "id!",
     "delete a user with its sessions and refresh tokens (not the last administrator)",
     [](const Args& a) {
       // Both failure codes are given meanings; the core supplies no message here, so failed
       // relies on the table alone.
       int rc = id_user_delete_keep_admin(a.get("id"));
       if (rc != 0)
         return failed(rc, nullptr,
                       {{-1, "user not found, or the user store could not be saved"},
                        {-2, "cannot delete the last administrator"}});
       return ok();
     }},
    {"users", "mfa-reset", "username!",
     "remove a user's second factor and recovery codes (audited as mfa_reset)",
     [](const Args& a) {
       id_user u;
       if (!id_user_find_by_username(a.get("username"), &u)) return refused("user not found");
       // -2 is reported as the user having no second factor; every other nonzero result is treated
       // as a failed save.
       int rc = id_mfa_remove(u.id);
       if (rc == -2) return refused("the user has no second factor");
       if (rc != 0) return refused("could not save the user store");
       // Recorded only after the removal succeeded, with "identity-admin" as the actor, so a
       // refused reset leaves no audit entry.
       id_audit_record("mfa_reset", u.id, u.username, nullptr, "identity-admin");
       return ok();
     }},
    // ---- clients
    {"clients", "create", "name! redirect-uri! scopes public? require-mfa?",
     "register a client (--public: without a secret; --require-mfa: its users sign in with "
     "a second factor)",
     [](const Args& a) {
       // The core fills id and secret with the new client's credentials; msg receives its reason
       // on failure.
       char id[256] = {}, secret[256] = {}, msg[256] = {};
       int rc =
           id_client_create(a.get("name"), a.get("redirect-uri"), a.get("scopes"), id, sizeof id,
                            secret, sizeof secret, a.has("public"), msg, sizeof msg);
       if (rc != 0) return failed(rc, msg, {{-1, "could not save the client registry"}});
       // A client that should need the second factor is never left registered without.
       if (a.has("require-mfa") && id_client_set_require_mfa(id, true, msg, sizeof msg) != 0) {
         id_client_delete(id);
         return refused(msg);
       }
       // The only place the full client secret is printed; clients show and the listing give just
       // its first 8 bytes.
       return Json().str("client_id", id).str("client_secret", secret).reply();
     }},
    {"clients", "update", "id! require-mfa!",
     "set whether a client's users sign in with a second factor (--require-mfa yes|no)",
     [](const Args& a) {
       // The option is required, so it is present here; the comparison is exact, so "Yes" or
       // "true" is refused.
       std::string_view v = zeb::or_empty(a.get("require-mfa"));
       if (v != "yes" && v != "no") return refused("--require-mfa takes yes or no");
       char msg[256] = {};
       if (id_client_set_require_mfa(a.get("id"), v == "yes", msg, sizeof msg) != 0)
         return refused(msg);
       return ok();
     }},
    {"clients", "show", "id!", "show a client (its secret by its first 8 bytes)",
     [](const Args& a) {
       id_client c;
       // The found record is shaped by client_reply, which trims the secret to its prefix.
       return id_client_find_by_id(a.get("id"), &c) ? client_reply(c) : refused("client not found");
     }},
    {"clients", "list", "", "list every client",
     [](const Args&) { return listing(id_client_list_json()); }},
    {"clients", "add-redirect-uri", "id! redirect-uri!",
     "register one more redirect URI for a client (at most 8)",
     [](const Args& a) { return change_redirect_uris(id_client_add_redirect_uri, a); }},
    {"clients", "remove-redirect-uri", "id! redirect-uri!",
     "remove one redirect URI of a client (not its last)",
     [](const Args& a) { return change_redirect_uris(id_client_remove_redirect_uri, a); }},
    {"clients", "delete", "id!", "remove a client",
     [](const Args& a) {
       // A missing client and a failed save give the same nonzero result, hence one combined
       // message.
       return id_client_delete(a.get("id")) == 0
                  ? ok()
                  : refused("client not found, or the client registry could not be saved");
     }},
    // ---- sessions
    {"sessions", "create", "user-id! username", "open a sign-in session for a user",
     [](const Args& a) {
       // The core writes the new session id here; it is printed once in the reply.
       char sid[128] = {};
       if (id_session_create(a.get("user-id"), a.get("username"), sid, sizeof sid) != 0)
         return refused(kTokenStoreFailed);
       return Json().str("session_id", sid).reply();
     }},
    {"sessions", "list", "user-id", "list the sessions (of one user)", sessions_list},
    {"sessions", "delete", "", "end one session",
     [](const Args& a) {
       // The id comes from stdin through kSessionId, never from the command line.
       return id_session_delete(a.get("id")) == 0 ? ok() : refused(kTokenStoreFailed);
     },
     {kSessionId}},
    {"sessions", "delete-user", "user-id!", "end every session of a user",
     [](const Args& a) {
       return id_session_delete_by_user(a.get("user-id")) == 0 ? ok() : refused(kTokenStoreFailed);
     }},
    // ---- refresh tokens
    {"refresh", "issue", "user-id! client-id! username scope", "issue a refresh token",
     [](const Args& a) {
       // Receives the new refresh token, which is shown only in this reply.
       char token[256] = {};
       if (id_refresh_token_create(a.get("user-id"), a.get("username"), a.get("client-id"),
                                   a.get("scope"), token, sizeof token) != 0)
         return refused(kTokenStoreFailed);
       return Json().str("refresh_token", token).reply();
     }},
    {"refresh", "rotate", "client-id", "use a refresh token up and issue its successor",
     [](const Args& a) {
       char token[256] = {};
       // The token being rotated comes from stdin through kRefreshToken; the successor is written
       // into token.
       int rc = id_refresh_token_rotate(a.get("token"), a.get("client-id"), token, sizeof token,
                                        nullptr);
       if (rc != 0)
         return failed(rc, nullptr,
                       {{-1, "unknown refresh token, or the token store could not be saved"},
                        {-2, "refresh token expired"},
                        {-3, "refresh token of another client"},
                        {-4, "refresh token already used: its family is revoked"}});
       return Json().str("refresh_token", token).reply();
     },
     {kRefreshToken}},
    {"refresh", "revoke", "", "remove one refresh token",
     [](const Args& a) {
       return id_refresh_token_revoke(a.get("token")) == 0
                  ? ok()
                  : refused("unknown refresh token, or the token store could not be saved");
     },
     {kRefreshToken}},
    {"refresh", "revoke-family", "client-id", "remove every live token of the token's family",
     [](const Args& a) {
       // The count the core returns is printed as is under "revoked".
       return Json()
           .integer("revoked", id_refresh_token_revoke_family(a.get("token"), a.get("client-id")))
           .reply();
     },
     {kRefreshToken}},
    {"refresh", "list", "user-id",
     "list sessions, refresh tokens and rotated entries (of one user)",
     [](const Args& a) { return listing(id_refresh_token_list_json_scoped(a.get("user-id"))); }},
    // ---- authorization codes
    {"codes", "issue",
     "client-id! redirect-uri! user-id username scope challenge method nonce auth-time@",
     "issue an authorization code",
     [](const Args& a) {
       // --auth-time is an '@' time, so a.num yields 0 to 2^63-1, and 0 when the option is absent.
       char code[128] = {};
       if (id_auth_code_create_v(a.get("user-id"), a.get("username"), a.get("client-id"),
                                 a.get("redirect-uri"), a.get("scope"), a.get("challenge"),
                                 a.get("method"), a.get("nonce"), a.num("auth-time", 0), code,
                                 sizeof code) != 0)
         return refused(kTokenStoreFailed);
       return Json().str("code", code).reply();
     }},
    {"codes", "redeem", "client-id! redirect-uri", "use a code up and show its record",
     [](const Args& a) {
       id_auth_code_record r;
       // The code is always read from stdin. The verifier is read only when --verifier was given
       // as a switch, otherwise a.get returns null.
       int rc = id_auth_code_consume(a.get("code"), a.get("client-id"), a.get("redirect-uri"),
                                     a.get("verifier"), &r);
       if (rc != 0)
         return failed(rc, nullptr,
                       {{-1, "unknown code, or the token store could not be saved"},
                        {-2, "code expired"},
                        {-3, "code of another client"},
                        {-4, "redirect URI does not match the code's"},
                        {-5, "PKCE verifier does not match"}});
       // r is read only after a zero result, when the core has filled it.
       return code_reply(r);
     },
     {{"code", "authorization code", true}, {"verifier", "PKCE verifier", false}}},
    // ---- consent
    {"consent", "set", "user-id! client-id! scopes!", "widen a user's consent for a client",
     [](const Args& a) {
       return id_consent_set(a.get("user-id"), a.get("client-id"), a.get("scopes")) == 0
                  ? ok()
                  : refused("could not save the consent store");
     }},
    {"consent", "covers", "user-id! client-id! scopes",
     "tell whether the consent grants the scopes",
     [](const Args& a) {
       return Json()
           .boolean("covers",
                    id_consent_covers(a.get("user-id"), a.get("client-id"), a.get("scopes")))
           .reply();
     }},
    {"consent", "list", "", "list every consent",
     [](const Args&) { return listing(id_consent_list_json()); }},
    {"consent", "revoke", "user-id! client-id!", "remove a user's consent for a client",
     [](const Args& a) {
       return id_consent_revoke(a.get("user-id"), a.get("client-id")) == 0
                  ? ok()
                  : refused("could not save the consent store");
     }},
    // ---- revoked token identifiers
    {"revoked", "add", "jti! exp!@ sub client-id", "revoke a token identifier until --exp",
     [](const Args& a) {
       // --exp is required and marked '@', so a.num always finds a checked value and the fallback
       // 0 is never used.
       return id_revoke_add_jti(a.get("jti"), a.num("exp", 0), a.get("sub"), a.get("client-id")) ==
                      0
                  ? ok()
                  : refused("could not save the revocation list");
     }},
    {"revoked", "check", "jti!", "tell whether a token identifier is revoked",
     [](const Args& a) {
       // The core's answer is printed as a boolean under "revoked".
       return Json().boolean("revoked", id_revoke_is_jti(a.get("jti"))).reply();
     }},
    // ---- signing keys
    {"keys", "list", "", "list the signing keys",
     [](const Args&) { return listing(id_keys_list_json(), "could not load the signing keys"); }},
    {"keys", "rotate", "", "retire the active key and make a new one",
     [](const Args&) {
       char kid[128] = {};
       // The new key's id is read back with a second call, so a rotation that succeeded still
       // counts as failed if that read fails.
       if (id_keys_rotate() != 0 || id_keys_get_active(nullptr, nullptr, kid, sizeof kid) != 0)
         return refused("could not rotate the keys (the table is full or a step failed)");
       return Json().boolean("ok", true).str("kid", kid).reply();
     }},
    {"keys", "prune", "days#", "remove retired keys created more than --days (default 30) days ago",
     [](const Args& a) {
       // --days is a '#' count limited to 0 to 2^31-1, so the cast to int32_t never changes the
       // value. With no option, num returns 30.
       int removed = id_keys_prune(static_cast<int32_t>(a.num("days", 30)));
       if (removed < 0) return refused("could not prune the keys");
       return Json().integer("removed", removed).reply();
     }},
    {"keys", "jwks", "", "show the public key set",
     [](const Args&) {
       // Freed below only after reply() has copied the embedded text, since Json copies every text
       // it is given.
       char* keys = id_keys_jwks_json();
       Reply r =
           keys ? Json().raw("keys", keys).reply() : refused("could not load the signing keys");
       std::free(keys);
       return r;
     }},
    // ---- tokens
    {"tokens", "purge-expired", "",
     "remove expired sessions, codes and refresh tokens, rotated entries that no longer matter, and "
     "sign-in throttling records past every window; safe beside running requests",
     [](const Args&) {
       // Zeroed before both purges add their counts to it.
       id_purge_counts n{};
       int tokens = id_tokens_purge_expired(&n);
       // Runs even when the token purge failed, since both calls come before the check; the
       // message then names the token store first.
       int logins = id_login_attempts_purge(&n);
       if (tokens != 0 || logins != 0)
         return refused(tokens != 0 ? "could not purge tokens.json (see server.log)"
                                    : "could not purge the sign-in throttling stores (see server.log)");
       return Json()
           .integer("sessions", n.sessions)
           .integer("codes", n.codes)
           .integer("refresh_tokens", n.refresh_tokens)
           .integer("rotated", n.rotated)
           .integer("login_accounts", n.accounts)
           .integer("login_address_events", n.address_events)
           .reply();
     }},
    {"tokens", "mint-access", "sub! username email client-id scope lifetime#",
     "mint an access token",
     [](const Args& a) {
       // Left unfilled; token_reply reads it only when the mint succeeded.
       char token[8192];
       int rc = id_jwt_mint_access_token(
           base_url().c_str(), a.get("sub"), a.get("username"), a.get("email"), a.get("client-id"),
           a.get("scope"), static_cast<uint32_t>(a.num("lifetime", 0)), token, sizeof token);
       return token_reply(rc, token);
     }},
    {"tokens", "mint-id", "sub! aud! username email nonce lifetime# v2? auth-time@",
     "mint an ID token (--access-token and --auth-time imply --v2)",
     [](const Args& a) {
       char token[8192];
       std::string iss = base_url();
       auto lifetime = static_cast<uint32_t>(a.num("lifetime", 0));
       // --access-token is a secret switch, so a.has is true only when the switch was given and
       // the token was read from stdin. Any of the three options picks the v2 call, which alone
       // takes an access token and an auth time.
       bool v2 = a.has("v2") || a.has("access-token") || a.has("auth-time");
       int rc =
           v2 ? id_jwt_mint_id_token_v2(iss.c_str(), a.get("sub"), a.get("username"),
                                        a.get("email"), a.get("aud"), a.get("nonce"),
                                        a.get("access-token"), a.num("auth-time", 0), lifetime,
                                        token, sizeof token)
              : id_jwt_mint_id_token(iss.c_str(), a.get("sub"), a.get("username"), a.get("email"),
                                     a.get("aud"), a.get("nonce"), lifetime, token, sizeof token);
       return token_reply(rc, token);
     },
     {{"access-token", "access token", false}}},
    {"tokens", "verify", "", "check a token's signature and expiry and show its claims",
     [](const Args& a) {
       id_jwt_claims c;
       // The token to check is read from stdin, because its option is a required secret.
       int rc = id_jwt_verify(a.get("token"), &c);
       if (rc != 0)
         return failed(rc, nullptr,
                       {{-1, "malformed or unacceptable token"},
                        {-2, "bad signature or no usable key"},
                        {-3, "token expired"}});
       return claims_reply(c);
     },
     {{"token", "token", true}}},
    // ---- the second factor's sealing key
    {"mfa", "key-create", "",
     "make the sealing key of second factors, mfa.key, beside config.json (never over one)",
     [](const Args&) {
       char msg[256] = {};
       int rc = id_mfa_key_create(msg, sizeof msg);
       // The reply names the file rather than showing any key material.
       return rc == 0 ? Json().str("key", "mfa.key").reply() : refused(msg);
     }},
    // ---- audit log
    {"audit", "list", "max#", "list the newest events (--max, default 200)",
     [](const Args& a) { return listing(id_audit_list_json(static_cast<int>(a.num("max", 0)))); }},
    {"audit", "count", "", "count the events",
     [](const Args&) { return Json().integer("count", id_audit_count()).reply(); }},
    {"audit", "prune", "keep!#", "remove the oldest events until --keep remain",
     [](const Args& a) {
       // --keep is a required '#' count, so the cast to int is exact; a negative result from the
       // core is the refusal below.
       int removed = id_audit_prune(static_cast<int>(a.num("keep", 0)));
       if (removed < 0) return refused("could not lock or save the audit log");
       return Json().integer("removed", removed).reply();
     }},
    // ---- store engines
    {"store", "init", "grant",
     "create or upgrade the database schema of the configured postgresql store (--grant ROLE: give that "
     "role row access to its tables)",
     store_init},
    {"store", "copy", "to from",
     "copy every store of the data directory into an empty database (--to CONNINFO), or of a database "
     "into an empty data directory (--from CONNINFO); the password comes from libpq's password file",
     store_copy},
};

// Derived from the array itself, so adding or removing an entry needs no other change.
const size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

// Only the users and clients areas have a store check. Any other area, for example "sessions",
// matches no row, and the empty reply lets its verb run.
Reply unreadable_store(const char* area) {
  const struct {
    const char* area;
    bool (*usable)();
    const char* what;
  } stores[] = {{"users", id_user_store_usable, "the user store users.json"},
                {"clients", id_client_store_usable, "the client registry clients.json"}};
  for (const auto& s : stores) {
    // The area must match exactly, and the store's usable check is called only for the matching
    // row.
    if (std::strcmp(area, s.area) == 0 && !s.usable())
      return refused(std::string(s.what) +
                     " exists but cannot be read; nothing was done: restore it from a backup, or "
                     "move it away to start an empty one");
  }
  // A default Reply is kDone with empty text, the signal that the verb may run.
  return {};
}

}  // namespace admin
