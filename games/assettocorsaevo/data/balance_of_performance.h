#pragma once
// A balance-of-performance preset: a named list of cars, each with the ballast
// and restrictor that the cars of an event using it take at the start.

#include <string>
#include <vector>

#include "games/assettocorsaevo/config/config.h"
#include "libs/record/record.h"

namespace orvalo::assettocorsaevo::data {

struct BalanceOfPerformancePreset {
  Uuid ID;  // also the file name
  Time Created;
  Time Updated;
  Time Deleted;  // soft deletion
  std::string Name;
  std::vector<config::Car> Cars;
};
ORVALO_RECORD_EXTERN(BalanceOfPerformancePreset, ORVALO_FIELD(ID), ORVALO_FIELD(Created), ORVALO_FIELD(Updated),
              ORVALO_FIELD(Deleted), ORVALO_FIELD(Name), ORVALO_FIELD(Cars));

inline BalanceOfPerformancePreset NewBalanceOfPerformancePreset() {
  BalanceOfPerformancePreset p;
  p.ID = Uuid::NewV4();
  return p;
}

}  // namespace orvalo::assettocorsaevo::data
