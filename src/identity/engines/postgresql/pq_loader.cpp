// libpq, opened the first time the database engine (or anything else) needs it,
// so that a program on the files never pays for loading it and the twenty-odd
// libraries it brings.
//
// Each libpq function this system calls is defined here under its own name and
// signature (the compiler holds them to libpq-fe.h) as a trampoline to the function
// of the opened library. They are hidden: libpq's calls of its own functions must
// never land on them. Until libpq is loaded, or when it cannot be, each answers as
// libpq itself does for a null connection or result, the only kind there can be then.
#include <dlfcn.h>
#include <libpq-fe.h>

#include <string>

#include "pg_connection.h"

namespace zeb {
namespace {

char kNoText[] = "";
char kNotLoaded[] = "libpq is not loaded";

// return type, name, parameters, arguments, the answer while libpq is not loaded
#define ZEB_PQ_FUNCTIONS(X)                                                                            \
  X(void, PQclear, (PGresult * res), (res), (void)0)                                                   \
  X(char*, PQcmdTuples, (PGresult * res), (res), kNoText)                                              \
  X(PGconn*, PQconnectdb, (const char* conninfo), (conninfo), nullptr)                                 \
  X(PGconn*, PQconnectdbParams, (const char* const* keywords, const char* const* values, int expand), \
    (keywords, values, expand), nullptr)                                                               \
  X(void, PQconninfoFree, (PQconninfoOption * options), (options), (void)0)                            \
  X(PQconninfoOption*, PQconninfoParse, (const char* conninfo, char** errmsg), (conninfo, errmsg),     \
    nullptr)                                                                                           \
  X(char*, PQerrorMessage, (const PGconn* conn), (conn), kNotLoaded)                                   \
  X(char*, PQescapeIdentifier, (PGconn * conn, const char* str, size_t len), (conn, str, len), nullptr) \
  X(PGresult*, PQexec, (PGconn * conn, const char* query), (conn, query), nullptr)                     \
  X(PGresult*, PQexecParams,                                                                           \
    (PGconn * conn, const char* command, int nParams, const Oid* paramTypes,                           \
     const char* const* paramValues, const int* paramLengths, const int* paramFormats, int resultFormat), \
    (conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats, resultFormat), nullptr) \
  X(void, PQfinish, (PGconn * conn), (conn), (void)0)                                                  \
  X(void, PQfreemem, (void* ptr), (ptr), (void)0)                                                      \
  X(char*, PQgetvalue, (const PGresult* res, int row, int column), (res, row, column), nullptr)        \
  X(int, PQntuples, (const PGresult* res), (res), 0)                                                   \
  X(char*, PQresultErrorField, (const PGresult* res, int code), (res, code), nullptr)                  \
  X(char*, PQresultErrorMessage, (const PGresult* res), (res), kNoText)                                \
  X(ExecStatusType, PQresultStatus, (const PGresult* res), (res), PGRES_FATAL_ERROR)                   \
  X(PQnoticeProcessor, PQsetNoticeProcessor, (PGconn * conn, PQnoticeProcessor proc, void* arg),      \
    (conn, proc, arg), nullptr)                                                                        \
  X(int, PQsocket, (const PGconn* conn), (conn), -1)                                                   \
  X(ConnStatusType, PQstatus, (const PGconn* conn), (conn), CONNECTION_BAD)                            \
  X(PGTransactionStatusType, PQtransactionStatus, (const PGconn* conn), (conn), PQTRANS_UNKNOWN)

struct Libpq {
  bool loaded = false;
  std::string why;  // why not
#define ZEB_PQ_POINTER(ret, name, params, args, fallback) decltype(&::name) name = nullptr;
  ZEB_PQ_FUNCTIONS(ZEB_PQ_POINTER)
#undef ZEB_PQ_POINTER
};

Libpq open_libpq() {
  Libpq pq;
  void* lib = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  const char* error = lib ? nullptr : dlerror();
#define ZEB_PQ_RESOLVE(ret, name, params, args, fallback)                                \
  if (!error && !(pq.name = reinterpret_cast<decltype(pq.name)>(dlsym(lib, #name)))) { \
    const char* e = dlerror();                                                         \
    error = e ? e : #name " is missing";                                               \
  }
  ZEB_PQ_FUNCTIONS(ZEB_PQ_RESOLVE)
#undef ZEB_PQ_RESOLVE
  if (!error) {
    pq.loaded = true;
    return pq;
  }
  Libpq none;
  none.why = std::string("cannot load libpq: ") + error;
  if (lib) dlclose(lib);
  return none;
}

// Opened once per process, at the first call.
const Libpq& libpq() {
  static const Libpq pq = open_libpq();
  return pq;
}

}  // namespace

bool pq_load(std::string* why) {
  const Libpq& pq = libpq();
  if (!pq.loaded && why) *why = pq.why;
  return pq.loaded;
}

// C functions declared in a namespace are the global ones of libpq-fe.h.
#define ZEB_PQ_TRAMPOLINE(ret, name, params, args, fallback) \
  extern "C" [[gnu::visibility("hidden")]] ret name params { \
    const Libpq& pq = libpq();                               \
    return pq.loaded ? pq.name args : fallback;              \
  }
ZEB_PQ_FUNCTIONS(ZEB_PQ_TRAMPOLINE)
#undef ZEB_PQ_TRAMPOLINE

}  // namespace zeb
