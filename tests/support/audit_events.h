// How many events called name the audit log holds (of its newest 2000).
#pragma once
#include <cstdlib>
#include <string>

#include "identity_common.h"

inline int audit_events(const std::string& name) {
  char* list = id_audit_list_json(2000);
  std::string all = list ? list : "";
  std::free(list);
  int n = 0;
  for (size_t at = 0; (at = all.find("\"event\":\"" + name + "\"", at)) != std::string::npos; ++at) ++n;
  return n;
}
