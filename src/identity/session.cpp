// Sign-in sessions in tokens.json and the id_session cookie.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "platform.h"
#include "store.h"
#include "tokens.h"
#include "zeb_cgi.h"

namespace {

constexpr int64_t kSessionLifetime = 86400;
constexpr char kCookieName[] = "id_session";
// The hand-over tickets a session holds at once; one browser has only so many
// sign-in and consent pages open.
constexpr size_t kMaxTickets = 16;
// The longest browser name a session keeps: enough to tell browsers apart.
constexpr size_t kMaxUserAgent = 200;

// A browser's name as a session keeps it: printable ASCII only, so that no byte
// of a request header can make the store's text invalid, cut to kMaxUserAgent.
std::string user_agent_text(const char* user_agent) {
  std::string out(zeb::or_empty(user_agent));
  if (out.size() > kMaxUserAgent) out.resize(kMaxUserAgent);
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

// Removes every session named session_id (a "sessions" that is not an object is
// left alone).
void session_remove(yyjson_mut_val* root, const char* session_id) {
  yyjson_mut_obj_remove_keyn(zeb::json_obj(root, "sessions"), session_id, std::strlen(session_id));
}

bool https_base() {
  id_config cfg;
  id_get_config(&cfg);
  return std::strncmp(cfg.base_url, "https://", 8) == 0;
}

// Behind a proxy that ends TLS the forwarded scheme tells; otherwise the
// configured public address decides.
bool cookie_secure() {
  return zeb_ascii_casecmp(cgi_env("HTTP_X_FORWARDED_PROTO", ""), "https") == 0 || https_base();
}

// The name a cookie goes by. Under an https address it carries the __Host- prefix:
// a browser takes such a cookie only from a secure page of this very host, with
// Path=/ and no Domain, so neither a sibling host nor a plain-http page can plant
// one.
std::string cookie_name(const char* name) {
  return (https_base() ? "__Host-" : "") + std::string(zeb::or_empty(name));
}

// The session record of session_id in a tokens.json root when it is current, else
// null. Valid through the very second of its expiry.
template <typename Val>
Val* current_session(Val* root, const char* session_id) {
  Val* rec = zeb::json_obj(zeb::json_obj(root, "sessions"), session_id);
  if (!rec || zeb_time_now() > zeb::json_int(rec, "expires_at")) return nullptr;
  return rec;
}

// The names of a session record, taken out of the document of one run of an
// update; a missing member is none.
struct Names {
  std::optional<std::string> user_id, username;
};

template <typename Val>
Names names_of(Val* rec) {
  Names n;
  if (zeb::json_member(rec, "user_id")) n.user_id = zeb::json_str(rec, "user_id");
  if (zeb::json_member(rec, "username")) n.username = zeb::json_str(rec, "username");
  return n;
}

// A missing member leaves the caller's buffer as it was.
void copy_names(const Names& n, char* user_id, size_t user_cap, char* username, size_t name_cap) {
  if (user_id && user_cap > 0 && n.user_id) zeb_strlcpy(user_id, n.user_id->c_str(), user_cap);
  if (username && name_cap > 0 && n.username) zeb_strlcpy(username, n.username->c_str(), name_cap);
}

// What a sign-out decides on: the session, and once its user is learned, the
// user's refresh tokens and open codes, which end with it.
zeb::Scope end_scope(const char* session_id, const zeb::Learning& user) {
  zeb::Scope scope;
  scope.key("sessions", session_id);
  if (user.known()) scope.by("refresh", "user_id", user.learned()).by("auth_codes", "user_id", user.learned());
  return scope;
}

// The sign-out as a full update cycle, for a store that lacks containers that the
// cycle adds.
zeb::StoreResult end_whole(const char* session_id, char* user_id, size_t user_cap, char* username,
                           size_t name_cap) {
  zeb::Learning user;
  std::optional<Names> ended;
  zeb::StoreResult r = user.run("sign-out", [&](zeb::Learning& l) {
    return zeb::tokens_change(l.scope([&] { return end_scope(session_id, l); }), l.each_run([&](yyjson_mut_doc*, yyjson_mut_val* root) {
      ended.reset();
      yyjson_mut_val* rec = current_session(root, session_id);
      if (!rec) return zeb::Change::Discard;
      std::string uid = zeb::json_str(rec, "user_id");
      if (!uid.empty() && !l.holds(uid)) return zeb::Change::Discard;
      ended = names_of(rec);
      session_remove(root, session_id);
      if (!uid.empty()) {
        zeb::refresh_remove_user(root, uid.c_str());
        zeb::codes_remove_user(root, uid.c_str());
      }
      return zeb::Change::Save;
    }));
  });
  if (ended) copy_names(*ended, user_id, user_cap, username, name_cap);
  return r;
}

}  // namespace

int zeb::sessions_remove_user(yyjson_mut_val* root, const char* user_id) {
  return static_cast<int>(zeb::json_obj_remove_if(
      zeb::json_obj(root, "sessions"), [&](yyjson_mut_val*, yyjson_mut_val* rec) {
        return yyjson_mut_is_obj(rec) && zeb::same(zeb::json_str(rec, "user_id"), user_id);
      }));
}

extern "C" {

int id_session_ticket_issue(const char* session_id, int64_t lifetime, char* out, size_t cap) {
  if (!session_id || !*session_id || !out || cap == 0) return -1;
  char ticket[64];
  if (zeb_random_token(ticket, sizeof ticket, 32) != 0) return -1;
  zeb::StoreResult r = zeb::tokens_change(zeb::Scope().key("sessions", session_id),
      [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
    yyjson_mut_val* rec = current_session(root, session_id);
    if (!rec) return zeb::Change::Discard;
    yyjson_mut_val* tickets = zeb::json_member(rec, "tickets");
    if (!tickets) {
      tickets = yyjson_mut_obj(doc);
      if (!zeb::json_obj_put(doc, rec, "tickets", tickets)) return zeb::Change::Discard;
    }
    if (!yyjson_mut_is_obj(tickets)) return zeb::Change::Discard;
    int64_t now = zeb_time_now();
    zeb::json_obj_remove_if(tickets, [&](yyjson_mut_val*, yyjson_mut_val* exp) {
      return now > zeb::json_as_int(exp);
    });
    // Tickets are appended in order of issue: the oldest go first.
    while (yyjson_mut_obj_size(tickets) >= kMaxTickets) {
      yyjson_mut_obj_iter it = yyjson_mut_obj_iter_with(tickets);
      if (!yyjson_mut_obj_iter_next(&it)) break;
      yyjson_mut_obj_iter_remove(&it);
    }
    return zeb::json_obj_put(doc, tickets, ticket, yyjson_mut_sint(doc, now + lifetime))
               ? zeb::Change::Save
               : zeb::Change::Discard;
  });
  if (r != zeb::StoreResult::Saved) return -1;
  zeb_strlcpy(out, ticket, cap);
  return 0;
}

bool id_session_ticket_use(const char* session_id, const char* ticket) {
  if (!session_id || !*session_id || !ticket || !*ticket) return false;
  bool current = false;
  zeb::StoreResult r = zeb::tokens_change(zeb::Scope().key("sessions", session_id),
      [&](yyjson_mut_doc*, yyjson_mut_val* root) {
    current = false;
    yyjson_mut_val* tickets = zeb::json_obj(current_session(root, session_id), "tickets");
    yyjson_mut_val* exp = zeb::json_member(tickets, ticket);
    if (!exp) return zeb::Change::Discard;
    current = zeb_time_now() <= zeb::json_as_int(exp);
    yyjson_mut_obj_remove_keyn(tickets, ticket, std::strlen(ticket));
    return zeb::Change::Save;
  });
  // Honoured only once its removal is saved: a ticket is never good twice.
  return current && r == zeb::StoreResult::Saved;
}

int id_session_create(const char* user_id, const char* username, char* out, size_t cap) {
  return id_session_create_ua(user_id, username, nullptr, out, cap);
}

int id_session_create_ua(const char* user_id, const char* username, const char* user_agent,
                         char* out, size_t cap) {
  return id_session_create_amr(user_id, username, user_agent, nullptr, out, cap);
}

int id_session_create_amr(const char* user_id, const char* username, const char* user_agent,
                          const char* amr, char* out, size_t cap) {
  std::string agent = user_agent_text(user_agent);
  char sid[256];
  if (zeb::random_id(zeb::kSessionId, sid, sizeof sid) != 0) return -1;
  // A new name: the scope holds nothing but the place of its record.
  zeb::StoreResult r = zeb::tokens_change(zeb::Scope().key("sessions", sid),
      [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
    // A "sessions" of another type cannot hold the record: hand out no id that
    // could never verify, and leave the file as it is.
    yyjson_mut_val* sessions = zeb::json_obj(root, "sessions");
    if (!sessions) return zeb::Change::Discard;
    int64_t now = zeb_time_now();
    yyjson_mut_val* rec = zeb::RecordBuilder(doc)
                              .str_given("user_id", user_id)
                              .str_given("username", username)
                              .str_given("user_agent", user_agent ? agent.c_str() : nullptr)
                              .str_nonempty("amr", amr)
                              .sint("created_at", now)
                              .sint("expires_at", now + kSessionLifetime)
                              .done();
    return zeb::json_obj_put(doc, sessions, sid, rec) ? zeb::Change::Save : zeb::Change::Discard;
  });
  if (r != zeb::StoreResult::Saved) return -1;
  if (out && cap > 0) zeb_strlcpy(out, sid, cap);
  return 0;
}

bool id_session_verify_at(const char* session_id, char* user_id, size_t user_cap, char* username,
                          size_t name_cap, int64_t* created_at) {
  return id_session_verify_amr(session_id, user_id, user_cap, username, name_cap, created_at,
                               nullptr, 0);
}

bool id_session_verify_amr(const char* session_id, char* user_id, size_t user_cap, char* username,
                           size_t name_cap, int64_t* created_at, char* amr, size_t amr_cap) {
  if (!session_id || !*session_id) return false;
  zeb::DocPtr doc = zeb::store_read("tokens.json", zeb::Scope().key("sessions", session_id));
  if (!doc) return false;
  yyjson_val* rec = current_session(yyjson_doc_get_root(doc.get()), session_id);
  if (!rec) return false;
  copy_names(names_of(rec), user_id, user_cap, username, name_cap);
  if (created_at) *created_at = zeb::json_int(rec, "created_at");
  // Sessions opened before the second factor existed were opened with the password.
  const char* methods = zeb::json_str(rec, "amr");
  if (amr && amr_cap > 0) zeb_strlcpy(amr, *methods ? methods : "pwd", amr_cap);
  return true;
}

bool id_session_verify(const char* session_id, char* user_id, size_t user_cap, char* username,
                       size_t name_cap) {
  return id_session_verify_at(session_id, user_id, user_cap, username, name_cap, nullptr);
}

int id_session_end(const char* session_id, char* user_id, size_t user_cap, char* username,
                   size_t name_cap) {
  if (!session_id || !*session_id) return 0;
  // Only removals: the store is written from the parsed document, without a copy.
  bool whole_cycle = false;
  std::optional<Names> ended;
  zeb::Learning user;
  zeb::StoreResult r = user.run("sign-out", [&](zeb::Learning& l) {
    return zeb::store_prune(zeb::kTokensStore, l.scope([&] { return end_scope(session_id, l); }),
        l.each_run([&](yyjson_val* root, zeb::Drops* drop) {
      whole_cycle = false;
      ended.reset();
      yyjson_val* sessions = zeb::json_obj(root, "sessions");
      yyjson_val* rec = current_session(root, session_id);
      if (!rec) return zeb::Change::Discard;
      // The full cycle adds the containers that a store lacks; this one cannot.
      if (!zeb::json_member(root, "auth_codes") || !zeb::json_member(root, "refresh")) {
        whole_cycle = true;
        return zeb::Change::Discard;
      }
      const char* uid = zeb::json_str(rec, "user_id");
      if (uid[0] && !l.holds(uid)) return zeb::Change::Discard;
      ended = names_of(rec);
      yyjson_obj_iter it = yyjson_obj_iter_with(sessions);
      while (yyjson_val* key = yyjson_obj_iter_next(&it)) {
        if (yyjson_equals_strn(key, session_id, std::strlen(session_id)))
          drop->push_back(yyjson_obj_iter_get_val(key));
      }
      // The user's refresh tokens and open codes end with the session, in the same
      // save: a sign-out stopped half-way must not leave them live once the session
      // is gone, and a code issued before it must not be redeemed after it.
      if (uid[0]) {
        zeb::refresh_select_user(root, uid, drop);
        zeb::codes_select_user(root, uid, drop);
      }
      // Like every save of the store, this one leaves out what has lapsed.
      zeb::expired_select(root, zeb_time_now(), drop);
      return zeb::Change::Save;
    }));
  });
  if (ended) copy_names(*ended, user_id, user_cap, username, name_cap);
  if (whole_cycle) r = end_whole(session_id, user_id, user_cap, username, name_cap);
  if (r == zeb::StoreResult::Saved) return 1;
  return r == zeb::StoreResult::Unchanged || r == zeb::StoreResult::Missing ? 0 : -1;
}

int id_session_delete(const char* session_id) {
  if (!session_id || !*session_id) return -1;
  return zeb::tokens_update(zeb::Scope().key("sessions", session_id), [&](yyjson_mut_doc*, yyjson_mut_val* root) {
    session_remove(root, session_id);
    return zeb::Change::Save;
  });
}

int id_session_delete_by_user(const char* user_id) {
  if (!user_id || !*user_id) return -1;
  return zeb::tokens_update(zeb::Scope().by("sessions", "user_id", user_id),
      [&](yyjson_mut_doc*, yyjson_mut_val* root) {
    zeb::sessions_remove_user(root, user_id);
    return zeb::Change::Save;
  });
}

int id_session_list_user(const char* user_id, id_session_info* out, int max) {
  if (!user_id || !*user_id || !out || max < 0) return -1;
  zeb::ReadState state;
  zeb::DocPtr doc =
      zeb::store_read(zeb::kTokensStore, zeb::Scope().by("sessions", "user_id", user_id), &state);
  if (!zeb::read_usable_or_absent(state)) return -1;
  std::vector<id_session_info> found;
  yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  yyjson_val* sessions = zeb::json_obj(root, "sessions");
  if (!sessions) return 0;
  size_t i, n;
  yyjson_val *key, *rec;
  yyjson_obj_foreach(sessions, i, n, key, rec) {
    const char* sid = yyjson_get_str(key);
    if (!yyjson_is_obj(rec) || !zeb::same(zeb::json_str(rec, "user_id"), user_id) ||
        current_session(root, sid) != rec)
      continue;
    id_session_info info{};
    zeb_strlcpy(info.id, sid, sizeof info.id);
    zeb_strlcpy(info.user_agent, zeb::json_str(rec, "user_agent"), sizeof info.user_agent);
    info.created_at = zeb::json_int(rec, "created_at");
    info.auth_time = std::max(info.created_at, zeb::json_int(rec, "auth_time"));
    info.expires_at = zeb::json_int(rec, "expires_at");
    found.push_back(info);
  }
  std::stable_sort(found.begin(), found.end(), [](const id_session_info& a, const id_session_info& b) {
    return a.created_at > b.created_at;
  });
  int count = static_cast<int>(std::min(found.size(), static_cast<size_t>(max)));
  std::copy_n(found.begin(), count, out);
  return count;
}

int id_session_reauthenticated(const char* session_id) {
  if (!session_id || !*session_id) return -1;
  zeb::StoreResult r = zeb::tokens_change(zeb::Scope().key("sessions", session_id),
      [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
    yyjson_mut_val* rec = current_session(root, session_id);
    if (!rec) return zeb::Change::Discard;
    yyjson_mut_obj_remove_key(rec, "auth_time");
    return zeb::json_obj_put(doc, rec, "auth_time", yyjson_mut_sint(doc, zeb_time_now()))
               ? zeb::Change::Save
               : zeb::Change::Discard;
  });
  return r == zeb::StoreResult::Saved ? 0 : -1;
}

int id_session_end_others(const char* user_id, const char* keep) {
  if (!user_id || !*user_id) return -1;
  std::string kept(zeb::or_empty(keep));
  int ended = 0;
  zeb::Scope scope;
  scope.by("sessions", "user_id", user_id).by("refresh", "user_id", user_id).by("auth_codes", "user_id", user_id);
  zeb::StoreResult r = zeb::tokens_change(scope, [&](yyjson_mut_doc*, yyjson_mut_val* root) {
    ended = 0;
    int64_t now = zeb_time_now();
    zeb::json_obj_remove_if(zeb::json_obj(root, "sessions"), [&](yyjson_mut_val* key, yyjson_mut_val* rec) {
      bool other = yyjson_mut_is_obj(rec) && zeb::same(zeb::json_str(rec, "user_id"), user_id) &&
                   !zeb::same(yyjson_mut_get_str(key), kept.c_str());
      // A lapsed session goes too, but was no longer signed in.
      if (other && now <= zeb::json_int(rec, "expires_at")) ++ended;
      return other;
    });
    // What the ended sessions let applications obtain ends with them, as at a
    // sign-out.
    zeb::refresh_remove_user(root, user_id);
    zeb::codes_remove_user(root, user_id);
    return zeb::Change::Save;
  });
  return store_ok(r) ? ended : -1;
}

bool id_get_cookie(const char* name, char* out, size_t cap) {
  std::string_view rest = cgi_env("HTTP_COOKIE", "");
  if (!name || !*name) return false;
  const std::string full = cookie_name(name);
  const std::string_view key = full;
  while (true) {
    size_t start = rest.find_first_not_of(" ;");
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    if (rest.starts_with(key) && rest.substr(key.size()).starts_with('=')) {
      // The first cookie of the name decides, even when its value is empty.
      std::string_view value = rest.substr(key.size() + 1);
      value = value.substr(0, value.find(';'));
      if (!out || cap == 0) return false;
      size_t n = value.size() < cap - 1 ? value.size() : cap - 1;
      std::memcpy(out, value.data(), n);
      out[n] = '\0';
      return n > 0;
    }
    size_t semi = rest.find(';');
    if (semi == std::string_view::npos) return false;
    rest.remove_prefix(semi + 1);
  }
}

bool id_get_cookie_session(char* out, size_t cap) { return id_get_cookie(kCookieName, out, cap); }

void id_set_cookie(const char* name, const char* value, int max_age) {
  char line[600];
  int len = zeb_snprintf(line, sizeof line,
                         "Set-Cookie: %s=%s; Path=/; HttpOnly; SameSite=Lax; Max-Age=%d",
                         cookie_name(name).c_str(), zeb::or_empty(value), max_age);
  // Room for "; Secure" or nothing: a cut line gets no attribute glued to its end.
  if (len >= 0 && len <= 589 && cookie_secure())
    std::memcpy(line + len, "; Secure", sizeof "; Secure");
  cgi_header_extra(line);
}

void id_set_session_cookie(const char* value, int max_age) {
  id_set_cookie(kCookieName, value, max_age);
}

void id_clear_session_cookie(void) { id_set_session_cookie("", 0); }

}  // extern "C"
