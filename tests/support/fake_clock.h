// A clock for the platform seam that stands still until the test moves it.
#pragma once
#include <cstdint>

#include "platform.h"

// While a FakeClock exists, g_platform.time is FakeClock::now; the destructor puts
// back the entry it replaced. The seam holds a plain function, so the time is one
// for the whole process: one FakeClock at a time.
class FakeClock {
 public:
  explicit FakeClock(int64_t start) : replaced_(g_platform.time) {
    set(start);
    g_platform.time = now;
  }
  ~FakeClock() { g_platform.time = replaced_; }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // The time it tells, as the seam's entry.
  static int64_t now() { return time_; }
  static void set(int64_t t) { time_ = t; }
  static void advance(int64_t seconds) { time_ += seconds; }

 private:
  static inline int64_t time_ = 0;
  int64_t (*replaced_)(void);
};
