// Moving every store and secret from one engine to another.
#include <cstring>
#include <string>

#include "crypto.h"
#include "store_engine.h"

namespace zeb {

int store_copy(StoreEngine& from, StoreEngine& to, std::string* error) {
  size_t n = 0;
  const StoreLayout* layouts = store_layouts(&n);
  for (size_t i = 0; i < n; ++i) {
    StoreSpec spec{layouts[i].name, kStoreRetries, layouts[i].root_type};
    ReadState state = ReadState::Unusable;
    to.read(spec, Scope{}, &state);
    if (state != ReadState::Absent) {
      *error = std::string("the destination is not empty (or cannot be read): ") + spec.name;
      return -1;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    StoreSpec spec{layouts[i].name, kStoreRetries, layouts[i].root_type};
    ReadState state = ReadState::Unusable;
    DocPtr doc = from.read(spec, Scope{}, &state);
    if (state == ReadState::Absent) continue;
    if (state != ReadState::Usable) {
      *error = std::string("cannot read ") + spec.name + " (see server.log)";
      return -1;
    }
    // The destination's empty document takes the source's root whole.
    StoreResult r = to.update(spec, Missing::Empty, Scope{}, [&](yyjson_mut_doc* mdoc, yyjson_mut_val*) {
      yyjson_mut_val* root = yyjson_val_mut_copy(mdoc, yyjson_doc_get_root(doc.get()));
      if (!root) return Change::Discard;
      yyjson_mut_doc_set_root(mdoc, root);
      return Change::Save;
    });
    if (r != StoreResult::Saved) {
      *error = std::string("cannot write ") + spec.name + " (see server.log)";
      return -1;
    }
  }
  for (const char* name : kSecretNames) {
    unsigned char key[32];
    int found = from.secret_get(name, key);
    int rc = found == 1 ? to.secret_put(name, key, true) : found;
    zeb_wipe(key, sizeof key);
    if (rc != 0) {
      *error = std::string(found < 0 ? "cannot read " : "cannot write ") + name + " (see server.log)";
      return -1;
    }
  }
  return 0;
}

}  // namespace zeb
