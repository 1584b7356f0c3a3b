// The server log: server.log in the data directory, one time-stamped line each.
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "identity_common.h"
#include "platform.h"
#include "store.h"
#include "zeb_cgi.h"

namespace zeb {

int id_log_line(const char* fmt, ...) {
  char msg[2048];
  va_list ap;
  va_start(ap, fmt);
  int len = std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (len >= static_cast<int>(sizeof msg)) msg[zeb_utf8_cut(msg, sizeof msg - 1)] = '\0';

  struct tm tm{};
  zeb_local_time(zeb_time_now(), &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  // Messages carry user-controlled text (names, addresses): a control byte must
  // never start a forged line of its own.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(msg); *p; ++p) {
    if (*p < 0x20 || *p == 0x7F) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02X", *p);
      line += esc;
    } else {
      line += static_cast<char>(*p);
    }
  }
  line += '\n';

  char path[1024];
  id_get_file_path("server.log", path, sizeof path);
  return zeb_file_append(path, line.data(), line.size());
}

}  // namespace zeb
