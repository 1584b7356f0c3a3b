// Moving every store and secret from one engine to another.
#include <cstring>
#include <string>
#include <vector>

#include "crypto.h"
#include "identity_common.h"
#include "platform.h"
#include "store_engine.h"

namespace zeb {

// Works in three passes: it refuses a destination that holds any store or secret, then copies each
// store the source has, then each secret; a failure in either copying pass goes through undo.
int store_copy(StoreEngine& from, StoreEngine& to, std::string* error) {
  size_t n = 0;
  const StoreLayout* layouts = store_layouts(&n);
  for (size_t i = 0; i < n; ++i) {
    StoreSpec spec{layouts[i].name, kStoreRetries, layouts[i].root_type};
    ReadState state = ReadState::Unusable;
    // state starts as Unusable, and anything but Absent refuses the copy, so a destination that
    // cannot be read counts the same as one that holds data.
    to.read(spec, Scope{}, &state);
    if (state != ReadState::Absent) {
      *error = std::string("the destination is not empty (or cannot be read): ") + spec.name;
      return -1;
    }
  }
  for (const char* name : kSecretNames) {
    unsigned char key[32];
    // secret_get gives 1 for a secret that exists and -1 when it cannot be read, and either
    // refuses the copy; the key itself is not used, so it is wiped at once.
    int found = to.secret_get(name, key);
    zeb_wipe(key, sizeof key);
    if (found != 0) {
      *error = std::string("the destination is not empty (or cannot be read): ") + name;
      return -1;
    }
  }
  // A copy that fails part of the way empties what it wrote, so that it can simply
  // be run again.
  std::vector<StoreSpec> written;
  // Only the stores listed in written are undone, in the order they were written; secrets are
  // never removed again, and each step that fails adds to why rather than stopping.
  auto undo = [&](std::string why) {
    for (const StoreSpec& spec : written) {
      // An empty file is a store, where an empty database holds none.
      if (&to == &files_engine()) {
        char path[1024];
        id_get_file_path(spec.name, path, sizeof path);
        if (zeb_file_remove(path) != 0) why += "; and " + std::string(spec.name) + " could not be removed again";
        continue;
      }
      // Missing::Fail keeps undo from making a store that is not there, and a Missing result is
      // not counted as a failure; the root is replaced by an empty array or object of the same
      // type.
      StoreResult r = to.update(spec, Missing::Fail, Scope{}, [](yyjson_mut_doc* mdoc, yyjson_mut_val* root) {
        yyjson_mut_val* empty = yyjson_mut_is_arr(root) ? yyjson_mut_arr(mdoc) : yyjson_mut_obj(mdoc);
        if (!empty) return Change::Discard;
        yyjson_mut_doc_set_root(mdoc, empty);
        return Change::Save;
      });
      if (!store_ok(r) && r != StoreResult::Missing) why += "; and " + std::string(spec.name) + " could not be emptied again";
    }
    *error = why;
    return -1;
  };
  for (size_t i = 0; i < n; ++i) {
    StoreSpec spec{layouts[i].name, kStoreRetries, layouts[i].root_type};
    ReadState state = ReadState::Unusable;
    DocPtr doc = from.read(spec, Scope{}, &state);
    // A store the source lacks is neither written nor listed for undo.
    if (state == ReadState::Absent) continue;
    if (state != ReadState::Usable) return undo(std::string("cannot read ") + spec.name + " (see server.log)");
    // The destination's empty document takes the source's root whole.
    StoreResult r = to.update(spec, Missing::Empty, Scope{}, [&](yyjson_mut_doc* mdoc, yyjson_mut_val*) {
      // The source root is copied deeply into mdoc, so the saved document does not depend on doc.
      yyjson_mut_val* root = yyjson_val_mut_copy(mdoc, yyjson_doc_get_root(doc.get()));
      if (!root) return Change::Discard;
      yyjson_mut_doc_set_root(mdoc, root);
      return Change::Save;
    });
    // The spec is recorded before r is checked, so a store whose write failed part of the way is
    // emptied too.
    written.push_back(spec);
    if (r != StoreResult::Saved) return undo(std::string("cannot write ") + spec.name + " (see server.log)");
  }
  for (const char* name : kSecretNames) {
    unsigned char key[32];
    int found = from.secret_get(name, key);
    // found 1 stores the key with replace true, found 0 passes rc 0 and skips the secret, and
    // found -1 passes on -1; the message then says "cannot read" only for found -1, and "cannot
    // write" when secret_put failed.
    int rc = found == 1 ? to.secret_put(name, key, true) : found;
    zeb_wipe(key, sizeof key);
    if (rc != 0) return undo(std::string(found < 0 ? "cannot read " : "cannot write ") + name + " (see server.log)");
  }
  return 0;
}

}  // namespace zeb
