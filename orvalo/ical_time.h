#pragma once
// Times handed to libical as wall-clock fields of a zone: libical's own zone
// data is not used for the arithmetic, so our zone rules decide the instants.

#include <libical/ical.h>

#include "libs/core/time.h"

namespace orvalo {

// The wall-clock time of t in zone, floating (no zone of libical's own), whole seconds.
inline icaltimetype ICalWallClock(const Time& t, const Location& zone) {
  Time::Civil c = t.Truncate(Duration::Seconds(1)).In(zone).Fields();
  icaltimetype out = icaltime_null_time();
  out.year = c.year;
  out.month = c.month;
  out.day = c.day;
  out.hour = c.hour;
  out.minute = c.minute;
  out.second = c.second;
  out.is_date = 0;
  return out;
}

}  // namespace orvalo
