#pragma once
// A championship: a series of events run on the game servers, with leaderboards
// that count like events, a points scheme, penalties, an entry list and sign-up
// requests. One record per championship, "championships/<uuid>.json".
//
// Every event is backed by a preset with the same UUID; the championship keeps
// only what it adds (sessions with their results, teams, penalties). The game's
// own parts (the entry list, its sign-up options, each sign-up request) are held
// as record::Any values of the game's types, asked for their operations through
// PartAs (bridge.h). Lists and tables never filled are empty optionals, written
// as null.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/core/duration.h"
#include "libs/core/error.h"
#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "libs/core/uuid.h"
#include "libs/formulate/field.h"
#include "libs/record/json.h"
#include "libs/record/record.h"
#include "libs/views/repeatable/repeatable.h"
#include "orvalo/formulate.h"
#include "orvalo/presets_record.h"
#include "pkg/championships/points.h"
#include "pkg/formhelpers/elems/local_time.h"
#include "pkg/formhelpers/elems/optional_string.h"
#include "pkg/formhelpers/elems/recaptcha.h"
#include "pkg/results/leaderboard.h"
#include "pkg/results/session_result.h"

namespace orvalo::championships {

extern const Error ErrChampionshipNotFound;          // "championships: championship not found"
extern const Error ErrEventNotFound;                 // "championships: event not found"
extern const Error ErrSessionNotFound;               // "championships: session not found"
extern const Error ErrNoNewResultFound;              // "championships: no new result found"
extern const Error ErrRegistrationRequestNotFound;   // "championships: registration request not found"
extern const Error ErrPresetNotChampionshipPreset;   // "championships: preset data must implement ChampionshipPreset interface"

template <typename T>
using List = results::List<T>;
template <typename V>
using Table = std::optional<std::map<std::string, V>>;
using results::Fill;
using results::Items;

template <typename V>
const std::map<std::string, V>& Entries(const Table<V>& t) {
  static const std::map<std::string, V> kEmpty;
  return t ? *t : kEmpty;
}
template <typename V>
std::map<std::string, V>& Fill(Table<V>& t) {
  if (!t) t.emplace();
  return *t;
}

// The classes of every championship: the countback's "every class" name.
inline constexpr std::string_view kAnyClassInChampionship = "any_class_in_championship";

// The tab the championship page opens on; a single select of the six tab names.
struct ChampionshipTab : std::string, formulate::Select {
  using std::string::string;
  ChampionshipTab() = default;
  ChampionshipTab(std::string s) : std::string(std::move(s)) {}
  bool SelectMultiple() const override { return false; }
  std::vector<formulate::Option> SelectOptions() const override;
  std::vector<std::string> SelectedValues() const override { return {*this}; }
};
Status OrvaloToJson(const ChampionshipTab& v, record::JsonWriter& w);
Status OrvaloFromJson(ChampionshipTab& v, const record::Json& j);
// "Driver Standings", "Overall Driver Standings", "Team Standings", "Overview", "Entrants", "Points Reference".
extern const std::vector<std::string> ChampionshipTabs;

// ---- Sessions ----

struct ChampionshipEvent;

struct ChampionshipSessionMeta {
  std::string ID;  // stable per session of the preset
  results::SessionType Type = results::SessionType::kPractice;
  int Index = 0;  // 0 for the first session of its type
  std::string Name;
  bool IsTimed = false;
  orvalo::Duration Duration;
  int NumLaps = 0;
};
ORVALO_RECORD_EXTERN(ChampionshipSessionMeta, ORVALO_FIELD(ID), ORVALO_FIELD(Type), ORVALO_FIELD(Index), ORVALO_FIELD(Name),
              ORVALO_FIELD(IsTimed), ORVALO_FIELD(Duration), ORVALO_FIELD(NumLaps));

// One session of an event in one class.
struct ClassResults {
  results::Class Class;
  std::vector<results::Place> Results;

  int NumResultsWithLaps() const;
};

struct FastestLap {
  orvalo::Duration Time;
  std::string DriverGUID;
  std::string DriverName;
};

struct ChampionshipSession : ChampionshipSessionMeta {
  std::optional<results::SessionResult> Results;
  Time CompletedTime;  // zero until the session has a result

  int UIIndex() const { return Index + 1; }
  // "Race", then "Race 2" for the second race.
  std::string FullName() const;
  // "3 laps", else the duration in whole minutes: "30 minutes".
  std::string DurationString() const;
  bool Completed() const { return !CompletedTime.IsZero(); }
  // "/server/2/result/2024-05-01_20-15-00_RACE"; empty unless completed with a dated result.
  std::string DetailedResultsURL() const;
  // Attaches the result: classes cleared unless multi_class, old classes kept by
  // driver when keep_classes, teams from the event unless already named.
  void SetResults(int server_id, const ChampionshipEvent& event, results::SessionResult result,
                  bool multi_class, bool overwrite_teams, bool keep_classes);
  // Places grouped by class in order of each class's first place, positions
  // renumbered within the class.
  std::vector<ClassResults> ResultsByClass() const;
  FastestLap FastestLapInClass(const results::Class& c) const;
  std::string FastestLapInClassDriverName(const results::Class& c) const { return FastestLapInClass(c).DriverName; }
  orvalo::Duration ClassLeaderRaceTime(const results::Class& c) const;
};
ORVALO_RECORD_EXTERN(ChampionshipSession, ORVALO_BASE(ChampionshipSessionMeta), ORVALO_FIELD(Results),
              ORVALO_FIELD(CompletedTime));

// Race and inverse-grid race score as races.
inline bool IsRace(results::SessionType t) {
  return t == results::SessionType::kRace || t == results::SessionType::kInverseGridRace;
}

struct SessionTypeWithIndex {
  results::SessionType SessionType = results::SessionType::kPractice;
  int Index = 0;
};

// ---- Events ----

struct PointsPenaltyWithReason {
  double Penalty = 0;
  std::string Reason;
};
ORVALO_RECORD_EXTERN(PointsPenaltyWithReason, ORVALO_FIELD(Penalty), ORVALO_FIELD(Reason));

struct ChampionshipEvent {
  Uuid ID;  // the preset's ID
  Time Created;
  std::optional<orvalo::Preset> Preset;  // attached when loaded; never stored here
  Time StartedTime;
  int StartedOnServerID = 0;
  Time CompletedTime;
  bool InverseGridRaceStarting = false;
  Table<std::string> Teams;  // driver GUID -> team name
  double ChampionshipPointsMultiplier = 0;
  Table<PointsPenaltyWithReason> PointsPenalties;  // by driver GUID
  List<ChampionshipSession> Sessions;

  bool Completed() const { return !CompletedTime.IsZero(); }
  bool InProgress() const { return !StartedTime.IsZero() && CompletedTime.IsZero(); }

  // Takes the preset's ID, attaches it and brings the sessions in step with it.
  Status UpdatePreset(orvalo::Preset p);
  // Brings the sessions in step with the attached preset; a completed event is left alone.
  Status SyncSessions();

  Expected<ChampionshipSession*> GetSessionByType(SessionTypeWithIndex t);
  void DeleteSession(const ChampionshipSession& s);
  int NumSessionsOfType(results::SessionType t) const;
  bool HasRaceSession() const;
  bool HasResults() const;
  bool HasAllResults() const;
  bool HasCompletedInverseGridSession() const;
  bool DriverWasDisqualifiedFromAnySession(std::string_view guid) const;
  bool IsScheduled() const;
  Time ScheduledTime() const;
  int ScheduledServerID() const;
  // Classes of a completed event, fastest first in its first session with a result.
  std::vector<results::Class> Classes() const;
  std::string TrackID() const;
  std::string TrackLayoutID() const;
  std::string TrackName() const;
};
ORVALO_RECORD_EXTERN(ChampionshipEvent, ORVALO_FIELD(ID), ORVALO_FIELD(Created), ORVALO_FIELD(Preset).NotStored(),
              ORVALO_FIELD(StartedTime), ORVALO_FIELD(StartedOnServerID), ORVALO_FIELD(CompletedTime),
              ORVALO_FIELD(InverseGridRaceStarting), ORVALO_FIELD(Teams), ORVALO_FIELD(ChampionshipPointsMultiplier),
              ORVALO_FIELD(PointsPenalties), ORVALO_FIELD(Sessions));

// A new event for a preset whose data offers the championship operations;
// ErrPresetNotChampionshipPreset otherwise.
Expected<ChampionshipEvent> NewChampionshipEvent(orvalo::Preset p);

// A results leaderboard that counts like an event.
struct ChampionshipLeaderboard {
  Uuid LeaderboardID;
  List<results::LeaderboardLine> Leaderboard;
  bool Locked = false;  // keeps its captured lines
};
ORVALO_RECORD_EXTERN(ChampionshipLeaderboard, ORVALO_FIELD(LeaderboardID), ORVALO_FIELD(Leaderboard), ORVALO_FIELD(Locked));

// ---- Sign-up ----

enum class RegistrationStatus : int { kPending = 0, kAccepted = 1, kRejected = 2 };
// "Pending", "Accepted", "Rejected"; "Unknown" for any other value.
std::string_view String(RegistrationStatus s);

// The part every game's sign-up form embeds.
struct BaseRegistrationForm {
  Uuid ID;
  Time CreatedAt;
  RegistrationStatus Status = RegistrationStatus::kPending;
  Table<std::string> Questions;  // question -> answer
  std::string SteamID;
  formulate::Email Email;
  formhelpers::elems::Recaptcha Recaptcha;

  BaseRegistrationForm& BaseRegistration() { return *this; }
  void AddAnswer(const std::string& question, std::string answer);
  std::string GetAnswer(const std::string& question) const;
};
ORVALO_RECORD_EXTERN(BaseRegistrationForm, ORVALO_FIELD(ID).Tag(R"(show:"-")"), ORVALO_FIELD(CreatedAt).Tag(R"(show:"-")"),
              ORVALO_FIELD(Status).Tag(R"(show:"-")"), ORVALO_FIELD(Questions).Tag(R"(show:"-")"),
              ORVALO_FIELD(SteamID).Tag(R"(show:"championships.ShowGUIDInput" required:"true" pattern:"^[0-9]{17}$" title:"Your Steam ID should be a number that is 17 digits long." help:"Your Steam ID should be a number that is 17 digits long.")"),
              ORVALO_FIELD(Email).Tag(R"(show:"championships.AskForEmail" required:"true")"),
              ORVALO_FIELD(Recaptcha).NotStored().Tag(R"(name:"reCAPTCHA" validators:"recaptcha" show:"recaptchaConfigured,championships.ShowRecaptcha")"));

struct ExtraQuestion {
  std::string Question;

  std::string RepeatableName() const { return "Extra Question"; }
  std::string BootstrapClassName() const { return "info"; }
  std::string IconName() const { return "fa-plus"; }
  bool Inline() const { return true; }
};
ORVALO_RECORD_EXTERN(ExtraQuestion, ORVALO_FIELD(Question));

// The stored sign-up requests. Each is read into a fresh game form from the
// factory; without a factory the stored requests are skipped.
struct RegistrationData {
  List<record::Any> Requests;
  std::function<record::Any()> NewForm;  // never stored
};
Status OrvaloToJson(const RegistrationData& v, record::JsonWriter& w);
Status OrvaloFromJson(RegistrationData& v, const record::Json& j);

struct RegistrationOptions {
  bool Enabled = false;
  bool RegistrationsNeedApproval = false;
  formhelpers::elems::LocalTime RegistrationDeadline;
  record::Any GameRegistrationFormOptions;  // the game's own sign-up options
  bool RequireRegistrationWithSteam = false;
  bool AskForEmail = false;
  bool ShowRecaptcha = false;
  views::Repeatable<ExtraQuestion> ExtraQuestions;
  championships::RegistrationData RegistrationData;

  // The request whose base form's ID text is id; ErrRegistrationRequestNotFound.
  Expected<record::Any*> FindRequestByID(std::string_view id);
  Expected<record::Any*> FindRequestBySteamID(std::string_view steam_id);
  // The non-empty e-mails of requests of that status ("pending", "accepted",
  // "rejected"; any other word: all), joined by ",".
  std::string EmailList(std::string_view status) const;
  // Those of the game's sign-up options.
  ExtraShowConditions ShowConditions() const;
};
ORVALO_RECORD_EXTERN(
    RegistrationOptions,
    ORVALO_FIELD(Enabled).Tag(R"(help:"If ON, drivers will be able to register to this Championship using a registration form linked on the main Championship page.")"),
    ORVALO_FIELD(RegistrationsNeedApproval).Tag(R"(help:"If ON, registration requests will need to be approved by an administrator before drivers are added to the Entry List. If OFF, drivers are added to the Entry List automatically if there is space.")"),
    ORVALO_FIELD(RegistrationDeadline).Tag(R"(help:"If set, registrations will be closed after the specified time and date. This value is in your timezone (<span class='timezone'></span>).")"),
    ORVALO_FIELD(GameRegistrationFormOptions),
    ORVALO_FIELD(RequireRegistrationWithSteam).Tag(R"(help:"When ON, all drivers will be required to log in with Steam to register to the Championship. Enabling this option also allows drivers to revoke their registration request. If a driver's registration request is pending, it will be removed from the pending list and marked as withdrawn. If their request was already accepted, the driver will be removed from the entry list. ")"),
    ORVALO_FIELD(AskForEmail).Tag(R"(help:"If ON, drivers will be asked to provide an email address when registering to this Championship.")"),
    ORVALO_FIELD(ShowRecaptcha).Tag(R"(name:"Show reCAPTCHA" show:"recaptchaConfigured" help:"If ON, drivers will be asked to complete a reCAPTCHA as part of the registration process.")"),
    ORVALO_FIELD(ExtraQuestions).Tag(R"(help:"Add extra questions to ask when registering to this Championship. Answers can be viewed in the 'Manage Registration Requests' page.")"),
    ORVALO_FIELD(RegistrationData).Tag(R"(show:"-")"));

// ---- The championship ----

struct ChampionshipDetails {
  std::string Name;
  std::string Description;  // HTML
};
ORVALO_RECORD_EXTERN(ChampionshipDetails,
              ORVALO_FIELD(Name).Tag(R"(required:"true" placeholder:"My awesome championship" help:"The name of the Championship to use on all Championship related pages.")"),
              ORVALO_FIELD(Description).Tag(R"(elem:"textarea" attrs:"class=summernote" help:"Further description of the Championship to be displayed on the Championship page")"));

struct ChampionshipEventOptions {
  int IgnoreXWorstEvents = 0;
  bool StartNextPracticeOnEventComplete = false;
  int LoopingPracticeSessionDuration = 0;  // minutes
  bool AutomaticallyStopServerOnEventCompletion = false;
  formhelpers::elems::OptionalString<formulate::Password> ServerPasswordOverride;
};
ORVALO_RECORD_EXTERN(
    ChampionshipEventOptions,
    ORVALO_FIELD(IgnoreXWorstEvents).Tag(R"(help:"Use this setting to ignore the X lowest scoring events from a points tally. This applies to both the Driver and Team Standings. Championship tables are ranked by how many points have been scored in each event (including bonus points for fastest lap, best qualifying, etc), then the bottom X events are ignored and their score removed. This rule is only applied to Championships where the number of events completed is more than the value above. Set this to 0 to disable.")"),
    ORVALO_FIELD(StartNextPracticeOnEventComplete).Tag(R"(help:"If enabled then a looping practice for the next event in the Championship event list will be started automatically when a Championship event is completed.")"),
    ORVALO_FIELD(LoopingPracticeSessionDuration).Tag(R"(min:"10" max:"240" help:"The duration in minutes of any looping practice session started from the events in this Championship.")"),
    ORVALO_FIELD(AutomaticallyStopServerOnEventCompletion).Tag(R"(help:"If enabled, Gridwarden will attempt to automatically stop the server if the event itself has fully completed.")"),
    ORVALO_FIELD(ServerPasswordOverride).Secret().Tag(R"(show:"game:Assetto Corsa EVO" help:"If enabled, the server password specified here will be used instead of the password in the Server Options. You can enable this and leave the password blank to force no password on the server.")"));

struct ChampionshipDisplayOptions {
  ChampionshipTab DefaultTab;
  bool Inactive = false;
};
ORVALO_RECORD_EXTERN(ChampionshipDisplayOptions,
              ORVALO_FIELD(DefaultTab).Tag(R"(help:"The default tab to be shown when loading the Championship page.")"),
              ORVALO_FIELD(Inactive).Tag(R"(name:"Mark As Inactive" help:"If marked as inactive, a Championship will not be visible to users without the 'View inactive championships' permission. This is intended to allow you to create and edit a Championship before publicly announcing it. Any scheduled events in an inactive Championship will not appear in the calendar or send scheduled notifications.")"));

// The three option groups are bases, so their fields read as the championship's own.
struct Championship : ChampionshipDetails, ChampionshipEventOptions, ChampionshipDisplayOptions {
  Uuid ID;
  Time Created;
  Time Updated;
  Time Deleted;
  List<ChampionshipEvent> Events;
  List<ChampionshipLeaderboard> Leaderboards;
  ChampionshipPoints Points;
  Table<double> PointsPenalties;  // by driver GUID or team name
  record::Any EntryList;           // the game's entry list, or the empty one
  RegistrationOptions RegistrationForm;

  // Sessions and leaderboards as units of work: percent completed, truncated.
  int Progress() const;
  bool Completed() const;
  bool IsDeleted() const { return !Deleted.IsZero(); }
  bool EntryListHasTeams() const;
  bool EntryListHasCars() const;
  bool EntryListHasRaceNumbers() const;
  bool HasFreeSlotInEntryList() const;
  bool IsAcceptingRegistrations() const;
  int NumPendingRegistrations() const;
  // "2 hours", "1 hour 30 minutes".
  std::string LoopingPracticeSessionDurationString() const;

  Expected<ChampionshipEvent*> FindEventByID(std::string_view id);
  Expected<const ChampionshipEvent*> FindEventByID(std::string_view id) const;
  void AddEvent(ChampionshipEvent e);
  void DeleteEvent(std::string_view id);
  ChampionshipLeaderboard* GetLeaderboardByID(std::string_view id);
  void DeleteLeaderboard(std::string_view id);

  // Points.
  double PointsForPlace(int place) const;
  int NumClasses() const;
  bool IsMultiClass() const;
  std::string ClassColor(const results::Class& c) const;
  // The distinct classes of completed events and of the leaderboards' lines, sorted.
  std::vector<results::Class> GetClassesInCompletedSessions() const;
};
ORVALO_RECORD_EXTERN(Championship, ORVALO_FIELD(ID).Tag(R"(show:"-")"), ORVALO_FIELD(Created).Tag(R"(show:"-")"),
              ORVALO_FIELD(Updated).Tag(R"(show:"-")"), ORVALO_FIELD(Deleted).Tag(R"(show:"-")"),
              ORVALO_BASE(ChampionshipDetails).Tag(R"(name:"Details" show:"fieldset")"),
              ORVALO_BASE(ChampionshipEventOptions).Tag(R"(name:"Event Options" show:"fieldset")"),
              ORVALO_BASE(ChampionshipDisplayOptions).Tag(R"(name:"Display Options" show:"fieldset")"),
              ORVALO_FIELD(Events).Tag(R"(show:"-")"), ORVALO_FIELD(Leaderboards).Tag(R"(show:"-")"),
              ORVALO_FIELD(Points).Tag(R"(show:"fieldset")"), ORVALO_FIELD(PointsPenalties).Tag(R"(show:"-")"),
              ORVALO_FIELD(EntryList).Tag(R"(show:"-")"),
              ORVALO_FIELD(RegistrationForm).Tag(R"(show:"championships.CanRegisterEntrants")"));

// A new championship: random ID, created now, the default points, 120 minutes
// of looping practice, and stopping the server at the end for this game.
Championship NewChampionship();

}  // namespace orvalo::championships
