// Calendar time of the local time zone, for trace time stamps.
#pragma once

namespace platform {

struct LocalTime {
  unsigned year, month, day, hour, minute, second, millisecond;
};

LocalTime LocalTimeNow();

}  // namespace platform
