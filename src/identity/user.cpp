// The user store, users.json: an array of user objects in order of creation.
#include <cstring>
#include <string_view>
#include <type_traits>

#include "platform.h"
#include "store.h"
#include "tokens.h"
#include "user_record.h"
#include "zeb_cgi.h"

namespace {

constexpr const char* kUsersFile = "users.json";
constexpr size_t kMaxUsername = 64;
constexpr size_t kMaxEmail = 254;
constexpr size_t kMaxName = sizeof(id_user::name) - 1;

constexpr zeb::StoreSpec kUsersStore{kUsersFile, zeb::kStoreRetries, YYJSON_TYPE_ARR};
constexpr const char* kUsersUnreadable =
    "the user store users.json exists but cannot be read: restore it from a backup, or move it "
    "away to start an empty one";

// A stored text as a view of its whole length (an embedded NUL does not end it);
// null for anything but a string.
template <typename Val>
const char* str_view(Val* v, std::string_view* out) {
  const char* s = nullptr;
  size_t len = 0;
  if constexpr (std::is_same_v<Val, yyjson_val>) {
    if (yyjson_is_str(v)) s = yyjson_get_str(v), len = yyjson_get_len(v);
  } else {
    if (yyjson_mut_is_str(v)) s = yyjson_mut_get_str(v), len = yyjson_mut_get_len(v);
  }
  if (s) *out = std::string_view(s, len);
  return s;
}

template <typename Val>
bool member_is(Val* user, const char* key, std::string_view want, bool ignore_case) {
  std::string_view have;
  if (!str_view(zeb::json_member(user, key), &have)) return false;
  if (!ignore_case) return have == want;
  return zeb_ascii_casecmp_n(have.data(), have.size(), want.data(), want.size()) == 0;
}

bool is_admin_role(const char* role) { return !zeb::same(id_role_name(role), "user"); }

// True for a user object whose role is an administrator's ("owner" or "admin");
// anything but an object has no role.
template <typename Val>
bool is_admin(Val* u) {
  return is_admin_role(zeb::json_str(u, "role"));
}

void fill_user(yyjson_val* u, id_user* out) {
  std::memset(out, 0, sizeof *out);
  zeb_strlcpy(out->id, zeb::json_str(u, "id"), sizeof out->id);
  zeb_strlcpy(out->username, zeb::json_str(u, "username"), sizeof out->username);
  zeb_strlcpy(out->email, zeb::json_str(u, "email"), sizeof out->email);
  zeb_strlcpy(out->pass_hash, zeb::json_str(u, "pass_hash"), sizeof out->pass_hash);
  zeb_strlcpy(out->role, id_role_name(zeb::json_str(u, "role")), sizeof out->role);
  out->created = zeb::json_int(u, "created");
  out->last_login = zeb::json_int(u, "last_login");
  // Both members are optional: a store written before they existed lacks them.
  zeb_strlcpy(out->name, zeb::json_str(u, "name"), sizeof out->name);
  out->email_verified = yyjson_is_true(zeb::json_member(u, "email_verified"));
}

// 0 when name (null: none) can be stored and given whole as a claim, else -3
// with the reason in msg.
int name_check(const char* name, char* msg, size_t msg_cap) {
  if (!name) return 0;
  if (std::strlen(name) > kMaxName) {
    zeb_strlcpy(msg, "name too long (max 255 bytes)", msg_cap);
    return -3;
  }
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (*p < 0x20 || *p == 0x7F) {
      zeb_strlcpy(msg, "name must not contain control characters", msg_cap);
      return -3;
    }
  }
  return 0;
}

// True when the scope list grants token (same rules as the consent store).
bool scope_grants(const char* scope, const char* token) {
  if (!scope || !*scope) return false;  // an empty list stands for the defaults
  char found[64];
  id_scope_intersect(token, scope, found, sizeof found);
  return zeb::same(found, token);
}

// The users whose member key equals value: by their name "id", else by the
// indexed member key.
zeb::Scope users_where(const char* key, const char* value, bool ignore_case) {
  zeb::Scope scope;
  if (zeb::same(key, "id")) return scope.key("", value);
  return ignore_case ? scope.by_ignoring_case("", key, value) : scope.by("", key, value);
}

// The administrators (either role, in any case, as id_role_name reads it).
zeb::Scope& with_admins(zeb::Scope& scope) {
  return scope.by_ignoring_case("", "role", "owner").by_ignoring_case("", "role", "admin");
}

// The first user whose member key equals value; fills out (may be null).
bool find_user(const char* key, const char* value, bool ignore_case, id_user* out) {
  if (!value || !*value) return false;
  zeb::DocPtr doc = zeb::store_read(kUsersFile, users_where(key, value, ignore_case));
  yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  size_t idx, max;
  yyjson_val* u;
  yyjson_arr_foreach(root, idx, max, u) {
    if (!member_is(u, key, value, ignore_case)) continue;
    if (out) fill_user(u, out);
    return true;
  }
  return false;
}

// The first user object of the array whose "id" is user_id; null when none.
yyjson_mut_val* find_mut_by_id(yyjson_mut_val* root, const char* user_id, size_t* index) {
  size_t idx, max;
  yyjson_mut_val* u;
  yyjson_mut_arr_foreach(root, idx, max, u) {
    if (!member_is(u, "id", user_id, false)) continue;
    if (index) *index = idx;
    return u;
  }
  return nullptr;
}

// True when the user at index is an administrator and no other user is one.
bool last_admin_at(yyjson_mut_val* root, size_t index) {
  size_t idx, max;
  yyjson_mut_val* u;
  bool admin_at_index = false;
  int others = 0;
  yyjson_mut_arr_foreach(root, idx, max, u) {
    if (!is_admin(u)) continue;
    if (idx == index) admin_at_index = true;
    else ++others;
  }
  return admin_at_index && others == 0;
}

enum class Removal { Removed, Allowed, NotFound, LastAdmin, Failed };

// One cycle under the users.json lock: finds the user and, with keep_admin, refuses
// to remove the last administrator. Only with remove set is the user taken out and
// the store saved (Removed); without it nothing is written and the answer is what a
// removal would do now (Allowed, NotFound or LastAdmin).
Removal user_removal(const char* user_id, bool keep_admin, bool remove) {
  Removal verdict = Removal::NotFound;
  // The user, and every administrator: the last one is never removed.
  zeb::Scope scope = users_where("id", user_id, false);
  zeb::StoreResult r = zeb::store_update(kUsersStore, zeb::Missing::Fail, with_admins(scope),
                                         [&](yyjson_mut_doc*, yyjson_mut_val* root) {
    verdict = Removal::NotFound;
    size_t index = 0;
    if (!find_mut_by_id(root, user_id, &index)) return zeb::Change::Discard;
    verdict = keep_admin && last_admin_at(root, index) ? Removal::LastAdmin : Removal::Allowed;
    if (!remove || verdict != Removal::Allowed) return zeb::Change::Discard;
    yyjson_mut_arr_remove(root, index);
    return zeb::Change::Save;
  });
  if (r == zeb::StoreResult::Saved) return Removal::Removed;
  return r == zeb::StoreResult::Unchanged ? verdict : Removal::Failed;
}

int delete_user(const char* user_id, bool keep_admin) {
  if (!user_id || !*user_id) return -1;
  // Asked under the lock before anything ends, so that a refused deletion touches
  // nothing in the usual case.
  Removal check = user_removal(user_id, keep_admin, false);
  if (check != Removal::Allowed) return check == Removal::LastAdmin ? -2 : -1;
  // Sessions and refresh tokens end first, in one cycle, and a failure there fails
  // the delete: a process stopped between the two saves leaves a user without
  // sessions, never a removed user whose refresh token still rotates. No two store
  // locks are ever held at once, so the removal asks again under its own lock:
  // another administrator may have been deleted meanwhile, and then this one stays,
  // signed out, which is the state an operator's sign-out would leave.
  zeb::Scope mine;
  mine.by("sessions", "user_id", user_id).by("refresh", "user_id", user_id);
  int ended = zeb::tokens_update(mine, [&](yyjson_mut_doc*, yyjson_mut_val* root) {
    int removed = zeb::sessions_remove_user(root, user_id) + zeb::refresh_remove_user(root, user_id);
    return removed > 0 ? zeb::Change::Save : zeb::Change::Discard;
  });
  if (ended != 0) return -1;
  Removal done = user_removal(user_id, keep_admin, true);
  if (done == Removal::Removed) return 0;
  return done == Removal::LastAdmin ? -2 : -1;
}

bool name_taken(yyjson_mut_val* root, const char* username) {
  size_t idx, max;
  yyjson_mut_val* u;
  yyjson_mut_arr_foreach(root, idx, max, u) {
    if (member_is(u, "username", username, true)) return true;
  }
  return false;
}

// The listed form of one stored user: no password hash, the role normalised.
yyjson_mut_val* list_entry(yyjson_mut_doc* doc, yyjson_val* u) {
  zeb::RecordBuilder e(doc);
  for (const char* key : {"id", "username", "email"}) e.str_of(key, zeb::json_member(u, key));
  e.str_of("name", zeb::json_member(u, "name"));
  if (yyjson_val* v = zeb::json_member(u, "email_verified"); yyjson_is_bool(v))
    e.boolean("email_verified", yyjson_get_bool(v));
  e.str("role", id_role_name(zeb::json_str(u, "role")));
  for (const char* key : {"created", "last_login"}) {
    if (yyjson_val* v = zeb::json_member(u, key)) e.sint(key, zeb::json_as_int(v));
  }
  return e.done();
}

// Changes the user user_id in one users.json update: change edits the user's
// object and says whether to save. Returns 0 when saved, else -1 with the reason in
// msg (an unknown user, a lock or save failure; nothing for an unreadable store,
// which has logged why).
template <typename Change>
int change_user(const char* user_id, char* msg, size_t msg_cap, Change change) {
  bool found = false;
  zeb::StoreResult r = zeb::user_update(user_id, &found, change);
  switch (r) {
    case zeb::StoreResult::Saved:
      return 0;
    case zeb::StoreResult::LockFailed:
      zeb_strlcpy(msg, "failed to lock user store", msg_cap);
      return -1;
    case zeb::StoreResult::SaveFailed:
      zeb_strlcpy(msg, "failed to save user store", msg_cap);
      return -1;
    case zeb::StoreResult::Unchanged:
    case zeb::StoreResult::Missing:
      if (!found) zeb_strlcpy(msg, "user not found", msg_cap);
      return -1;
    case zeb::StoreResult::ReadFailed:
      return -1;
  }
  return -1;
}

}  // namespace

namespace zeb {

StoreResult user_update(const char* user_id, bool* found,
                        const std::function<Change(yyjson_mut_doc*, yyjson_mut_val*)>& change) {
  return store_update(kUsersStore, Missing::Fail, users_where("id", user_id, false),
                      [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
    yyjson_mut_val* u = find_mut_by_id(root, user_id, nullptr);
    if (found) *found = u != nullptr;
    return u ? change(doc, u) : Change::Discard;
  });
}

DocPtr user_read(const char* user_id, yyjson_val** user, ReadState* state) {
  *user = nullptr;
  DocPtr doc = store_read(kUsersStore, users_where("id", user_id, false), state);
  yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  size_t idx, max;
  yyjson_val* u;
  yyjson_arr_foreach(root, idx, max, u) {
    if (!member_is(u, "id", user_id, false)) continue;
    *user = u;
    break;
  }
  return doc;
}

}  // namespace zeb

extern "C" {

const char* id_role_name(const char* role) {
  if (role && zeb_ascii_casecmp(role, "owner") == 0) return "owner";
  if (role && zeb_ascii_casecmp(role, "admin") == 0) return "admin";
  return "user";
}

int id_email_check(const char* email, char* msg, size_t msg_cap) {
  zeb_strlcpy(msg, "", msg_cap);
  if (!email || !*email) return 0;
  std::string_view e = email;
  for (unsigned char c : e) {
    if (c <= 0x20 || c == 0x7F) {
      zeb_strlcpy(msg, "email must not contain whitespace", msg_cap);
      return -3;
    }
  }
  size_t at = e.find('@');
  bool ok = at != std::string_view::npos && at > 0 && e.find('@', at + 1) == std::string_view::npos;
  if (ok) {
    std::string_view domain = e.substr(at + 1);
    size_t last_dot = domain.rfind('.');
    ok = !domain.empty() && last_dot != std::string_view::npos && last_dot != 0 &&
         last_dot != domain.size() - 1 && domain.front() != '.' &&
         domain.find("..") == std::string_view::npos;
  }
  if (ok) return 0;
  zeb_strlcpy(msg, "email must look like name@example.com", msg_cap);
  return -3;
}

int id_user_create_named(const char* username, const char* password, const char* email,
                         const char* role, const char* name, char* id_out, size_t id_cap,
                         char* msg, size_t msg_cap) {
  if (!username || !*username || !password || !*password) {
    zeb_strlcpy(msg, "missing username or password", msg_cap);
    return -1;
  }
  zeb_strlcpy(msg, "", msg_cap);
  if (std::strlen(username) > kMaxUsername) {
    zeb_strlcpy(msg, "username too long (max 64)", msg_cap);
    return -3;
  }
  if (email && std::strlen(email) > kMaxEmail) {
    zeb_strlcpy(msg, "email too long (max 254)", msg_cap);
    return -3;
  }
  if (id_email_check(email, msg, msg_cap) != 0) return -3;
  if (name_check(name, msg, msg_cap) != 0) return -3;
  if (id_password_policy(username, password, msg, msg_cap) != 0) return -3;
  // The cheap answer before the costly hash; the check under the lock decides.
  if (id_user_find_by_username_ci(username, nullptr)) {
    zeb_strlcpy(msg, "user already exists", msg_cap);
    return -2;
  }
  char hash[256];
  if (id_hash_password(password, hash, sizeof hash) != 0) return -1;
  char id[256];
  if (zeb::random_id(zeb::kUserId, id, sizeof id) != 0) return -1;

  bool taken = false;
  // An existing store that cannot be read is never started afresh: its accounts
  // would vanish and the new user would own the provider.
  // The name in any case, the new id's place and the administrators: any user
  // found proves the store is not empty. Only when none is found does the whole
  // store decide whether this user is the first.
  zeb::Learning whole;
  zeb::StoreResult r = whole.run("user creation", [&](zeb::Learning& l) {
    zeb::Scope scope = l.scope([&] {
      zeb::Scope s;
      if (!l.known()) {
        s = users_where("username", username, true);
        with_admins(s.key("", id));
      }
      return s;
    });
    return zeb::store_update(kUsersStore, zeb::Missing::EmptyIfAbsent, scope,
                             l.each_run([&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
      // Another process may have created the name since the early check.
      taken = name_taken(root, username);
      if (taken) return zeb::Change::Discard;
      // A missing or empty store reaches here as an empty array: its first user owns
      // the provider whatever was asked for.
      bool first = yyjson_mut_arr_size(root) == 0;
      if (first && !l.holds("every user")) return zeb::Change::Discard;
      const char* stored_role = first ? "owner" : id_role_name(role);
      int64_t now = zeb_time_now();
      yyjson_mut_val* u = zeb::RecordBuilder(doc)
                              .str("id", id)
                              .str("username", username)
                              .str("email", zeb::or_empty(email))
                              .str("pass_hash", hash)
                              .str("role", stored_role)
                              .sint("created", now)
                              .sint("last_login", now)
                              .str_nonempty("name", name)
                              .done();
      return yyjson_mut_arr_append(root, u) ? zeb::Change::Save : zeb::Change::Discard;
    }));
  });
  if (r == zeb::StoreResult::Unchanged && taken) {
    zeb_strlcpy(msg, "user already exists", msg_cap);
    return -2;
  }
  if (r == zeb::StoreResult::ReadFailed) zeb_strlcpy(msg, kUsersUnreadable, msg_cap);
  if (r != zeb::StoreResult::Saved) return -1;
  if (id_out && id_cap) zeb_strlcpy(id_out, id, id_cap);
  return 0;
}

int id_user_create_role(const char* username, const char* password, const char* email,
                        const char* role, char* id_out, size_t id_cap, char* msg, size_t msg_cap) {
  return id_user_create_named(username, password, email, role, nullptr, id_out, id_cap, msg, msg_cap);
}

int id_user_update_profile(const char* user_id, const char* name, int email_verified, char* msg,
                           size_t msg_cap) {
  zeb_strlcpy(msg, "", msg_cap);
  if (!user_id || !*user_id) {
    zeb_strlcpy(msg, "missing user id", msg_cap);
    return -1;
  }
  if (name_check(name, msg, msg_cap) != 0) return -3;
  return change_user(user_id, msg, msg_cap, [&](yyjson_mut_doc* doc, yyjson_mut_val* u) {
    // A changed member goes to the end of the user; the others keep their places.
    auto put = [&](const char* key, yyjson_mut_val* v) {
      yyjson_mut_obj_remove_key(u, key);
      return v && yyjson_mut_obj_add_val(doc, u, key, v);
    };
    if (name && !*name) yyjson_mut_obj_remove_key(u, "name");
    else if (name && !put("name", yyjson_mut_strcpy(doc, name))) return zeb::Change::Discard;
    if (email_verified >= 0 && !put("email_verified", yyjson_mut_bool(doc, email_verified != 0)))
      return zeb::Change::Discard;
    return zeb::Change::Save;
  });
}

void id_user_claims_for_scope(const id_user* user, const char* scope, id_user_claims* out) {
  std::memset(out, 0, sizeof *out);
  out->email_verified = -1;
  if (!user) return;
  if (scope_grants(scope, "profile")) {
    zeb_strlcpy(out->preferred_username, user->username, sizeof out->preferred_username);
    zeb_strlcpy(out->name, user->name, sizeof out->name);
  }
  if (scope_grants(scope, "email") && user->email[0]) {
    zeb_strlcpy(out->email, user->email, sizeof out->email);
    out->email_verified = user->email_verified ? 1 : 0;
  }
}

int id_user_create_v(const char* username, const char* password, const char* email, char* id_out,
                     size_t id_cap, char* msg, size_t msg_cap) {
  return id_user_create_role(username, password, email, nullptr, id_out, id_cap, msg, msg_cap);
}

int id_user_create(const char* username, const char* password, const char* email, char* id_out,
                   size_t id_cap) {
  char msg[128];
  return id_user_create_role(username, password, email, nullptr, id_out, id_cap, msg, sizeof msg);
}

bool id_user_find_by_username(const char* username, id_user* out) {
  return find_user("username", username, false, out);
}

bool id_user_find_by_username_ci(const char* username, id_user* out) {
  return find_user("username", username, true, out);
}

bool id_user_find_by_id(const char* user_id, id_user* out) {
  return find_user("id", user_id, false, out);
}

bool id_user_is_admin_by_id(const char* user_id) {
  id_user u;
  return id_user_find_by_id(user_id, &u) && is_admin_role(u.role);
}

int id_user_admin_count(void) {
  zeb::Scope admins;
  zeb::DocPtr doc = zeb::store_read(kUsersFile, with_admins(admins));
  yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  int count = 0;
  size_t idx, max;
  yyjson_val* u;
  yyjson_arr_foreach(root, idx, max, u) {
    if (is_admin(u)) ++count;
  }
  return count;
}

bool id_user_is_last_admin(const char* user_id) {
  if (!user_id || !*user_id) return false;
  return id_user_is_admin_by_id(user_id) && id_user_admin_count() == 1;
}

int id_user_set_password(const char* user_id, const char* password, char* msg, size_t msg_cap) {
  zeb_strlcpy(msg, "", msg_cap);
  if (!user_id || !*user_id || !password || !*password) {
    zeb_strlcpy(msg, "missing user id or password", msg_cap);
    return -1;
  }
  id_user user;
  if (!id_user_find_by_id(user_id, &user)) {
    zeb_strlcpy(msg, "user not found", msg_cap);
    return -1;
  }
  if (id_password_policy(user.username, password, msg, msg_cap) != 0) return -3;
  char hash[256];
  if (id_hash_password(password, hash, sizeof hash) != 0) {
    zeb_strlcpy(msg, "failed to hash password", msg_cap);
    return -1;
  }
  return change_user(user_id, msg, msg_cap, [&](yyjson_mut_doc* doc, yyjson_mut_val* u) {
    yyjson_mut_obj_remove_key(u, "pass_hash");
    return yyjson_mut_obj_add_strcpy(doc, u, "pass_hash", hash) ? zeb::Change::Save
                                                                  : zeb::Change::Discard;
  });
}

char* id_user_list_json(void) {
  zeb::ReadState state;
  zeb::DocPtr doc = zeb::store_read(kUsersStore, &state);
  if (!zeb::read_usable_or_absent(state)) return nullptr;
  yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  zeb::MutDocPtr out(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val* list = out ? yyjson_mut_arr(out.get()) : nullptr;
  if (!list) return nullptr;
  yyjson_mut_doc_set_root(out.get(), list);
  size_t idx, max;
  yyjson_val* u;
  yyjson_arr_foreach(root, idx, max, u) {
    yyjson_mut_val* e = list_entry(out.get(), u);
    if (!e || !yyjson_mut_arr_append(list, e)) return nullptr;
  }
  return yyjson_mut_write(out.get(), 0, nullptr);
}

bool id_user_store_usable(void) {
  zeb::ReadState state;
  // Whether the store can be read is the store's, not a record's: a read naming
  // no user answers it (the files engine reads the whole file whatever it names).
  zeb::store_read(kUsersStore, zeb::Scope().key("", ""), &state);
  return zeb::read_usable_or_absent(state);
}

int id_user_delete(const char* user_id) { return delete_user(user_id, false); }

int id_user_delete_keep_admin(const char* user_id) { return delete_user(user_id, true); }

}  // extern "C"
