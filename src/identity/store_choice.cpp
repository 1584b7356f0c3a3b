// The engine the configuration names.
#include <cstring>
#include <memory>
#include <string>

#include "identity_common.h"
#include "store_engine.h"

namespace zeb {

StoreEngine& store_engine() {
  // A process serves one configuration; tests and the admin tool change it between
  // operations, so the database engine is made again when its setting changes.
  static std::string chosen;
  static std::unique_ptr<StoreEngine> engine;
  id_config cfg;
  id_get_config(&cfg);
  if (!cfg.store[0] || std::strcmp(cfg.store, "files") == 0) return files_engine();
  if (!engine || chosen != cfg.store) {
    engine = postgresql_engine(cfg.store);
    chosen = cfg.store;
  }
  return *engine;
}

}  // namespace zeb
