/*
 * Answers what a preset is asked about its event: a name, an HTML summary and the autofill rows of
 * its entry list. For the summary, car IDs are turned into display names, put in a map together
 * with the event's record, and rendered by a template compiled on first use. The event type is
 * registered during static initialisation, before a preset needs to look it up. The file also
 * holds the result codes of session types and the record definitions.
 */
#include "games/assettocorsaevo/data/event.h"

#include <fmt/format.h>

#include "games/assettocorsaevo/content/content.h"
#include "libs/views/record_object.h"
#include "libs/views/template.h"
#include "orvalo/preset_data.h"
#include "orvalo/server_status.h"
#include "orvalo/templates_funcs.h"
#include "games/assettocorsaevo/data/balance_of_performance.h"
#include "games/assettocorsaevo/data/registration.h"

namespace orvalo::assettocorsaevo::data {
namespace {

// Presets find the event's capabilities through its type.
const bool kRegistered = [] {
  // The lambda is there for its side effects: initialising the constant runs both registrations
  // once at start-up.
  RegisterPresetData<Event>();
  RegisterTrackNameReporter<Event>();
  return true;
}();

// The names after the dots must match the keys GetDescription puts in its map and the field names
// of the event's record, so a rename there needs one here too. Durations are stored in seconds and
// divided by 60, dropping the remainder: 90 seconds show as 1 minute. A race counted in laps is
// printed undivided.
constexpr std::string_view kDescription = R"(<div class="row event-description">
  <div class="col-12 col-md-6">
    <dl>
      <dt>Game Type</dt>
      <dd>{{ .GameType }}</dd>
      <dt>Track</dt>
      <dd>{{ .TrackName }}</dd>
      <dt>Cars</dt>
      <dd>
        <ul class="list-unstyled car-list">
          {{- range .CarNames }}
          <li>{{ . }}</li>
          {{- end }}
        </ul>
      </dd>
    </dl>
  </div>
  <div class="col-12 col-md-6">
    {{- $gc := .Race.EventConfig.GameConfig }}{{ $on := .Race.GridwardenData }}{{ $entries := .Race.EntryList }}
    <dl>
      <dt>Sessions</dt>
      <dd>
        <ol>
          {{- if $on.PracticeEnabled }}
          <li>Practice - {{ div $gc.PracticeDuration 60 }} minutes</li>
          {{- end }}
          {{- if $on.QualifyEnabled }}
          <li>Qualify - {{ div $gc.QualifyDuration 60 }} minutes</li>
          {{- end }}
          {{- if $on.WarmUpEnabled }}
          <li>Warmup - {{ div $gc.WarmupDuration 60 }} minutes</li>
          {{- end }}
          {{- if $on.RaceEnabled }}
          <li>Race - {{ if eq $gc.RaceDurationType "GameModeSelectionDuration_LAPS" }}{{ $gc.RaceDuration }} laps{{ else }}{{ div $gc.RaceDuration 60 }} minutes{{ end }}</li>
          {{- end }}
        </ol>
      </dd>
      <dt>Entry List</dt>
      <dd>
        {{- if $entries.Enabled }}
        Locked Entry List
        <ul class="list-unstyled">
          <li>{{ len $entries.Entrants }} entrants</li>
        </ul>
        {{- else }}
        Unlocked Entry List
        {{- if ne $entries.MaxPlayers 0 }}
        <ul class="list-unstyled">
          <li>Max Players: {{ $entries.MaxPlayers }}</li>
        </ul>
        {{- end }}
        {{- end }}
      </dd>
      <dt>Weather</dt>
      <dd>
        <ul class="list-unstyled">
          <li>{{ .WeatherType }}</li>
          <li>{{ .WeatherBehaviour }}</li>
        </ul>
      </dd>
    </dl>
  </div>
</div>
)";

// Template numbers can arrive signed, unsigned or as doubles. A double loses its fraction, and a
// value of another kind counts as 0, which div rejects when it is the divisor.
int64_t IntArg(const views::Value& v) {
  switch (v.kind()) {
    case views::Kind::kInt: return v.AsInt();
    case views::Kind::kUint: return static_cast<int64_t>(v.AsUint());
    case views::Kind::kDouble: return static_cast<int64_t>(v.AsDouble());
    default: return 0;
  }
}

// The description's template, compiled once; compiled sets run without locks.
const views::Set& DescriptionTemplate() {
  // The language runs this initialiser once even when several threads arrive together. The set is
  // never deleted, so the returned reference stays valid until the process ends.
  static const views::Set* set = [] {
    auto* s = new views::Set(views::Set::HTML());
    s->AddFunc("prettify", [](std::span<const views::Value> a) -> Expected<views::Value> {
      if (a.size() != 2 || !a[0].IsText()) return Unexpected(Error::New("prettify: wants a text and a flag"));
      return views::Value(PrettifyName(a[0].AsString(), a[1].Truth()));
    });
    s->AddFunc("yn", [](std::span<const views::Value> a) -> Expected<views::Value> {
      if (a.size() != 1) return Unexpected(Error::New("yn: wants one value"));
      return views::Value(a[0].Truth() ? "Yes" : "No");
    });
    // Integer division for the session lengths, such as 1200 / 60 = 20. The zero check comes first
    // because dividing by zero is undefined in C++; the caller gets an error instead.
    s->AddFunc("div", [](std::span<const views::Value> a) -> Expected<views::Value> {
      if (a.size() != 2) return Unexpected(Error::New("div: wants two numbers"));
      int64_t d = IntArg(a[1]);
      if (d == 0) return Unexpected(Error::New("div: division by zero"));
      return views::Value(IntArg(a[0]) / d);
    });
    // The template text is a constant, so a failure here is a programming mistake and throws. The
    // static then stays uninitialised, and the next call tries again.
    if (auto st = s->Parse("event-description", kDescription); !st) throw std::logic_error(st.error().Message());
    if (auto st = s->Compile(); !st) throw std::logic_error(st.error().Message());
    return s;
  }();
  return *set;
}

}  // namespace

// Copies only name, Steam ID and team; ballast, restrictor and the switches have no place in an
// autofill row.
std::vector<AutoFillEntrant> EntryList::AutoFillEntrants() const {
  std::vector<AutoFillEntrant> out;
  out.reserve(Entrants.size());
  for (const Entrant& e : Entrants) {
    AutoFillEntrant a;
    a.Name = e.Name;
    a.SteamID = e.SteamID;
    a.Team = e.Team;
    out.push_back(std::move(a));
  }
  return out;
}

std::string Event::TrackName() const { return EventConfig.Event.Name(); }

// Only practice and race weekend add a game type; another type leaves the bare track name. A
// looping race weekend ends in " - Race Weekend - Looping".
std::string Event::PresetName() const {
  std::string name = TrackName();
  if (EventConfig.GameType == config::kGameTypePractice) {
    name += " - Practice";
  } else if (EventConfig.GameType == config::kGameTypeRaceWeekend) {
    name += " - Race Weekend";
  }
  if (ServerConfig.Cycle) name += " - Looping";
  return name;
}

// Mentioning kRegistered counts as a use of the constant, which otherwise could draw an unused
// warning.
std::string Event::GetDescription(bool) const {
  (void)kRegistered;
  // One handle serves the whole loop, so the names come from the same car list.
  content::CarList cars = content::Cars();
  views::List car_names;
  for (const config::Car& c : ServerConfig.AllowedCarsListFull) {
    // A car the content list does not know is shown by its stored ID instead of being left out.
    auto found = content::GetCarByName(*cars, c.CarName);
    car_names.emplace_back(found ? found->DisplayName : c.CarName);
  }
  views::Map data;
  // The whole event goes in as a record, which is how the template reaches the game config, the
  // session switches and the entry list.
  data.emplace("Race", views::RecordValue(*this));
  data.emplace("TrackName", views::Value(TrackName()));
  data.emplace("CarNames", views::Value(std::move(car_names)));
  data.emplace("GameType", views::Value(EventConfig.GameType.Name()));
  data.emplace("WeatherType", views::Value(EventConfig.WeatherType.Name()));
  data.emplace("WeatherBehaviour", views::Value(EventConfig.WeatherBehaviour.Name()));
  std::string out;
  (void)DescriptionTemplate().ExecuteTo(out, "event-description", views::Value(std::move(data)));
  return out;
}

// AsResultsType compares with these exact spellings, so a text added here needs a case there as
// well, or it maps to -1.
const std::vector<std::string>& SessionTypeTraits::Values() {
  static const std::vector<std::string> v = {"Practice", "Qualify", "Race", "WarmUp"};
  return v;
}

// The codes are not positions in Values(): WarmUp is at index 3 there but gives 4, so one must not
// be derived from the other.
int AsResultsType(const SessionType& t) {
  if (t == "Practice") return 0;
  if (t == "Qualify") return 1;
  if (t == "Race") return 2;
  if (t == "WarmUp") return 4;
  return -1;
}

// The records declared with ORVALO_RECORD_EXTERN in the event's header get their definitions here,
// in a single source file; a new record there needs a line here.
ORVALO_RECORD_DEFINE(BalanceOfPerformancePreset);
ORVALO_RECORD_DEFINE(GridwardenEventConfigData);
ORVALO_RECORD_DEFINE(Entrant);
ORVALO_RECORD_DEFINE(EntryList);
ORVALO_RECORD_DEFINE(Event);
ORVALO_RECORD_DEFINE(ChampionshipRegistrationFormOptions);
ORVALO_RECORD_DEFINE(ChampionshipRegistrationForm);

}  // namespace orvalo::assettocorsaevo::data
