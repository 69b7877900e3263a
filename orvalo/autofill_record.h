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
ORVALO_RECORD_EXTERN(
    AutoFillEntrant, ORVALO_FIELD(ID).Tag(R"(show:"-")"), ORVALO_FIELD(Created).Tag(R"(show:"-")"),
    ORVALO_FIELD(Updated).Tag(R"(show:"-")"), ORVALO_FIELD(Name),
    ORVALO_FIELD(SteamID).Tag(
        R"(required:"true" pattern:"^[0-9]{17}$" title:"Steam ID should be a number that is 17 digits long" help:"Steam ID should be a number that is 17 digits long.")"),
    ORVALO_FIELD(Team),
    ORVALO_FIELD(IsVIP).Tag(
        R"(name:"VIP" help:"If enabled, this AutoFill Entrant will be shown at the top of the AutoFill Entrant list.")"));

inline AutoFillEntrant NewAutoFillEntrant() {
  AutoFillEntrant e;
  e.ID = Uuid::NewV4();
  return e;
}

}  // namespace orvalo
