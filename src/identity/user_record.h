// Private to the identity core: one user's record in users.json, for the concerns
// that keep members of their own inside it (the second factor).
#pragma once
#include <functional>

#include "store.h"

namespace zeb {

// Changes the user user_id in one locked users.json update: change edits the
// user's object and says whether to save; it is not called when there is no such
// user (*found false, may be null). The result is the update's.
StoreResult user_update(const char* user_id, bool* found,
                        const std::function<Change(yyjson_mut_doc*, yyjson_mut_val*)>& change);

// Reads the user user_id without a lock: the document holding it (the user's object
// through *user, null when there is no such user), or null when the store is absent
// or unusable. *state (may be null) tells which.
DocPtr user_read(const char* user_id, yyjson_val** user, ReadState* state);

}  // namespace zeb
