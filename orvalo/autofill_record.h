#pragma once
// A remembered entrant that fills entry lists.

#include <string>

#include "libs/record/record.h"

namespace orvalo {

struct AutoFillEntrant {
  Uuid ID;  // nil means new
  Time Created;
  Time Updated;
  std::string Name;
  std::string SteamID;
  std::string Team;
  bool IsVIP = false;
  // The game of this build keeps no entrant data of its own.
};
ORVALO_RECORD(AutoFillEntrant, ORVALO_FIELD(ID).Tag(R"(show:"-")"), ORVALO_FIELD(Created).Tag(R"(show:"-")"),
              ORVALO_FIELD(Updated).Tag(R"(show:"-")"), ORVALO_FIELD(Name), ORVALO_FIELD(SteamID),
              ORVALO_FIELD(Team), ORVALO_FIELD(IsVIP));

inline AutoFillEntrant NewAutoFillEntrant() {
  AutoFillEntrant e;
  e.ID = Uuid::NewV4();
  return e;
}

}  // namespace orvalo
