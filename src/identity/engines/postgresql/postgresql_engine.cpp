// The PostgreSQL engine: one row per record, one serializable transaction per
// operation. An operation's scope says which rows to load; they are put into a
// document of the store's usual shape, the operation's mutate runs on it as it
// would on the whole file, and what changed is written back row by row.
#include <libpq-fe.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto.h"
#include "pg_connection.h"
#include "platform.h"
#include "store_engine.h"

namespace zeb {
namespace {

// Above every row number: where the order of a document asks for numbers afresh.
constexpr int64_t kRenumber = INT64_MAX;

// A record as loaded: its row and its text, to tell what mutate changed.
struct Loaded {
  int64_t seq;
  std::string text;
};

// The rows an operation loaded, per collection: named records by name, unnamed
// ones by the value they were loaded into.
struct Snapshot {
  std::map<std::string, Loaded> named[kMaxCollections];
  std::unordered_map<const void*, Loaded> unnamed[kMaxCollections];
  std::map<std::string, std::string> meta;  // root members outside the collections
  bool any = false;                         // the store holds anything at all
};

bool has_meta(const StoreLayout& l) {
  return l.root_type == YYJSON_TYPE_OBJ && !layout_collection(l, "");
}

// lower() folds ASCII letters as the core does (and, in a UTF-8 database, others
// too: more records than asked for, which the operation sorts out).
std::string select_sql(const Collection& c, const Want& w) {
  std::string sql = "SELECT seq, key, doc FROM ";
  sql += c.table;
  if (std::strcmp(w.field, kByKey) == 0) {
    sql += " WHERE key = $1";
  } else if (std::strcmp(w.field, kAll) != 0) {
    sql += w.ignore_case ? std::string(" WHERE lower(") + w.field + ") = lower($1)"
                         : std::string(" WHERE ") + w.field + " = $1";
    if (w.skip_newest) return "SELECT * FROM (" + sql + " ORDER BY seq DESC OFFSET $2) newest ORDER BY seq";
  }
  return sql + " ORDER BY seq";
}

// Whether field may be asked of c: the key, every record, or one of its columns.
bool field_known(const Collection& c, const char* field) {
  if (std::strcmp(field, kAll) == 0 || std::strcmp(field, kByKey) == 0) return true;
  for (const char* col : c.columns)
    if (col && std::strcmp(col, field) == 0) return true;
  return false;
}

std::string value_text(yyjson_mut_val* v) {
  size_t len = 0;
  JsonText t(yyjson_mut_val_write(v, 0, &len), &std::free);
  return t ? std::string(t.get(), len) : std::string();
}

class PgEngine final : public StoreEngine {
 public:
  explicit PgEngine(const char* conninfo) : db_(conninfo) {}
  const char* name() const override { return "postgresql"; }

  StoreResult update(const StoreSpec& spec, Missing missing, const Scope& scope, const Mutate& mutate) override {
    const StoreLayout* layout = store_layout(spec.name);
    if (!layout) return fail(spec.name, "layout", "no such store", StoreResult::ReadFailed);
    for (int attempt = 0;; ++attempt) {
      Outcome o = update_once(*layout, missing, scope, mutate);
      if (!o.retry || !db_.backoff(spec.name, "update", attempt)) return o.result;
    }
  }

  // A pruning cycle is an update that only removes what prune chooses.
  StoreResult prune(const StoreSpec& spec, const Scope& scope, const Prune& prune) override {
    return update(spec, Missing::Fail, scope, [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
      DocPtr imm(yyjson_mut_doc_imut_copy(doc, nullptr));
      if (!imm) return Change::Discard;
      yyjson_val* iroot = yyjson_doc_get_root(imm.get());
      Drops drop;
      if (prune(iroot, &drop) == Change::Discard) return Change::Discard;
      remove_dropped(root, iroot, drop);
      return Change::Save;
    });
  }

  DocPtr read(const StoreSpec& spec, const Scope& scope, ReadState* state) override {
    if (state) *state = ReadState::Unread;
    const StoreLayout* layout = store_layout(spec.name);
    if (!layout) return nullptr;
    for (int attempt = 0;; ++attempt) {
      MutDocPtr doc;
      Snapshot snap;
      bool retry = false;
      if (db_.begin(layout->name, "read", &retry, layout->relaxed) && load(*layout, scope, &doc, &snap, &retry) &&
          finish(layout->name, "read", &retry)) {
        if (scope.whole() && !snap.any) {
          if (state) *state = ReadState::Absent;
          return nullptr;
        }
        if (state) *state = ReadState::Usable;
        return DocPtr(yyjson_mut_doc_imut_copy(doc.get(), nullptr));
      }
      db_.rollback();
      if (!retry || !db_.backoff(layout->name, "read", attempt)) return nullptr;
    }
  }

  int secret(const char* name, unsigned char out[32]) override {
    int found = secret_get(name, out);
    if (found == 0) found = make_secret(name, out);
    if (found == 1) return 0;
    zeb_wipe(out, 32);
    return -1;
  }

  int purge_lapsed(int64_t now, int removed[5]) override {
    static const char* const kDeletes[] = {
        "DELETE FROM sessions WHERE expires < $1",
        "DELETE FROM auth_codes WHERE expires < $1",
        "DELETE FROM refresh_tokens WHERE expires < $1",
        "DELETE FROM redeemed_codes WHERE expires < $1",
        // A rotated entry only serves to revoke the live tokens of its family; a
        // token without a family is a family of its own.
        ("DELETE FROM rotated_tokens r WHERE coalesce(r.family, '') = '' OR NOT EXISTS ("
         "SELECT 1 FROM refresh_tokens f WHERE f.family = r.family OR (f.family = '' AND f.key = r.family))"),
        // An entry without an expiry revokes for as long as it is listed.
        "DELETE FROM revoked_tokens WHERE expires <> 0 AND expires <= $1",
    };
    const std::string at = std::to_string(now);
    const char* params[] = {at.c_str()};
    for (int attempt = 0;; ++attempt) {
      bool retry = false;
      int counts[6] = {};
      bool ok = db_.begin("tokens.json", "purge", &retry);
      for (int i = 0; ok && i < 6; ++i) {
        PgResult r = db_.exec("tokens.json", "purge", kDeletes[i], i == 4 ? 0 : 1, params, &retry);
        ok = r.ok();
        if (ok) counts[i] = std::atoi(PQcmdTuples(r.get()));
      }
      if (ok && db_.commit("tokens.json", "purge", &retry)) {
        for (int i = 0; i < 5; ++i) removed[i] = counts[i];
        return 1;
      }
      db_.rollback();
      if (!retry || !db_.backoff("tokens.json", "purge", attempt)) return -1;
    }
  }

  int secret_get(const char* name, unsigned char out[32]) override {
    const char* params[] = {name};
    PgResult r = db_.exec_alone("secret", name, "SELECT encode(value, 'hex') FROM secrets WHERE name = $1", 1,
                                params);
    if (!r.ok()) return -1;
    if (PQntuples(r.get()) == 0) return 0;
    const char* hex = PQgetvalue(r.get(), 0, 0);
    if (std::strlen(hex) != 64 || zeb_hex_decode(hex, 64, out, 32) != 32) {
      id_log_line("store postgresql: secret %s: read failed: not 32 bytes", name);
      return -1;
    }
    return 1;
  }

  int secret_put(const char* name, const unsigned char in[32], bool replace) override {
    char hex[65];
    zeb_hex_encode(in, 32, hex, sizeof hex);
    const char* params[] = {name, hex};
    PgResult r = db_.exec_alone("secret", name,
                                replace ? "INSERT INTO secrets (name, value) VALUES ($1, decode($2, 'hex')) "
                                          "ON CONFLICT (name) DO UPDATE SET value = excluded.value"
                                        : "INSERT INTO secrets (name, value) VALUES ($1, decode($2, 'hex')) "
                                          "ON CONFLICT (name) DO NOTHING",
                                2, params);
    zeb_wipe(hex, sizeof hex);
    return r.ok() ? 0 : -1;
  }

 private:
  struct Outcome {
    StoreResult result;
    bool retry;
  };

  // Makes the named secret when there is none: the first of two processes to make
  // it wins, and both then read it. As secret_get.
  int make_secret(const char* name, unsigned char out[32]) {
    unsigned char fresh[32];
    if (zeb_random_bytes(fresh, sizeof fresh) != 0) {
      id_log_line("store postgresql: secret %s: random failed: the random source failed", name);
      return -1;
    }
    int rc = secret_put(name, fresh, false);
    zeb_wipe(fresh, sizeof fresh);
    return rc == 0 ? secret_get(name, out) : -1;
  }

  StoreResult fail(const char* store, const char* step, const char* why, StoreResult r) {
    id_log_line("store postgresql: %s: %s failed: %s", store, step, why);
    return r;
  }

  bool finish(const char* store, const char* step, bool* retry) { return db_.commit(store, step, retry); }

  // Loads the rows scope names into a fresh document of the store's shape.
  bool load(const StoreLayout& l, const Scope& scope, MutDocPtr* out, Snapshot* snap, bool* retry) {
    MutDocPtr doc(yyjson_mut_doc_new(nullptr));
    if (!doc) return db_.failed(l.name, "load", "out of memory");
    yyjson_mut_val* root = l.root_type == YYJSON_TYPE_ARR ? yyjson_mut_arr(doc.get()) : yyjson_mut_obj(doc.get());
    yyjson_mut_doc_set_root(doc.get(), root);
    if (has_meta(l)) {
      const char* params[] = {l.name};
      PgResult r = db_.exec(l.name, "load", "SELECT name, value FROM store_meta WHERE store = $1 ORDER BY seq", 1,
                            params, retry);
      if (!r.ok()) return false;
      for (int i = 0; i < PQntuples(r.get()); ++i) {
        const char* name = PQgetvalue(r.get(), i, 0);
        const char* text = PQgetvalue(r.get(), i, 1);
        DocPtr v(yyjson_read(text, std::strlen(text), 0));
        yyjson_mut_val* mv = v ? yyjson_val_mut_copy(doc.get(), yyjson_doc_get_root(v.get())) : nullptr;
        if (!mv || !json_obj_put(doc.get(), root, name, mv)) return db_.failed(l.name, "load", "unusable meta");
        snap->meta[name] = text;
        snap->any = true;
      }
    }
    yyjson_mut_val* containers[kMaxCollections] = {};
    for (int i = 0; i < l.ncollections; ++i) {
      const Collection& c = l.collections[i];
      if (!*c.member) {
        containers[i] = root;
        continue;
      }
      containers[i] = c.shape == Shape::Members ? yyjson_mut_obj(doc.get()) : yyjson_mut_arr(doc.get());
      if (!yyjson_mut_obj_add_val(doc.get(), root, c.member, containers[i]))
        return db_.failed(l.name, "load", "out of memory");
    }
    std::set<int64_t> seen[kMaxCollections];
    std::vector<Want> wants = scope.wants;
    if (scope.whole())
      for (int i = 0; i < l.ncollections; ++i) wants.push_back({l.collections[i].member, kAll, {}});
    for (const Want& w : wants) {
      const Collection* c = layout_collection(l, w.collection);
      if (!c || !field_known(*c, w.field)) return db_.failed(l.name, "load", "a scope names what the store lacks");
      const int ci = static_cast<int>(c - l.collections);
      std::string sql = select_sql(*c, w);
      const std::string skip = std::to_string(w.skip_newest);
      const char* params[] = {w.value.c_str(), skip.c_str()};
      const int nparams = std::strcmp(w.field, kAll) == 0 ? 0 : w.skip_newest ? 2 : 1;
      PgResult r = db_.exec(l.name, "load", sql.c_str(), nparams, params, retry);
      if (!r.ok()) return false;
      for (int row = 0; row < PQntuples(r.get()); ++row) {
        int64_t seq = std::strtoll(PQgetvalue(r.get(), row, 0), nullptr, 10);
        const char* key = PQgetvalue(r.get(), row, 1);
        const char* text = PQgetvalue(r.get(), row, 2);
        snap->any = true;
        if (!seen[ci].insert(seq).second) continue;  // named by two wants
        DocPtr v(yyjson_read(text, std::strlen(text), 0));
        yyjson_mut_val* mv = v ? yyjson_val_mut_copy(doc.get(), yyjson_doc_get_root(v.get())) : nullptr;
        if (!mv) return db_.failed(l.name, "load", "a record is not JSON");
        bool put = c->shape == Shape::Members ? json_obj_put(doc.get(), containers[ci], key, mv)
                                              : yyjson_mut_arr_append(containers[ci], mv);
        if (!put) return db_.failed(l.name, "load", "out of memory");
        if (c->shape == Shape::Members || c->key)
          snap->named[ci][key] = {seq, text};
        else
          snap->unnamed[ci][mv] = {seq, text};
      }
    }
    // Read whole, a store that holds nothing at all is the empty root that stands
    // for a missing file, and an empty lazy collection is left out, as a file
    // would have it until its first record.
    if (scope.whole() && root != containers[0]) {
      if (!snap->any) {
        yyjson_mut_obj_clear(root);
      } else {
        for (int i = 0; i < l.ncollections; ++i)
          if (l.collections[i].lazy && yyjson_mut_obj_size(containers[i]) + yyjson_mut_arr_size(containers[i]) == 0)
            yyjson_mut_obj_remove_key(root, l.collections[i].member);
      }
    }
    *out = std::move(doc);
    return true;
  }

  // The statements that make the rows match what mutate left in doc.
  bool store_back(const StoreLayout& l, yyjson_mut_val* root, Snapshot* snap, bool* retry) {
    std::vector<int64_t> gone[kMaxCollections];
    struct Row {
      int ci;
      int64_t seq;  // 0: a new row
      std::string key;
      yyjson_mut_val* rec;
      std::string text;
      bool renumber;  // an existing row that takes a new place at the end
    };
    std::vector<Row> rows;
    for (int ci = 0; ci < l.ncollections; ++ci) {
      const Collection& c = l.collections[ci];
      yyjson_mut_val* cont = *c.member ? json_member(root, c.member) : root;
      bool usable = c.shape == Shape::Members ? yyjson_mut_is_obj(cont) : yyjson_mut_is_arr(cont);
      // The rows keep the order of the document: a loaded record that now comes
      // after one made or moved later (removed and appended again, as a file
      // would have it) is numbered afresh, and so is every record after it.
      int64_t last = 0;
      auto place = [&](int64_t seq, const std::string& loaded, std::string text, std::string key,
                       yyjson_mut_val* rec) {
        if (seq > last && seq != kRenumber) {
          last = seq;
          if (loaded != text) rows.push_back({ci, seq, std::move(key), rec, std::move(text), false});
        } else {
          last = kRenumber;
          rows.push_back({ci, seq, std::move(key), rec, std::move(text), seq != 0});
        }
      };
      auto visit = [&](yyjson_mut_val* name, yyjson_mut_val* rec) -> bool {
        std::string text = value_text(rec);
        if (text.empty()) return db_.failed(l.name, "save", "out of memory");
        if (c.shape == Shape::Elements && !c.key) {
          auto it = snap->unnamed[ci].find(rec);
          if (it == snap->unnamed[ci].end()) {
            place(0, {}, std::move(text), {}, rec);
          } else {
            place(it->second.seq, it->second.text, std::move(text), {}, rec);
            snap->unnamed[ci].erase(it);
          }
          return true;
        }
        if (!yyjson_mut_is_str(name) || yyjson_mut_get_len(name) == 0)
          return db_.failed(l.name, "save", "a record without its name");
        std::string key(yyjson_mut_get_str(name), yyjson_mut_get_len(name));
        if (key.find('\0') != std::string::npos) return db_.failed(l.name, "save", "a record's name holds a NUL byte");
        auto it = snap->named[ci].find(key);
        if (it == snap->named[ci].end()) {
          place(0, {}, std::move(text), std::move(key), rec);
        } else {
          place(it->second.seq, it->second.text, std::move(text), std::move(key), rec);
          snap->named[ci].erase(it);
        }
        return true;
      };
      if (usable && c.shape == Shape::Members) {
        size_t idx, max;
        yyjson_mut_val *k, *v;
        yyjson_mut_obj_foreach(cont, idx, max, k, v) if (!visit(k, v)) return false;
      } else if (usable) {
        size_t idx, max;
        yyjson_mut_val* v;
        yyjson_mut_arr_foreach(cont, idx, max, v) if (!visit(c.key ? json_member(v, c.key) : nullptr, v)) return false;
      }
      for (const auto& [key, rec] : snap->named[ci]) gone[ci].push_back(rec.seq);
      for (const auto& [ptr, rec] : snap->unnamed[ci]) gone[ci].push_back(rec.seq);
    }
    for (int ci = 0; ci < l.ncollections; ++ci) {
      for (int64_t seq : gone[ci]) {
        std::string sql = std::string("DELETE FROM ") + l.collections[ci].table + " WHERE seq = $1";
        std::string s = std::to_string(seq);
        const char* params[] = {s.c_str()};
        if (!db_.exec(l.name, "save", sql.c_str(), 1, params, retry).ok()) return false;
      }
    }
    for (const Row& row : rows)
      if (!write_row(l, row.ci, row.seq, row.renumber, row.key, row.rec, row.text, retry)) return false;
    if (has_meta(l) && !store_meta(l, root, snap, retry)) return false;
    return true;
  }

  bool write_row(const StoreLayout& l, int ci, int64_t seq, bool renumber, const std::string& key, yyjson_mut_val* rec,
                 const std::string& text, bool* retry) {
    const Collection& c = l.collections[ci];
    std::string cols[2];
    std::string exp;
    std::vector<const char*> params;
    std::string seq_text = std::to_string(seq);
    for (int i = 0; i < 2; ++i) {
      if (!c.columns[i]) continue;
      yyjson_mut_val* v = json_member(rec, c.columns[i]);
      cols[i] = yyjson_mut_is_true(v) ? "true" : json_as_str(v);
    }
    if (c.expires) {
      yyjson_mut_val* e = json_member(rec, c.expires);
      if (yyjson_mut_is_int(e)) exp = std::to_string(yyjson_mut_get_sint(e));
    }
    std::string sql;
    std::string names = "key, doc, expires";
    std::string values = "$1, $2, $3";
    params = {key.empty() ? nullptr : key.c_str(), text.c_str(), exp.empty() ? nullptr : exp.c_str()};
    for (int i = 0; i < 2; ++i) {
      if (!c.columns[i]) continue;
      names += std::string(", ") + c.columns[i];
      params.push_back(cols[i].c_str());
      values += ", $" + std::to_string(params.size());
    }
    if (seq == 0) {
      sql = std::string("INSERT INTO ") + c.table + " (" + names + ") VALUES (" + values + ")";
    } else {
      params.push_back(seq_text.c_str());
      sql = std::string("UPDATE ") + c.table + " SET (" + names + ") = ROW(" + values + ")" +
            (renumber ? ", seq = nextval('record_seq')" : "") + " WHERE seq = $" + std::to_string(params.size());
    }
    return db_.exec(l.name, "save", sql.c_str(), static_cast<int>(params.size()), params.data(), retry).ok();
  }

  bool store_meta(const StoreLayout& l, yyjson_mut_val* root, Snapshot* snap, bool* retry) {
    size_t idx, max;
    yyjson_mut_val *k, *v;
    std::map<std::string, std::string> now;
    yyjson_mut_obj_foreach(root, idx, max, k, v) {
      const char* name = yyjson_mut_get_str(k);
      if (layout_collection(l, name) || now.count(name)) continue;
      now[name] = value_text(v);
    }
    for (const auto& [name, text] : snap->meta) {
      if (now.count(name)) continue;
      const char* params[] = {l.name, name.c_str()};
      if (!db_.exec(l.name, "save", "DELETE FROM store_meta WHERE store = $1 AND name = $2", 2, params, retry).ok())
        return false;
    }
    for (const auto& [name, text] : now) {
      auto it = snap->meta.find(name);
      if (it != snap->meta.end() && it->second == text) continue;
      const char* params[] = {l.name, name.c_str(), text.c_str()};
      if (!db_.exec(l.name, "save",
                    "INSERT INTO store_meta (store, name, value) VALUES ($1, $2, $3) "
                    "ON CONFLICT (store, name) DO UPDATE SET value = excluded.value",
                    3, params, retry)
               .ok())
        return false;
    }
    return true;
  }

  // A change of the whole store runs alone, as under the file lock: its mutate may
  // act outside the document (a key's first creation records its attempt first),
  // and two at once would only lose the race to each other. Taken before the
  // first read, so that the transaction's snapshot comes after the last such
  // change committed; readers are not held up.
  bool lock_whole(const StoreLayout& l, bool* retry) {
    std::string sql = "LOCK TABLE ";
    for (int i = 0; i < l.ncollections; ++i) sql += std::string(i ? ", " : "") + l.collections[i].table;
    sql += " IN SHARE ROW EXCLUSIVE MODE";
    return db_.exec(l.name, "lock", sql.c_str(), 0, nullptr, retry).ok();
  }

  Outcome update_once(const StoreLayout& l, Missing missing, const Scope& asked, const Mutate& mutate) {
    bool retry = false;
    // A run after one that lost a race starts from what the operation learned.
    Scope scope = asked.learning ? asked.rebuild() : asked;
    if (!db_.begin(l.name, "begin", &retry, l.relaxed)) return {StoreResult::LockFailed, retry};
    // A relaxed store's changes run one at a time too: each sees what the last
    // left, so that no two trim the same events (rows locked in different orders
    // would deadlock).
    if ((scope.whole() || l.relaxed) && !lock_whole(l, &retry)) {
      db_.rollback();
      return {StoreResult::LockFailed, retry};
    }
    MutDocPtr doc;
    Snapshot snap;
    for (int widened = 0;; ++widened) {
      doc.reset();
      snap = Snapshot();
      if (!load(l, scope, &doc, &snap, &retry)) {
        db_.rollback();
        return {StoreResult::ReadFailed, retry};
      }
      if (missing == Missing::Fail && scope.whole() && !snap.any) {
        db_.rollback();
        return {StoreResult::Missing, false};
      }
      if (mutate(doc.get(), yyjson_mut_doc_get_root(doc.get())) == Change::Save) break;
      // A run that learned what else it decides on loads those records too, in
      // the same transaction: its snapshot, and so what it learned, still holds.
      // A whole store is locked before its first read, so that one takes a pass
      // of its own.
      if (!scope.learning || widened + 1 >= Learning::kMaxPasses || !scope.learning->adopt() ||
          (scope = scope.rebuild()).whole()) {
        db_.rollback();
        return {StoreResult::Unchanged, false};
      }
    }
    if (!store_back(l, yyjson_mut_doc_get_root(doc.get()), &snap, &retry) || !finish(l.name, "commit", &retry)) {
      db_.rollback();
      return {StoreResult::SaveFailed, retry};
    }
    return {StoreResult::Saved, false};
  }

  // Removes from root (the mutable twin of iroot) the values drop names.
  static void remove_dropped(yyjson_mut_val* root, yyjson_val* iroot, const Drops& drop) {
    auto dropped = [&](yyjson_val* v) { return std::find(drop.begin(), drop.end(), v) != drop.end(); };
    // The mutable copy keeps the order of the parsed document: walk both in step.
    auto walk = [&](yyjson_mut_val* m, yyjson_val* i, auto& self, int depth) -> void {
      if (yyjson_mut_is_obj(m)) {
        yyjson_mut_obj_iter mit = yyjson_mut_obj_iter_with(m);
        yyjson_obj_iter iit = yyjson_obj_iter_with(i);
        while (yyjson_mut_val* mk = yyjson_mut_obj_iter_next(&mit)) {
          yyjson_val* ik = yyjson_obj_iter_next(&iit);
          yyjson_val* iv = yyjson_obj_iter_get_val(ik);
          if (dropped(iv)) {
            yyjson_mut_obj_iter_remove(&mit);
          } else if (depth == 0) {
            self(yyjson_mut_obj_iter_get_val(mk), iv, self, 1);
          }
        }
      } else if (yyjson_mut_is_arr(m)) {
        yyjson_mut_arr_iter mit = yyjson_mut_arr_iter_with(m);
        yyjson_arr_iter iit = yyjson_arr_iter_with(i);
        while (yyjson_mut_val* mv = yyjson_mut_arr_iter_next(&mit)) {
          yyjson_val* iv = yyjson_arr_iter_next(&iit);
          if (dropped(iv)) {
            yyjson_mut_arr_iter_remove(&mit);
          } else if (depth == 0) {
            self(mv, iv, self, 1);
          }
        }
      }
    };
    walk(root, iroot, walk, 0);
  }

  PgConnection db_;
};

}  // namespace

std::unique_ptr<StoreEngine> postgresql_engine(const char* conninfo) { return std::make_unique<PgEngine>(conninfo); }

}  // namespace zeb
