// What the championship page's buttons do: save the event form, start,
// restart and cancel events, import results, presets into events, re-order,
// duplicate and delete, and the three penalties. The work is the manager's.
#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "libs/cookiesession/cookiesession.h"
#include "orvalo/accounts.h"
#include "orvalo/formulate.h"
#include "orvalo/pages/pages.h"
#include "orvalo/permission_keys.h"
#include "pkg/championships/handler.h"
#include "pkg/formhelpers/formhelpers.h"
#include "pkg/logging/logging.h"

namespace orvalo::championships {

using views::Dict;
using views::Value;

namespace {

// A path ID as canonical UUID text; anything else names no record and stays
// out of every path.
std::string PathID(const httpd::Request& r, std::string_view name) {
  // The text is rebuilt from the parsed value, so the request's own spelling never goes further. A
  // failed parse gives an empty string, which the handlers pass on unchecked.
  auto id = Uuid::Parse(r.Param(std::string(name)));
  return id ? id->String() : std::string();
}

// A number typed into a form; what does not read as a finite number is 0.
double FormNumber(std::string_view text) {
  // strtod needs a terminated string, which a string_view does not promise, hence the copy.
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The whole text has to be consumed, so "5s" gives 0 and not 5, and so does "5 " with its
  // trailing blank. strtod also accepts "inf" and "nan", and turns "1e999" into infinity; the
  // finite check brings all three to 0. A minus sign is kept: "-3" stays -3.
  if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

// Escapes one key or value for a query string, byte by byte, so "a b&c" becomes "a+b%26c". The
// separators "&" and "=" are escaped too, so this must run on each part before joining, not on the
// joined query. The bytes are read as unsigned because isalnum is undefined for negative values
// and the hex form has to stay at two digits.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// An event may have no preset, so the pointer is checked and the event's ID stands in as the
// label.
std::string PresetName(const ChampionshipEvent& e) { return e.Preset ? e.Preset->Name : e.ID.String(); }

}  // namespace

// Rebuilds the referring address with the given event and session in its query. With event "E" and
// index "1", "/championship/x?b=2&a=1&event-id=old" becomes
// "/championship/x?a=1&b=2&event-id=E&session-index=1". Keys come out in sorted order because they
// pass through a map; the path stays as it was.
std::string TimePenaltyRedirect(std::string_view referer, std::string_view event_id, std::string_view session_index) {
  auto parsed = boost::urls::parse_uri_reference(referer);
  if (!parsed) return std::string(referer);
  boost::urls::url u(*parsed);
  std::map<std::string, std::vector<std::string>> query;
  // The keys and values arrive here decoded, which is why they are escaped again below. A repeated
  // key keeps its values in order. A bare "x" is stored with an empty value and comes out as "x=".
  for (auto p : u.params()) query[p.key].push_back(p.has_value ? std::string(p.value) : std::string());
  if (!event_id.empty()) {
    // Assigning replaces the old values where appending would leave two event IDs in the query. A
    // session index counts only along with an event ID; on its own it is ignored.
    query["event-id"] = {std::string(event_id)};
    if (!session_index.empty()) query["session-index"] = {std::string(session_index)};
  }
  std::string encoded;
  for (const auto& [k, values] : query) {
    // The "&" goes in front of every pair but the first.
    for (const auto& v : values) encoded += (encoded.empty() ? "" : "&") + QueryEscape(k) + "=" + QueryEscape(v);
  }
  u.set_encoded_query(encoded);
  // Setting an empty query still leaves a bare "?" at the end, so the query is removed altogether.
  if (encoded.empty()) u.remove_query();
  return std::string(u.buffer());
}

// Last step of the start and restart handlers. The log page is chosen only for an account that may
// view server logs; the others go to the home page and do not land on a page they cannot open. The
// request must already carry an account.
void ChampionshipHandler::RedirectAfterProcessStart(httpd::ResponseWriter& w, httpd::Request& r, int server_id) {
  if (AccountFromRequest(r)->HasPermission(PermissionServerLogsView)) {
    return pages::Redirect(w, fmt::format("/server/{}/logs", server_id));
  }
  pages::Redirect(w, "/");
}

void ChampionshipHandler::UpdateEvent(httpd::ResponseWriter& w, httpd::Request& r) {
  auto saved = deps_.manager->HandleChampionshipEventCreateOrEdit(r, w, PathID(r, "championshipID"),
                                                                  PathID(r, "eventID"));
  // A form that failed validation sends the user back to where it was filled in, with a flash
  // message. Other errors go through HandleError.
  if (!saved) {
    if (saved.error().Is(formulate::ErrFormFailedValidation)) {
      cookiesession::AddErrorFlash(w, r,
                                   "There were some errors in the Championship Event data you entered. Please "
                                   "correct the errors and try again.");
      return cookiesession::RedirectToReferer(w, r);
    }
    return HandleError(w, r, saved.error(), "edit championship event");
  }
  pages::RedirectWithFlash(w, r, "/championship/" + saved->first.ID.String(), "Successfully edited Championship Event!");
}

// Shared body of the normal and practice start routes. The practice flag goes to the manager and
// also picks the wording of the error and the flash. The flash is added before the redirect, as
// the redirect finishes the response.
void ChampionshipHandler::Start(httpd::ResponseWriter& w, httpd::Request& r, bool practice) {
  const int server_id = ServerIDFromURLParam(r);
  Status st =
      deps_.manager->StartEvent(r.ctx, server_id, PathID(r, "championshipID"), PathID(r, "eventID"), practice);
  if (!st) return HandleError(w, r, st.error(), practice ? "start championship practice" : "start championship event");
  cookiesession::AddFlash(w, r, practice ? "Practice Event started successfully!" : "Successfully started Championship Event!");
  RedirectAfterProcessStart(w, r, server_id);
}

void ChampionshipHandler::StartEvent(httpd::ResponseWriter& w, httpd::Request& r) { Start(w, r, false); }
void ChampionshipHandler::StartPracticeEvent(httpd::ResponseWriter& w, httpd::Request& r) { Start(w, r, true); }

// Follows the same steps as Start, but through a manager call of its own that takes no practice
// flag.
void ChampionshipHandler::StartInverseGridEvent(httpd::ResponseWriter& w, httpd::Request& r) {
  const int server_id = ServerIDFromURLParam(r);
  Status st = deps_.manager->StartInverseGridEvent(r.ctx, server_id, PathID(r, "championshipID"), PathID(r, "eventID"));
  if (!st) return HandleError(w, r, st.error(), "start inverse grid championship event");
  cookiesession::AddFlash(w, r, "Successfully started inverse grid Championship Event!");
  RedirectAfterProcessStart(w, r, server_id);
}

// The server is not read from the URL here: the manager reports which one it used, and that ID
// decides the log page. It is used only once the status has been checked.
void ChampionshipHandler::RestartEvent(httpd::ResponseWriter& w, httpd::Request& r) {
  auto [server_id, st] = deps_.manager->RestartEvent(r.ctx, PathID(r, "championshipID"), PathID(r, "eventID"));
  if (!st) return HandleError(w, r, st.error(), "restart championship event");
  cookiesession::AddFlash(w, r, "Successfully restarted Championship Event!");
  RedirectAfterProcessStart(w, r, server_id);
}

void ChampionshipHandler::CancelEvent(httpd::ResponseWriter& w, httpd::Request& r) {
  auto cancelled = deps_.manager->CancelEvent(r.ctx, PathID(r, "championshipID"), PathID(r, "eventID"));
  if (!cancelled) return HandleError(w, r, cancelled.error(), "cancel championship event");
  cookiesession::AddFlash(w, r, "Successfully cancelled Championship Event!");
  cookiesession::RedirectToReferer(w, r);
}

void ChampionshipHandler::DeleteEvent(httpd::ResponseWriter& w, httpd::Request& r) {
  Status st = deps_.manager->DeleteChampionshipEventByID(r.ctx, PathID(r, "championshipID"), PathID(r, "eventID"));
  if (!st) return HandleError(w, r, st.error(), "delete championship id");
  cookiesession::AddFlash(w, r, "Successfully deleted Championship Event");
  cookiesession::RedirectToReferer(w, r);
}

void ChampionshipHandler::DeleteLeaderboard(httpd::ResponseWriter& w, httpd::Request& r) {
  Status st = deps_.manager->DeleteChampionshipLeaderboardByID(r.ctx, PathID(r, "championshipID"),
                                                              PathID(r, "leaderboardID"));
  if (!st) return HandleError(w, r, st.error(), "delete championship leaderboard by id");
  cookiesession::AddFlash(w, r, "Successfully deleted Championship Leaderboard");
  cookiesession::RedirectToReferer(w, r);
}

// Leads to the page of the copy, using the copy's new ID, and not back to the original.
void ChampionshipHandler::Duplicate(httpd::ResponseWriter& w, httpd::Request& r) {
  auto copy = deps_.manager->DuplicateChampionshipByID(r.ctx, PathID(r, "championshipID"));
  if (!copy) return HandleError(w, r, copy.error(), "Could not duplicate championship");
  pages::RedirectWithFlash(w, r, "/championship/" + copy->ID.String(), "Championship successfully duplicated!");
}

// Goes to the list of championships and not to the referer, since the referring page may be that
// of the championship just deleted.
void ChampionshipHandler::DeleteChampionship(httpd::ResponseWriter& w, httpd::Request& r) {
  Status st = deps_.manager->DeleteChampionshipByID(r.ctx, PathID(r, "championshipID"));
  if (!st) return HandleError(w, r, st.error(), "delete championship");
  pages::RedirectWithFlash(w, r, "/championships", "Championship deleted successfully");
}

// Any method but POST shows the page for choosing a results file per session; POST reads the
// choices and has the manager import them. Both halves build their field names from the same
// session keys, so a change to the name format has to be made in both.
void ChampionshipHandler::ImportResults(httpd::ResponseWriter& w, httpd::Request& r) {
  auto loaded = deps_.manager->LoadChampionshipAndEvent(PathID(r, "championshipID"), PathID(r, "eventID"));
  if (!loaded) return HandleError(w, r, loaded.error(), "find championship and event");
  Championship& c = loaded->first;
  // The event is looked up again inside the championship so that e refers to the entry c itself
  // holds. The import receives both, and they have to be parts of one object.
  auto in_c = c.FindEventByID(loaded->second.ID.String());
  if (!in_c) return HandleError(w, r, in_c.error(), "find championship and event");
  ChampionshipEvent& e = **in_c;
  std::vector<SessionTypeWithIndex> keys;
  // The index goes with the type because an event can hold several sessions of one type.
  for (const ChampionshipSession& s : Items(e.Sessions)) keys.push_back({s.Type, s.Index});

  if (r.method != "POST") {
    auto available = deps_.manager->GetAvailableResultsForEvent(r.ctx, e);
    if (!available) return HandleError(w, r, available.error(), "could not list available results for import");
    std::map<int, std::string> servers;
    if (deps_.fleet) {
      // Without a fleet this map stays empty, so no server passes the check below and the page
      // offers no files.
      for (const auto& [id, s] : deps_.fleet->GetServerStatus()) servers[id] = s.ServerName;
    }
    views::List sessions;
    for (const SessionTypeWithIndex& k : keys) {
      const bool inverse = k.SessionType == results::SessionType::kInverseGridRace;
      views::List groups;
      for (const auto& [server_id, files] : *available) {
        auto name = servers.find(server_id);
        if (name == servers.end()) continue;  // a deleted server's results are not offered
        views::List options;
        for (const results::File& f : files) {
          // A session is offered files of its own type. An inverse grid race also accepts plain
          // race files, but a plain race is not offered inverse grid files.
          if (f.Type != k.SessionType && !(inverse && f.Type == results::SessionType::kRace)) continue;
          std::string track = deps_.content_namer ? deps_.content_namer->TrackName(f.TrackID, f.TrackLayoutID) : f.TrackID;
          // The value joins file key and server ID with a comma, as in "KEY,2" for server 2. The
          // POST half splits it at that comma.
          options.push_back(Dict({{"Value", Value(fmt::format("{},{}", f.URLKey(), server_id))},
                                  {"Text", Value(fmt::format("{} at {} {}", results::Name(f.Type), track, f.FormattedDate()))}}));
        }
        // The group is added even when no file matched, so a known server can appear with an empty
        // list.
        groups.push_back(Dict({{"Name", Value(name->second)}, {"Options", Value(std::move(options))}}));
      }
      // A session whose type has the number 3 and whose index is 0 gets the field "Session[3-0]".
      sessions.push_back(Dict({{"Field", Value(fmt::format("Session[{}-{}]", static_cast<int>(k.SessionType), k.Index))},
                               {"Label", Value(std::string(results::Name(k.SessionType)))},
                               {"Groups", Value(std::move(groups))}}));
    }
    BaseTemplateVars vars;
    vars.Set("Championship", Dict({{"ID", Value(c.ID.String())}, {"Name", Value(c.Name)}}))
        .Set("Event", Dict({{"ID", Value(e.ID.String())}, {"Name", Value(PresetName(e))}}))
        .Set("SessionTypes", Value(std::move(sessions)));
    return deps_.base->MustLoadTemplate(w, r, "championships/import-results.html", &vars);
  }

  const formulate::FormValues form = pages::PostedForm(r);
  ResultsImport chosen;
  bool any = false;
  for (const SessionTypeWithIndex& k : keys) {
    const std::string value = pages::FormValue(form, fmt::format("Session[{}-{}]", static_cast<int>(k.SessionType), k.Index));
    ResultsImportData data;
    const auto comma = value.find(',');
    // Exactly one comma marks a choice. An empty value has none and "a,b,2" has two, so both count
    // as nothing selected.
    if (comma != std::string::npos && value.find(',', comma + 1) == std::string::npos) {
      // The date is worked out from the file key. One key that cannot be read ends the whole
      // request before the manager is asked to import anything.
      auto date = results::GetDateSessionTypeFromResultID(value.substr(0, comma));
      if (!date) return HandleError(w, r, date.error(), "parse results date from ID");
      data.Date = date->date;
      data.ServerID = static_cast<int>(formhelpers::FormValueAsInt(value.substr(comma + 1)));
      any = true;
    }
    // Sessions without a choice are entered too, with default data, so the manager gets an entry
    // for every session key of the event.
    chosen[k] = data;
  }
  // Stops here when no session had a choice, as the map alone would not show it: it is filled
  // either way.
  if (!any) {
    pages::RedirectWithError(w, r, r.headers.Get("Referer").empty() ? "/" : r.headers.Get("Referer"),
                             fmt::format("No results were selected to import to event: {}", PresetName(e)));
    return;
  }
  // Only the value 1 switches either option on.
  const bool rebuild = formhelpers::FormValueAsInt(pages::FormValue(form, "RebuildEventTeams")) == 1;
  const bool keep = formhelpers::FormValueAsInt(pages::FormValue(form, "KeepClassData")) == 1;
  if (Status st = deps_.manager->ImportResultsToEvent(r.ctx, c, e, chosen, rebuild, keep); !st) {
    return HandleError(w, r, st.error(), "import results to event");
  }
  pages::RedirectWithFlash(w, r, "/championship/" + c.ID.String(),
                           fmt::format("Successfully imported results to event: {}", PresetName(e)));
}

// Any method but POST lists the presets by group. POST builds a new event from the chosen preset,
// adds it to the championship and saves.
void ChampionshipHandler::ImportEvent(httpd::ResponseWriter& w, httpd::Request& r) {
  auto c = FindChampionship(r);
  if (!c) return HandleError(w, r, c.error(), "find championship");
  const std::string to = "/championship/" + c->ID.String();
  if (r.method != "POST") {
    auto listed = deps_.manager->ListPresetsForEventImport();
    if (!listed) return HandleError(w, r, listed.error(), "Could not list presets for Championship event import");
    views::List groups;
    for (const auto& [group, presets] : *listed) {
      views::List options;
      for (const Preset& p : presets) options.push_back(Dict({{"ID", Value(p.ID.String())}, {"Name", Value(p.Name)}}));
      groups.push_back(Dict({{"Name", Value(group)}, {"Presets", Value(std::move(options))}}));
    }
    BaseTemplateVars vars;
    vars.Set("Championship", Dict({{"ID", Value(c->ID.String())}, {"Name", Value(c->Name)}}))
        .Set("Presets", Value(std::move(groups)));
    return deps_.base->MustLoadTemplate(w, r, "championships/import-event.html", &vars);
  }
  const std::string id = pages::FormValue(pages::PostedForm(r), "Preset");
  auto parsed = Uuid::Parse(id);
  if (parsed && c->FindEventByID(parsed->String())) {
    return pages::RedirectWithError(w, r, to, "That Preset is already linked to an event in this Championship!");
  }
  auto chosen = deps_.manager_store->FindPresetByID(parsed ? parsed->String() : std::string());
  if (!chosen) return HandleError(w, r, chosen.error(), "find preset");
  // Only the name and the data come from the chosen preset; the other fields stay as NewPreset
  // sets them, apart from the championship's ID and name, which tie the new preset to this
  // championship.
  Preset p = NewPreset(chosen->Name);
  p.Data = chosen->Data;
  p.ChampionshipID = c->ID;
  p.ChampionshipName = c->Name;
  auto event = NewChampionshipEvent(std::move(p));
  if (!event) return HandleError(w, r, event.error(), "save championship");
  c->AddEvent(std::move(*event));
  // This is the only write, so a failure in an earlier step leaves the stored championship as it
  // was.
  if (Status st = deps_.store->UpsertChampionship(r.ctx, *c); !st) return HandleError(w, r, st.error(), "save championship");
  pages::Redirect(w, to);
}

// Expects a JSON array of event IDs in their new order, such as ["id1","id2"], and answers with a
// plain 200 instead of a redirect.
void ChampionshipHandler::ReorderEvents(httpd::ResponseWriter& w, httpd::Request& r) {
  std::vector<std::string> order;
  try {
    auto j = nlohmann::json::parse(r.body);
    // Iterating a JSON object yields its values, so without this check {"a":"id1"} would pass as a
    // list. Throwing a JSON error sends it to the same catch as malformed text and as an element
    // that is not a string.
    if (!j.is_array()) throw nlohmann::json::type_error::create(302, "not a list", nullptr);
    for (const auto& v : j) order.push_back(v.get<std::string>());
  } catch (const nlohmann::json::exception& e) {
    return HandleError(w, r, Error::New(e.what()), "Could not decode reorder request");
  }
  if (Status st = deps_.manager->ReorderChampionshipEvents(r.ctx, PathID(r, "championshipID"), order); !st) {
    return HandleError(w, r, st.error(), "Could not reorder championship events");
  }
  w.WriteHeader(200);
}

// A penalty on the championship as a whole: the event ID and the reason go to the manager as empty
// strings. Success and failure both end in a flash and a return to the referring page.
void ChampionshipHandler::ApplyPenalty(httpd::ResponseWriter& w, httpd::Request& r) {
  const formulate::FormValues form = pages::PostedForm(r);
  Status st = deps_.manager->ApplyPenalty(r.ctx, PathID(r, "championshipID"), "",
                                          pages::FormValue(form, "PenaltyTarget"), "", pages::FormValue(form, "action"),
                                          FormNumber(pages::FormValue(form, "PointsPenalty")));
  if (!st) {
    pages::ErrorFlash(w, r, st.error(), "Could not modify championship penalty", "Couldn't modify championship penalty");
  } else {
    cookiesession::AddFlash(w, r, "Championship penalty successfully modified");
  }
  cookiesession::RedirectToReferer(w, r);
}

// Uses the same manager call as the championship penalty, but fills in the event ID and the
// reason.
void ChampionshipHandler::ApplyEventPenalty(httpd::ResponseWriter& w, httpd::Request& r) {
  const formulate::FormValues form = pages::PostedForm(r);
  Status st = deps_.manager->ApplyPenalty(r.ctx, PathID(r, "championshipID"), PathID(r, "eventID"),
                                          pages::FormValue(form, "PenaltyTarget"), pages::FormValue(form, "PenaltyReason"),
                                          pages::FormValue(form, "action"),
                                          FormNumber(pages::FormValue(form, "PointsPenalty")));
  if (!st) {
    pages::ErrorFlash(w, r, st.error(), "Could not modify event penalty", "Couldn't modify event penalty");
  } else {
    cookiesession::AddFlash(w, r, "Event penalty successfully modified");
  }
  cookiesession::RedirectToReferer(w, r);
}

// The session is named by type and index and the driver by ID, all from the path; the form
// supplies only the action and the time.
void ChampionshipHandler::ApplyTimePenalty(httpd::ResponseWriter& w, httpd::Request& r) {
  const formulate::FormValues form = pages::PostedForm(r);
  const auto type = static_cast<results::SessionType>(formhelpers::FormValueAsInt(r.Param("sessionType")));
  const auto index = static_cast<int>(formhelpers::FormValueAsInt(r.Param("sessionIndex")));
  // An empty or unreadable penalty is 0 seconds, which disqualifies, as the page says.
  Status st = deps_.manager->ApplyTimePenalty(r.ctx, PathID(r, "championshipID"), PathID(r, "eventID"),
                                              PathID(r, "driverUUID"), pages::FormValue(form, "action"), type, index,
                                              FormNumber(pages::FormValue(form, "TimePenalty")));
  if (!st) {
    pages::ErrorFlash(w, r, st.error(), "Could not modify championship event time penalty",
                      "Couldn't modify championship event time penalty");
  } else {
    cookiesession::AddFlash(w, r, "Championship event time penalty successfully modified");
  }
  // The event and session in this request's query are written over those in the referring address,
  // so the page returned to gets the current ones.
  pages::Redirect(w, TimePenaltyRedirect(r.headers.Get("Referer"), pages::QueryValue(r, "event-id"),
                                         pages::QueryValue(r, "session-index")));
}

}  // namespace orvalo::championships
