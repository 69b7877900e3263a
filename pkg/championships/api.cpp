// The JSON API: the championship list and a championship's standings.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "libs/record/json.h"
#include "orvalo/accounts.h"
#include "orvalo/manager_options_record.h"
#include "orvalo/pages/pages.h"
#include "pkg/apiutil/apiutil.h"
#include "pkg/championships/handler.h"
#include "pkg/championships/permission_keys.h"
#include "pkg/championships/standings.h"

namespace orvalo::championships {

namespace {

// {class: [standing, ...]}, classes in name order.
template <typename Standings>
Status WriteByClass(record::JsonWriter& out, const Standings& by_class) {
  // Serves both kinds of standings, as it needs only a map from class to a list of records. A
  // standing that fails to encode ends the function with the object still open, so the writer's
  // text is unusable after an error.
  out.BeginObject();
  for (const auto& [cls, standings] : by_class) {
    out.Key(cls);
    out.BeginArray();
    for (const auto& s : standings) ORVALO_TRY(out.Value(record::Ref::Of(s)));
    out.EndArray();
  }
  out.EndObject();
  return Ok();
}

// Writes the standings straight to compact text instead of building a document first; StandingsAPI
// then passes it to JSONEncodeCompact for the layout. A section without classes still appears, as
// an empty object.
Expected<std::string> StandingsJSON(const ClassStandings& drivers, const ClassTeamStandings& teams) {
  record::JsonWriter out;
  out.BeginObject();
  out.Key("DriverStandings");
  ORVALO_TRY(WriteByClass(out, drivers));
  out.Key("TeamStandings");
  ORVALO_TRY(WriteByClass(out, teams));
  out.EndObject();
  return out.Take();
}

}  // namespace

// Has to run before the body is written, since headers go out ahead of it.
void ChampionshipHandler::AllowOrigin(httpd::ResponseWriter& w) const {
  // Without the options the answer goes on without the header.
  auto opts = deps_.manager_store->LoadManagerOptions();
  if (!opts) return;
  const std::string& origin = opts->APIAccessControlAllowOrigin;
  // The text "null" counts as unset. Sent as a header it would match the opaque origins that
  // browsers announce as null.
  if (!origin.empty() && origin != "null") w.Header().Set("Access-Control-Allow-Origin", origin);
}

void ChampionshipHandler::ChampionshipListAPI(httpd::ResponseWriter& w, httpd::Request& r) {
  auto listed = deps_.store->ListChampionships();
  if (!listed) return HandleError(w, r, listed.error(), "list championships");
  nlohmann::ordered_json entries;  // null while there is none
  for (const Championship& c : *listed) {
    // Whatever the account may see: the list is for other sites.
    if (c.Inactive) continue;
    const std::string id = c.ID.String();
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    if (!c.Name.empty()) entry["name"] = c.Name;
    entry["id"] = id;
    entry["progress"] = c.Progress();
    entry["championship_standings_json_url"] = fmt::format("/api/championship/{}/standings.json", id);
    entry["championship_page_url"] = fmt::format("/championship/{}", id);
    // The first push_back turns the null value into an array. If no championship is active it
    // stays null, and the answer holds null instead of an empty list.
    entries.push_back(std::move(entry));
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["championships"] = std::move(entries);
  AllowOrigin(w);
  apiutil::JSONEncode(w, doc);
}

// Lookup, deletion and permission are settled before the leaderboards are loaded, so a refused
// request does not cause that work.
void ChampionshipHandler::StandingsAPI(httpd::ResponseWriter& w, httpd::Request& r) {
  auto c = FindChampionship(r);
  if (!c) return HandleError(w, r, c.error(), "find championship");
  // A deleted record is loaded without its presets: as good as missing.
  if (c->IsDeleted()) return HandleError(w, r, ErrChampionshipNotFound, "find championship");
  if (c->Inactive && !AccountFromRequest(r)->HasPermission(PermissionChampionshipViewInactive)) {
    return pages::Forbidden(w, r);
  }
  // Only failure is read from the result. The loaded leaderboards reach the standings through the
  // championship itself, so this must stay ahead of AllLeaderboards.
  if (auto rounds = LoadAndEnhanceLeaderboards(r.ctx, *c); !rounds) {
    return HandleError(w, r, rounds.error(), "Load and enhance Championship leaderboards");
  }
  const EventList events = AllEvents(*c);
  const ClassStandings drivers = DriverStandings(*c, events, AllLeaderboards(*c), true);
  // Team standings are worked out from the driver standings, which fixes the order of these two
  // steps. The text is complete before anything is written to the client, so an encoding failure
  // can still be answered as an error.
  auto text = StandingsJSON(drivers, TeamStandings(*c, events, drivers, true));
  if (!text) return HandleError(w, r, text.error(), "encode championship standings");
  AllowOrigin(w);
  apiutil::JSONEncodeCompact(w, *text);
}

}  // namespace orvalo::championships
