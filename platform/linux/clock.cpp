// Linux: local calendar time with milliseconds.
#include "platform/clock.h"

#include <ctime>

namespace platform {

LocalTime LocalTimeNow() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm fields {};
  ::localtime_r(&now.tv_sec, &fields);
  // tm counts years from 1900 and months from 0, so fields of 126 and 6 give 2026 and 7. The
  // nanoseconds are cut, not rounded: 999999999 gives 999, never 1000.
  return LocalTime{static_cast<unsigned>(fields.tm_year + 1900), static_cast<unsigned>(fields.tm_mon + 1),
                   static_cast<unsigned>(fields.tm_mday),        static_cast<unsigned>(fields.tm_hour),
                   static_cast<unsigned>(fields.tm_min),         static_cast<unsigned>(fields.tm_sec),
                   static_cast<unsigned>(now.tv_nsec / 1000000)};
}

}  // namespace platform
