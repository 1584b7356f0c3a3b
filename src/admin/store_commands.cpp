// identity-admin store init | copy: the schema of a database store, and moving
// every store between the data directory and a database.
#include <string>

#include "admin.h"
#include "identity_common.h"
#include "store_engine.h"

namespace admin {

// Refuses when the configured store is empty or "files". Otherwise it checks the conninfo before
// making the schema and passes --grant as given, which is null when the option is absent. A reply
// means schema version 1.
Reply store_init(const Args& a) {
  id_config cfg;
  id_get_config(&cfg);
  if (!cfg.store[0] || std::string(cfg.store) == "files")
    return refused("the configured store is the files of the data directory: there is no schema to make");
  std::string error;
  if (zeb::postgresql_conninfo_check(cfg.store, &error) != 0 ||
      zeb::postgresql_store_init(cfg.store, a.get("grant"), &error) != 0)
    return refused("store init: " + error);
  return Json().str("engine", "postgresql").integer("schema_version", 1).reply();
}

Reply store_copy(const Args& a) {
  const char* to = a.get("to");
  const char* from = a.get("from");
  // Both sides are null, or both are set, exactly when neither or both options were given.
  if (!to == !from) return usage("give exactly one of --to CONNINFO and --from CONNINFO");
  const char* conninfo = to ? to : from;
  std::string error;
  if (zeb::postgresql_conninfo_check(conninfo, &error) != 0) return refused("store copy: " + error);
  std::unique_ptr<zeb::StoreEngine> db = zeb::postgresql_engine(conninfo);
  zeb::StoreEngine& files = zeb::files_engine();
  // With --to the files engine is the source and the database the destination; with --from the two
  // swap.
  if (zeb::store_copy(to ? files : *db, to ? *db : files, &error) != 0) return refused("store copy: " + error);
  return Json().str("copied", to ? "data directory to database" : "database to data directory").reply();
}

}  // namespace admin
