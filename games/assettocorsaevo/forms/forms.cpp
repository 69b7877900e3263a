/*
 * Fills the option lists of the selects from the content lists, moves their values to and from
 * JSON, takes posted values out of a form and sums up a quick race as HTML. Options for tracks and
 * layouts are linked through data attributes: a layout carries the value of the track option it
 * belongs to, so both must come from TrackValue. The text selects share one pair of JSON helpers,
 * while the car list has its own. The session tabs hand building and decoding on to the elems
 * helpers.
 */
#include "games/assettocorsaevo/forms/forms.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "libs/core/html.h"
#include "libs/record/json.h"
#include "orvalo/preset_data.h"
#include "games/assettocorsaevo/forms/server_config_form.h"

namespace orvalo::assettocorsaevo::forms {
namespace {

// A quick preset asks its payload for its description through its type.
const bool kRegistered = [] {
  // Runs during static initialization; the bool exists just to carry that call.
  RegisterPresetData<QuickOptions>();
  return true;
}();

Status WriteText(const std::string& v, record::JsonWriter& w) {
  w.String(v);
  return Ok();
}

Status ReadText(std::string& v, const record::Json& j) {
  // Null is refused here too, unlike in the car list below, which reads null as empty.
  if (!j.is_string()) return Unexpected(record::ErrDecode.Wrap("a select wants a string"));
  v = j.get<std::string>();
  return Ok();
}

formulate::Option WithAttrs(formulate::Option o, std::vector<std::pair<std::string, std::string>> attrs) {
  // The list is taken by value, so its keys and texts can be moved into the option.
  for (auto& [k, v] : attrs) o.Attr.push_back({"", std::move(k), std::move(v)});
  return o;
}

}  // namespace

Status OrvaloToJson(const TrackSelect& v, record::JsonWriter& w) { return WriteText(v, w); }
Status OrvaloFromJson(TrackSelect& v, const record::Json& j) { return ReadText(v, j); }
Status OrvaloToJson(const LayoutSelect& v, record::JsonWriter& w) { return WriteText(v, w); }
Status OrvaloFromJson(LayoutSelect& v, const record::Json& j) { return ReadText(v, j); }
Status OrvaloToJson(const SingleCarSelect& v, record::JsonWriter& w) { return WriteText(v, w); }
Status OrvaloFromJson(SingleCarSelect& v, const record::Json& j) { return ReadText(v, j); }

Status OrvaloToJson(const MultiCarSelect& v, record::JsonWriter& w) {
  w.BeginArray();
  // Writes the ids in the chosen order; an empty selection becomes an empty array, not null.
  for (const std::string& id : v) w.String(id);
  w.EndArray();
  return Ok();
}

Status OrvaloFromJson(MultiCarSelect& v, const record::Json& j) {
  // Cleared first, so null gives an empty list. If a later element is not a string, the ids read
  // before it stay in v alongside the error.
  v.clear();
  if (j.is_null()) return Ok();
  if (!j.is_array()) return Unexpected(record::ErrDecode.Wrap("a car list wants an array"));
  for (const auto& e : j) {
    if (!e.is_string()) return Unexpected(record::ErrDecode.Wrap("a car id wants a string"));
    v.push_back(e.get<std::string>());
  }
  return Ok();
}

std::string TrackValue(std::string_view track, std::string_view game_type) {
  // The doubled braces are fmt's escape for literal ones; the two single pairs take the arguments.
  return fmt::format(R"({{"track":"{}","game_type":"{}"}})", track, game_type);
}

std::vector<formulate::Option> TrackSelect::SelectOptions() const {
  (void)kRegistered;
  std::vector<formulate::Option> out;
  for (const char* game_type : {config::kGameTypeRaceWeekend, config::kGameTypePractice}) {
    auto list = content::TracksFor(game_type);
    // A list that can't be had is skipped, so the other game type's tracks are still offered.
    if (!list) continue;
    // A new set for each game type: a track in both lists gets two options, whose values differ in
    // game_type.
    std::set<std::string> seen;
    for (const content::Track& t : **list) {
      // The list has an entry per layout, so a track's name can repeat; the first one makes the
      // option.
      if (!seen.insert(t.Track).second) continue;
      out.push_back(WithAttrs(formulate::Option::Of(TrackValue(t.Track, game_type), t.Track),
                              {{"data-game-type", game_type}}));
    }
  }
  return out;
}

std::vector<formulate::Option> LayoutSelect::SelectOptions() const {
  std::vector<formulate::Option> out;
  for (const char* game_type : {config::kGameTypeRaceWeekend, config::kGameTypePractice}) {
    auto list = content::TracksFor(game_type);
    if (!list) continue;
    for (const content::Track& t : **list) {
      // No deduplication here, since each entry is a layout of its own. data-track repeats the
      // value of the matching TrackSelect option, which ties the two selects together.
      out.push_back(WithAttrs(formulate::Option::Of(content::TrackKey(t, game_type), t.LayoutName()),
                              {{"data-game-type", game_type},
                               {"data-track", TrackValue(t.Track, game_type)},
                               {"data-max-pit-slots", std::to_string(t.MaxPitSlot)}}));
    }
  }
  return out;
}

std::vector<formulate::Option> MultiCarSelect::SelectOptions() const {
  std::vector<formulate::Option> out;
  for (const content::Car& c : *content::Cars()) {
    // Fixed notation with eight decimals, so 512.3 is written as 512.30000000.
    out.push_back(WithAttrs(formulate::Option::Of(c.Name, c.DisplayName),
                            {{"data-performance-indicator", fmt::format("{:.8f}", c.PerformanceIndicator)}}));
  }
  return out;
}

Expected<bool> MultiCarSelect::DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                               const std::vector<std::string>& values) {
  // Copied before the erase below, so it holds even if values refers into the form. An empty list
  // of values clears the selection.
  static_cast<std::vector<std::string>&>(*this) = values;
  form.erase(std::string(key));
  return true;
}

std::vector<formulate::Option> SingleCarSelect::SelectOptions() const {
  std::vector<formulate::Option> out{formulate::Option::Of(std::string(), "No Car")};
  for (const content::Car& c : *content::Cars()) out.push_back(formulate::Option::Of(c.Name, c.DisplayName));
  return out;
}

std::vector<formulate::Option> BalanceOfPerformancePresetSelect::SelectOptions() const {
  // Presets is ordered by ID, so the pairs are turned round and sorted again by name. The
  // comparison is bytewise, putting capitals before small letters, and presets of equal name come
  // in no fixed order.
  std::vector<std::pair<std::string, std::string>> by_name;  // name, ID
  for (const auto& [id, name] : Presets) by_name.emplace_back(name, id);
  std::sort(by_name.begin(), by_name.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<formulate::Option> out;
  formulate::Option none = formulate::Option::Of(std::string(), "None");
  // An ID that is neither empty nor in Presets leaves no option checked.
  none.Checked = SelectedID.empty();
  out.push_back(std::move(none));
  for (auto& [name, id] : by_name) {
    formulate::Option o = formulate::Option::Of(id, name);
    o.Checked = id == SelectedID;
    out.push_back(std::move(o));
  }
  return out;
}

Expected<bool> BalanceOfPerformancePresetSelect::DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                                                 const std::vector<std::string>&) {
  // A missing key counts as no preset and resets SelectedID, where EnumSelect would keep its
  // value.
  SelectedID = formulate::ConsumeFirst(form, key).value_or("");
  Presets.clear();
  return true;
}

elems::DualRangeInput PerformanceRange(const std::vector<content::Car>& cars) {
  elems::DualRangeInput r;
  r.Step = 0.1;
  // With no cars, minmax_element would return end iterators that must not be dereferenced, so only
  // the step is set.
  if (cars.empty()) return r;
  auto [lo, hi] = std::minmax_element(cars.begin(), cars.end(), [](const content::Car& a, const content::Car& b) {
    return a.PerformanceIndicator < b.PerformanceIndicator;
  });
  // Rounds outwards so that the extreme cars stay inside: indicators from 3.27 to 7.81 give the
  // range 3 to 8. The upper end is never below zero, so a largest value of -2.5 gives 0.
  r.MinRange = std::floor(lo->PerformanceIndicator);
  r.MaxRange = std::max(0.0, std::ceil(hi->PerformanceIndicator));
  r.MinSelectedValue = r.MinRange;
  r.MaxSelectedValue = r.MaxRange;
  return r;
}

Status SessionsTab::BuildFormElement(std::string_view, formulate::Node* parent, const formulate::StructField&,
                                     formulate::Decorator& decorator) {
  return elems::BuildTabFormElement(parent, decorator, Tabs());
}

Expected<bool> SessionsTab::DecodeFormValue(formulate::FormValues& form, std::string_view, const std::vector<std::string>&) {
  // Tabs points at this object's own members, so the values are written straight into them.
  ORVALO_TRY(elems::DecodeTabFormValues(form, Tabs()));
  return true;
}

// The layout's selection key names both track and layout; plain names (the
// defaults') are shown as they are.
std::string QuickOptions::GetDescription(bool) const {
  // Parsing with exceptions off turns malformed text into a discarded value, which is not an
  // object. Plain names therefore end up as nullopt, as do missing keys and values that are not
  // strings.
  auto field = [](const std::string& json, const char* key) -> std::optional<std::string> {
    record::Json j = record::Json::parse(json, nullptr, false);
    if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
    return std::nullopt;
  };
  // The layout's key wins, then the track's own JSON, then the raw text. With Layout
  // {"track":"A","layout":"B"} the result is A and B, whatever Track holds.
  std::string track = field(Layout, "track").value_or(field(Track, "track").value_or(Track));
  std::string layout = field(Layout, "layout").value_or(Layout);
  std::string race = RaceDuration.IsLaps ? fmt::format("{} laps", RaceDuration.Length)
                                         : fmt::format("{} minutes", RaceDuration.Length);
  // The text is HTML, so the two names are escaped; the rest are numbers and fixed words.
  return fmt::format("Track: {}<br>\nLayout: {}<br>\nQualifying: {} minutes<br>\nRace: {}<br>\n", HTMLEscape(track),
                     HTMLEscape(layout), QualifyDuration, race);
}

// One definition for each ORVALO_RECORD_EXTERN in the header; a new record type needs both.
ORVALO_RECORD_DEFINE(BalanceOfPerformancePresetSelect);
ORVALO_RECORD_DEFINE(PracticeSession);
ORVALO_RECORD_DEFINE(QualifySession);
ORVALO_RECORD_DEFINE(WarmUpSession);
ORVALO_RECORD_DEFINE(RaceSession);
ORVALO_RECORD_DEFINE(SessionsTab);
ORVALO_RECORD_DEFINE(Entrant);
ORVALO_RECORD_DEFINE(EntryList);
ORVALO_RECORD_DEFINE(TrackSection);
ORVALO_RECORD_DEFINE(CarsSection);
ORVALO_RECORD_DEFINE(SessionsSection);
ORVALO_RECORD_DEFINE(ConditionsSection);
ORVALO_RECORD_DEFINE(ServerOptionsSection);
ORVALO_RECORD_DEFINE(RaceForm);
ORVALO_RECORD_DEFINE(QuickOptions);
ORVALO_RECORD_DEFINE(BlockListSteamID);
ORVALO_RECORD_DEFINE(ServerDetailsSection);
ORVALO_RECORD_DEFINE(NetworkSettingsSection);
ORVALO_RECORD_DEFINE(BlocklistSection);
ORVALO_RECORD_DEFINE(ServerConfigForm);

}  // namespace orvalo::assettocorsaevo::forms
