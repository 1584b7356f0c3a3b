// The PostgreSQL engine: one row per record, one transaction per operation.
#include <libpq-fe.h>

#include "store_engine.h"

namespace zeb {

std::unique_ptr<StoreEngine> postgresql_engine(const char*) { return nullptr; }

}  // namespace zeb
