/*
 * Declares the form types for events and quick races, from single selects up to whole forms,
 * together with the records that name their fields and tags. Selects wrap the value they choose,
 * so a form can be filled and read like plain data, while SelectOptions supplies the choices when
 * it is shown. Types with a DecodeFormValue take their own posted values out of the form. RaceForm
 * groups its fields into sections, whereas QuickOptions holds a flat, smaller set and reuses the
 * same selects and tag texts. Field names, tags and CSS classes are part of the form's contract
 * with the page, so renaming one affects more than this code.
 */
#pragma once
// The game's event forms: the race form an event is edited in, the quick-race
// form (also the payload of a quick preset until it starts), the entry-list
// section and the select elements they are made of. The event turns itself into
// a race form and back in data; this package knows only the content lists.

#include <map>
#include <string>
#include <vector>

#include "games/assettocorsaevo/config/config.h"
#include "games/assettocorsaevo/content/content.h"
#include "libs/formulate/encoder.h"
#include "libs/views/repeatable/repeatable.h"
#include "orvalo/config_record.h"
#include "orvalo/game.h"
#include "pkg/formhelpers/elems/elems.h"
#include "pkg/formhelpers/formhelpers.h"

namespace orvalo::assettocorsaevo::forms {

namespace elems = formhelpers::elems;

// A select of one text enumeration: its known values in order, labelled with
// their display names. Decoding takes the first posted value as it came; the
// "option" validator refuses one that is none of the options.
template <typename E>
struct EnumSelect : E, formulate::Select, formulate::CustomDecoder {
  // Naming kRegistered in the constructors makes the compiler instantiate that static member; a
  // template's static member that nothing uses would never be initialized, and the type would not
  // be registered.
  EnumSelect() { (void)kRegistered; }
  // Implicit on purpose of use: a config value can be assigned straight to a form field.
  EnumSelect(E e) : E(std::move(e)) { (void)kRegistered; }
  EnumSelect(const char* s) : E(s) { (void)kRegistered; }
  // A reference to the enumeration part of this object, without the form behaviour; it lives as
  // long as the select does.
  const E& Value() const { return *this; }

  bool SelectMultiple() const override { return false; }
  std::vector<formulate::Option> SelectOptions() const override {
    std::vector<formulate::Option> out;
    // The raw value is what gets posted; E(v).Name() is just the label beside it.
    for (const std::string& v : E::Values()) out.push_back(formulate::Option::Of(v, E(v).Name()));
    return out;
  }
  // One entry even when the text is empty.
  std::vector<std::string> SelectedValues() const override { return {static_cast<const std::string&>(*this)}; }
  Expected<bool> DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                 const std::vector<std::string>&) override {
    auto v = formulate::ConsumeFirst(form, key);
    // With nothing posted under the key the old value stays, and false reports that nothing was
    // decoded.
    if (!v) return false;
    // Assigns the base part alone. The text is not compared with Values() here, so an unknown
    // value is stored until the "option" validator looks at it.
    static_cast<E&>(*this) = E(std::move(*v));
    return true;
  }

  friend Status OrvaloToJson(const EnumSelect& v, record::JsonWriter& w) {
    w.String(v);
    return Ok();
  }
  friend Status OrvaloFromJson(EnumSelect& v, const record::Json& j) {
    // Null and numbers are errors, and v is left as it was.
    if (!j.is_string()) return Unexpected(record::ErrDecode.Wrap("a select wants a string"));
    // As with posted values, text outside Values() is accepted and kept.
    static_cast<E&>(v) = E(j.get<std::string>());
    return Ok();
  }

 private:
  // One flag per instantiation, so each enumeration's select registers itself once. The selects
  // that are not templates use ORVALO_FORM_ELEMENT instead.
  static inline const bool kRegistered = elems::detail::RegisterType<EnumSelect>();
};

using GameTypeSelect = EnumSelect<config::GameType>;
using WeatherTypeSelect = EnumSelect<config::WeatherType>;
using WeatherBehaviourSelect = EnumSelect<config::WeatherBehaviour>;
using InitialGripSelect = EnumSelect<config::InitialGrip>;
using ServerListSessionTypeSelect = EnumSelect<config::ServerListSessionType>;
using TuningTypeSelect = EnumSelect<config::TuningType>;

// {"track":"%s","game_type":"%s"}: a track's option value in the track select.
std::string TrackValue(std::string_view track, std::string_view game_type);

// The tracks of both lists, race weekend first, one option per distinct name per list.
struct TrackSelect : std::string, formulate::Select {
  using std::string::string;
  // Needed because the constructor below would otherwise suppress the implicit default one.
  TrackSelect() = default;
  // Inherited constructors leave out the base's copy and move constructors, so taking a whole
  // std::string has to be declared. LayoutSelect, MultiCarSelect and SingleCarSelect repeat the
  // pattern for the same reason.
  TrackSelect(std::string s) : std::string(std::move(s)) {}
  bool SelectMultiple() const override { return false; }
  std::vector<formulate::Option> SelectOptions() const override;
  // The value is the whole JSON text from TrackValue, so a bare track name matches none of the
  // options.
  std::vector<std::string> SelectedValues() const override { return {*this}; }
};
// TrackSelect travels through JSON as a plain string holding that text; the inner JSON is not
// unpacked.
Status OrvaloToJson(const TrackSelect& v, record::JsonWriter& w);
Status OrvaloFromJson(TrackSelect& v, const record::Json& j);
ORVALO_FORM_ELEMENT(TrackSelect);

// Every layout of both lists by its selection key, with its track and pit slots.
struct LayoutSelect : std::string, formulate::Select {
  using std::string::string;
  LayoutSelect() = default;
  LayoutSelect(std::string s) : std::string(std::move(s)) {}
  bool SelectMultiple() const override { return false; }
  std::vector<formulate::Option> SelectOptions() const override;
  // Holds the key made by content::TrackKey, which is matched as text against the option values.
  std::vector<std::string> SelectedValues() const override { return {*this}; }
};
// Stored as a string like the track; a value that is not a string is refused.
Status OrvaloToJson(const LayoutSelect& v, record::JsonWriter& w);
Status OrvaloFromJson(LayoutSelect& v, const record::Json& j);
ORVALO_FORM_ELEMENT(LayoutSelect);

// Car ids in the chosen order; the posted ids are kept as they came and checked
// against the car list when the event is built.
struct MultiCarSelect : std::vector<std::string>, formulate::Select, formulate::CustomDecoder {
  using std::vector<std::string>::vector;
  MultiCarSelect() = default;
  MultiCarSelect(std::vector<std::string> ids) : std::vector<std::string>(std::move(ids)) {}
  // The one select here that takes several values, which is why it decodes the full list instead
  // of the first entry.
  bool SelectMultiple() const override { return true; }
  std::vector<formulate::Option> SelectOptions() const override;
  // Returns a copy of the ids in their chosen order; with no cars it is empty, unlike the text
  // selects, which give one empty string.
  std::vector<std::string> SelectedValues() const override { return *this; }
  // Replaces the selection with the posted values and removes the key from the form. It reports
  // true even for no values, so a form posted without cars empties the list.
  Expected<bool> DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                 const std::vector<std::string>& values) override;
};
// An array of strings. Reading also accepts null as an empty list, but a single element of another
// type fails the whole read.
Status OrvaloToJson(const MultiCarSelect& v, record::JsonWriter& w);
Status OrvaloFromJson(MultiCarSelect& v, const record::Json& j);
ORVALO_FORM_ELEMENT(MultiCarSelect);

// "No Car" (empty) first, then every car.
struct SingleCarSelect : std::string, formulate::Select {
  using std::string::string;
  SingleCarSelect() = default;
  SingleCarSelect(std::string s) : std::string(std::move(s)) {}
  bool SelectMultiple() const override { return false; }
  std::vector<formulate::Option> SelectOptions() const override;
  // An empty string is the value of the "No Car" option, so a default-constructed select shows
  // that choice.
  std::vector<std::string> SelectedValues() const override { return {*this}; }
};
Status OrvaloToJson(const SingleCarSelect& v, record::JsonWriter& w);
Status OrvaloFromJson(SingleCarSelect& v, const record::Json& j);
ORVALO_FORM_ELEMENT(SingleCarSelect);

// "None" first, then the presets by name. Presets is filled for showing only.
struct BalanceOfPerformancePresetSelect : formulate::Select, formulate::CustomDecoder {
  // Holds the key into Presets, not the name, so two presets may share a name and stay distinct.
  std::string SelectedID;                    // empty: none
  std::map<std::string, std::string> Presets;  // ID -> name

  bool SelectMultiple() const override { return false; }
  // Needs Presets filled beforehand; with an empty table "None" is the sole option, and it is
  // checked only if SelectedID is empty.
  std::vector<formulate::Option> SelectOptions() const override;
  std::vector<std::string> SelectedValues() const override { return {SelectedID}; }
  // The first posted value, or empty; the table stays empty.
  Expected<bool> DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                 const std::vector<std::string>& values) override;
};
// Both members are part of the record, so a table filled for showing is also a field of it.
// Decoding a posted form clears the table again.
ORVALO_RECORD_EXTERN(BalanceOfPerformancePresetSelect, ORVALO_FIELD(SelectedID), ORVALO_FIELD(Presets));
ORVALO_FORM_ELEMENT(BalanceOfPerformancePresetSelect);

// The two-handle range over the car list's performance indicators: whole
// numbers around the smallest and largest, both handles at the ends.
elems::DualRangeInput PerformanceRange(const std::vector<content::Car>& cars);

// One session tab. The race has a length with a laps switch and grid waits instead of a duration.
#define ORVALO_AC_TIMED_SESSION(Type, Key, Label, Enabler)                                                       \
  struct Type : elems::TabRecord<Type> {                                                                         \
    bool Enabled = false;                                                                                        \
    int Duration = 0; /* minutes */                                                                              \
    Time TimeOfDay;   /* wall clock, read in UTC */                                                              \
    int TimeMultiplier = 0;                                                                                      \
    int Overtime = 0;                                                                                            \
    int MaxWaitToBox = 0;                                                                                        \
    std::string TabKey() const override { return Key; }                                                          \
    std::string TabLabel() const override { return Label; }                                                      \
  };                                                                                                             \
  ORVALO_RECORD_EXTERN(Type, ORVALO_FIELD(Enabled).Tag(R"(attrs:"class=)" Enabler R"(")"),                       \
                       ORVALO_FIELD(Duration).Tag(R"(min:"0" help:"Session length in minutes.")"),               \
                       ORVALO_FIELD(TimeOfDay).Tag(kTimeOfDayTag), ORVALO_FIELD(TimeMultiplier).Tag(kMultiplierTag), \
                       ORVALO_FIELD(Overtime).Tag(kOvertimeTag), ORVALO_FIELD(MaxWaitToBox).Tag(kMaxWaitToBoxTag))

// The macro above names these constants before they are declared, which works because it is
// expanded further down. They must stay ahead of its first use, and RaceSession shares them.
inline constexpr const char* kTimeOfDayTag =
    R"(name:"Time of Day" help:"The in-game time of day used when the session starts.")";
inline constexpr const char* kMultiplierTag =
    R"(min:"0" help:"Session Time Multiplier. For example, a multiplier of 10 means that 60 minutes of in-game time will pass in 6 minutes.")";
inline constexpr const char* kOvertimeTag =
    R"(min:"0" help:"Number of seconds to finish the session after the session timer has run out.")";
inline constexpr const char* kMaxWaitToBoxTag =
    R"(min:"0" help:"The number of seconds the game will wait after the Overtime has passed before forcing a driver back to the pits.")";

// The last argument is joined to its neighbouring literals, giving the tag
// attrs:"class=PracticeSessionEnabler". It must be a string literal; a constant would not
// concatenate.
ORVALO_AC_TIMED_SESSION(PracticeSession, "Practice", "Practice", "PracticeSessionEnabler");
ORVALO_AC_TIMED_SESSION(QualifySession, "Qualify", "Qualify", "QualifySessionEnabler");
// Key and label differ here: the key has no space, since posted field names are built on it, while
// the label is for display.
ORVALO_AC_TIMED_SESSION(WarmUpSession, "WarmUp", "Warm Up", "WarmUpSessionEnabler");
#undef ORVALO_AC_TIMED_SESSION

// Written out by hand because the macro's plain Duration does not fit: a race is measured in laps
// or minutes and also has waiting times for the grid.
struct RaceSession : elems::TabRecord<RaceSession> {
  bool Enabled = false;
  // IsLaps decides how Length is read: 20 is twenty laps when it is set and twenty minutes when it
  // is not.
  elems::RaceLength<int> SessionLength;  // minutes, or laps
  Time TimeOfDay;
  int TimeMultiplier = 0;
  int Overtime = 0;
  int MaxWaitToBox = 0;
  // Both waits are in seconds, not minutes like the session length.
  int MinWaitingForPlayers = 0;
  int MaxWaitingForPlayers = 0;
  // Must differ from the other tabs' keys, because it is what keeps equally named fields such as
  // TimeMultiplier apart in the posted form.
  std::string TabKey() const override { return "Race"; }
  std::string TabLabel() const override { return "Race"; }
};
// The first six tags follow the timed sessions, with SessionLength in place of Duration. A new
// member has to be listed here as well to become a field.
ORVALO_RECORD_EXTERN(RaceSession, ORVALO_FIELD(Enabled).Tag(R"(attrs:"class=RaceSessionEnabler")"),
              ORVALO_FIELD(SessionLength).Tag(R"(help:"Length of the race session.")"),
              ORVALO_FIELD(TimeOfDay).Tag(kTimeOfDayTag), ORVALO_FIELD(TimeMultiplier).Tag(kMultiplierTag),
              ORVALO_FIELD(Overtime).Tag(kOvertimeTag), ORVALO_FIELD(MaxWaitToBox).Tag(kMaxWaitToBoxTag),
              ORVALO_FIELD(MinWaitingForPlayers)
                  .Tag(R"(min:"0" help:"The minimum amount of seconds to wait on the grid for players before starting the race.")"),
              ORVALO_FIELD(MaxWaitingForPlayers)
                  .Tag(R"(min:"0" help:"The maximum amount of seconds to wait on the grid for players before starting the race.")"));

// The four sessions as tabs; each tab's fields are posted after its key.
struct SessionsTab : formulate::CustomEncoder, formulate::CustomDecoder {
  PracticeSession Practice;
  QualifySession Qualify;
  WarmUpSession WarmUp;
  RaceSession Race;

  // Building and decoding both go through this list, so a session added here takes part in both,
  // in this order. The pointers refer to members of this object and must not outlive it; a copy of
  // the struct has to call Tabs() again.
  std::vector<elems::Tab*> Tabs() { return {&Practice, &Qualify, &WarmUp, &Race}; }
  // The tabs are built from Tabs() alone; the key and the field description are not used.
  Status BuildFormElement(std::string_view key, formulate::Node* parent, const formulate::StructField& field,
                          formulate::Decorator& decorator) override;
  // Reads all four tabs from the form itself and ignores the key and values it is given, as the
  // posted fields carry the tabs' keys instead.
  Expected<bool> DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                 const std::vector<std::string>& values) override;
};
// The sessions are also separate record fields, so their names here matter to stored data
// independently of the tab keys.
ORVALO_RECORD_EXTERN(SessionsTab, ORVALO_FIELD(Practice), ORVALO_FIELD(Qualify), ORVALO_FIELD(WarmUp), ORVALO_FIELD(Race));
ORVALO_FORM_ELEMENT(SessionsTab);

// One row of the entry-list section.
struct Entrant {
  std::string Name;
  bool OverwriteNameInResultsFiles = false;
  std::string Team;
  // Concerns points already held when Team changes; it has no counterpart in the race form's other
  // sections.
  bool TransferExistingPointsToNewTeam = false;
  // Text rather than a number: 17 digits overflow 32 bits and go beyond what a double holds
  // exactly. Empty is allowed by the pattern and means no ID was given.
  std::string SteamID;
  // Kilograms from -100 to 100; a negative value takes weight off the car.
  int Ballast = 0;
  // A fraction from 0 to 0.2; the tag's step of "any" is what lets the browser accept values such
  // as 0.05.
  double Restrictor = 0;

  std::string BootstrapClassName() const { return "warning"; }
  std::string RepeatableName() const { return "Entrant"; }
  // Spelled out apart from RepeatableName, so a rename has to be made in both.
  std::string RepeatablePrefix() const { return "Entrant."; }
  std::string IconName() const { return "fa-plus"; }
  bool IsSortable() const { return true; }
  bool IsCollapsible() const { return false; }
};
// The limits and the pattern live in these tags; the members themselves accept any value of their
// type, so code that fills an Entrant directly is not held to them.
ORVALO_RECORD_EXTERN(
    Entrant, ORVALO_FIELD(Name),
    ORVALO_FIELD(OverwriteNameInResultsFiles)
        .Tag(R"(name:"Overwrite Name in Results Files" help:"If ON, the name above will be used in Results files and Championships instead of the name that the driver chose in-game.")"),
    ORVALO_FIELD(Team).Tag(R"(help:"Team name to use. This currently only applies in Gridwarden.")"),
    ORVALO_FIELD(TransferExistingPointsToNewTeam).Tag(R"(name:"Transfer Existing Points to New Team")"),
    ORVALO_FIELD(SteamID).Tag(
        R"(pattern:"^([0-9]{17})?$" title:"The SteamID64 of a driver. Should be a number that is 17 digits long, or empty." help:"The SteamID64 of a driver. This should be a number that is 17 digits long.")"),
    ORVALO_FIELD(Ballast).Tag(
        R"(min:"-100" max:"100" help:"Weight to add or remove to the car. Values are in kilograms (kg), in the range -100 to 100. Please note that this always overrides values from the Balance of Performance preset.")"),
    ORVALO_FIELD(Restrictor)
        .Tag(R"(min:"0" max:"0.2" step:"any" help:"Restrictor to add to the car. Values in the range 0 to 0.2. Please note that this always overrides values from the Balance of Performance preset.")"));

// The entry-list section of the race form and of the championship's entry-list page.
struct EntryList {
  // Shows a fixed paragraph whose text comes from the tag below.
  formhelpers::FormParagraph Description;
  // Zero means no override, leaving the Max Players of the Server Options in force.
  formhelpers::MaxClientsOverrideNumberInput MaxPlayers;
  // When off, the entrants are kept in the form but not used to restrict who may join.
  bool Enabled = false;
  views::Repeatable<Entrant> Entrants;
};
ORVALO_RECORD_EXTERN(
    EntryList,
    ORVALO_FIELD(Description)
        .Tag(R"(text:"Assetto Corsa EVO currently (as of v0.6.x) does not support specifying Name, Team, Car or Grid Position in an Entry List. Gridwarden has added Name and Team - these values do not apply to the server itself, so different names may be shown in the game. Gridwarden uses the Name and Team values in Results files and Championships.")"),
    ORVALO_FIELD(MaxPlayers)
        .Tag(R"(help:"If non-zero, this will be used in place of the Max Players setting in the Server Options.")"),
    ORVALO_FIELD(Enabled).Tag(
        R"(help:"If ON, only drivers specified in the Entry List below will be able to join the server. If OFF, the Entry List is not used.")"),
    ORVALO_FIELD(Entrants));

// The race form's sections.
struct TrackSection {
  // The three fields depend on each other: track and layout options carry data-game-type, and a
  // layout names its track in data-track, so the lists can be narrowed to fit the choice before.
  GameTypeSelect GameType;
  TrackSelect Track;
  LayoutSelect Layout;
};
// GameType needs the "option" validator because its decoder stores the first posted text
// unchecked.
ORVALO_RECORD_EXTERN(
    TrackSection,
    ORVALO_FIELD(GameType)
        .Tag(R"(show:"normalPresetOnly" attrs:"class=GameTypeSelector" validators:"option" help:"Game Type controls the mode that the server runs in. There are different tracks available for different game types.")"),
    ORVALO_FIELD(Track).Tag(R"(attrs:"class=TrackSelector")"),
    ORVALO_FIELD(Layout).Tag(R"(attrs:"class=TrackLayoutSelector")"));

// Shared by CarsSection and QuickOptions, so a change to either text or CSS class shows in both
// forms.
inline constexpr const char* kPerformanceIndicatorTag =
    R"(attrs:"class=PerformanceIndicator" help:"Performance Indicator can be used to filter cars with a similar performance bracket. This value is not saved.")";
inline constexpr const char* kCarsTag =
    R"(attrs:"class=CarSelector" help:"Cars selected here will be available for drivers to choose from before they join the server.")";

struct CarsSection {
  // A filter for picking cars, not a setting of the event; PerformanceRange supplies its limits
  // from a car list.
  elems::DualRangeInput PerformanceIndicator;
  MultiCarSelect Cars;
  // Adds ballast and restrictor to the selected cars; values given for an entrant take precedence
  // over it.
  BalanceOfPerformancePresetSelect BalanceOfPerformancePreset;
  TuningTypeSelect TuningType;
};
ORVALO_RECORD_EXTERN(
    CarsSection, ORVALO_FIELD(PerformanceIndicator).Tag(kPerformanceIndicatorTag), ORVALO_FIELD(Cars).Tag(kCarsTag),
    ORVALO_FIELD(BalanceOfPerformancePreset)
        .Tag(R"(name:"Balance of Performance Preset" help:"Specify a <a target='_blank' href='/bop'>Balance of Performance Preset</a> to use in this Event setup. Balance of Performance Presets can be used to add Ballast and Restrictor to selected cars.")"),
    ORVALO_FIELD(TuningType)
        .Tag(R"(name:"Tuning Type" validators:"option" help:"When 'Allowed', customised cars are allowed in the server. If 'Denied', drivers can only join with stock cars.")"));

struct SessionsSection {
  bool Cycle = false;
  // The member has the same name as its type, so the type is qualified; unqualified, the name
  // would change its meaning inside the class. EntryList in RaceForm does the same.
  forms::SessionsTab SessionsTab;
};
ORVALO_RECORD_EXTERN(
    SessionsSection,
    ORVALO_FIELD(Cycle).Tag(
        R"(show:"normalPresetOnly" help:"When ON, the server will loop back to the first configured session when all sessions have completed.")"),
    ORVALO_FIELD(SessionsTab).Tag(R"(name:"Sessions")"));

// These three tags serve both ConditionsSection and QuickOptions, so the validator applies to
// weather and grip in either form.
inline constexpr const char* kWeatherTypeTag = R"(validators:"option" help:"Weather conditions in the server.")";
inline constexpr const char* kWeatherBehaviourTag = R"(validators:"option" help:"Weather behaviour in the server.")";
inline constexpr const char* kInitialGripTag =
    R"(validators:"option" help:"The track grip conditions when the server starts.")";

struct ConditionsSection {
  WeatherTypeSelect WeatherType;
  WeatherBehaviourSelect WeatherBehaviour;
  InitialGripSelect InitialGrip;
};
ORVALO_RECORD_EXTERN(ConditionsSection, ORVALO_FIELD(WeatherType).Tag(kWeatherTypeTag),
              ORVALO_FIELD(WeatherBehaviour).Tag(kWeatherBehaviourTag),
              ORVALO_FIELD(InitialGrip).Tag(kInitialGripTag));

struct ServerOptionsSection {
  // Has three cases: off uses the password of the Server Options, on with text replaces it, and on
  // but blank forces no password.
  elems::OptionalString<> ServerPasswordOverride;
};
ORVALO_RECORD_EXTERN(
    ServerOptionsSection,
    ORVALO_FIELD(ServerPasswordOverride)
        .Tag(R"(help:"If enabled, the server password specified here will be used instead of the password in the Server Options. You can enable this and leave the password blank to force no password on the server.")"));

// The event form.
struct RaceForm {
  // A section inside a section: the track's own select is reached as Track.Track, and the
  // sessions' tabs as Sessions.SessionsTab.
  TrackSection Track;
  CarsSection Cars;
  SessionsSection Sessions;
  ConditionsSection Conditions;
  forms::EntryList EntryList;
  ServerOptionsSection ServerOptions;
};
// Each section is drawn as a fieldset. The entry list and the server options also carry
// normalPresetOnly, the same mark that GameType and Cycle have inside their sections.
ORVALO_RECORD_EXTERN(RaceForm, ORVALO_FIELD(Track).Tag(R"(show:"fieldset" name:"Track")"),
              ORVALO_FIELD(Cars).Tag(R"(show:"fieldset" name:"Cars")"),
              ORVALO_FIELD(Sessions).Tag(R"(show:"fieldset" name:"Sessions")"),
              ORVALO_FIELD(Conditions).Tag(R"(show:"fieldset" name:"Conditions")"),
              ORVALO_FIELD(EntryList).Tag(R"(show:"fieldset,normalPresetOnly" name:"Entry List")"),
              ORVALO_FIELD(ServerOptions).Tag(R"(show:"fieldset,normalPresetOnly" name:"Server Options")"));

// The quick-race form, and a quick preset's payload until it is started.
class QuickOptions : public SelfDescribedConfigData<QuickOptions>, public PresetDescription {
 public:
  // Kept as data but tagged show:"-", unlike in TrackSection, where the user picks it.
  GameTypeSelect GameType;
  // GetDescription reads the track from Layout first and turns to this field if that gives none,
  // so the two should be set together.
  TrackSelect Track;
  LayoutSelect Layout;
  elems::DualRangeInput PerformanceIndicator;
  MultiCarSelect Cars;
  int QualifyDuration = 0;  // minutes
  // As in RaceSession, a count of laps or of minutes depending on IsLaps; GetDescription words it
  // accordingly.
  elems::RaceLength<int> RaceDuration;
  WeatherTypeSelect WeatherType;
  WeatherBehaviourSelect WeatherBehaviour;
  InitialGripSelect InitialGrip;

  // Four lines: track, layout, qualifying and race.
  std::string GetDescription(bool flag) const override;
};
// The field names are those of the sections where the meaning is the same, but the two lengths are
// plain fields here instead of session tabs.
ORVALO_RECORD_EXTERN(QuickOptions, ORVALO_FIELD(GameType).Tag(R"(show:"-" attrs:"class=GameTypeSelector")"),
              ORVALO_FIELD(Track).Tag(R"(attrs:"class=TrackSelector")"),
              ORVALO_FIELD(Layout).Tag(R"(attrs:"class=TrackLayoutSelector")"),
              ORVALO_FIELD(PerformanceIndicator).Tag(kPerformanceIndicatorTag), ORVALO_FIELD(Cars).Tag(kCarsTag),
              ORVALO_FIELD(QualifyDuration).Tag(R"(min:"0" help:"Length of the Qualifying session in minutes.")"),
              ORVALO_FIELD(RaceDuration).Tag(R"(help:"Length of the race session.")"),
              ORVALO_FIELD(WeatherType).Tag(kWeatherTypeTag),
              ORVALO_FIELD(WeatherBehaviour).Tag(kWeatherBehaviourTag),
              ORVALO_FIELD(InitialGrip).Tag(kInitialGripTag));

}  // namespace orvalo::assettocorsaevo::forms
