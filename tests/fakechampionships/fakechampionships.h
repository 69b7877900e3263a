/*
 * Lets a test steer the championship code by setting public fields and reading them back
 * afterwards. The bridge hands out entry lists and form options, an entry list hands out blank
 * sign-up forms, and a filled form goes back to the list to add, update or remove an entrant.
 * These parts come as record::Any values around newly made objects, so two of them share no state.
 * The ORVALO_RECORD_EXTERN line after a struct names its record fields, so a field added to the
 * struct has to be added there too if it is to be part of the record.
 */
#pragma once
// Doubles of a game's championship side: an event payload that answers the
// championship-preset operations, an entry list that takes sign-ups, a sign-up
// form and its options, and a bridge answering from plain fields (its results
// operations those of a ResultsBridge when one is given).

#include <memory>
#include <string>
#include <vector>

#include "orvalo/config_record.h"
#include "pkg/championships/bridge.h"
#include "pkg/championships/results_bridge.h"

namespace orvalo::fakechampionships {

using championships::ChampionshipSessionMeta;

// An event payload: its sessions as named, one class, a track.
struct FakeEvent : SelfDescribedConfigData<FakeEvent>, championships::ChampionshipPreset {
  // Returned as they are by ChampionshipSessions, in this order; empty unless a test or
  // EventPreset fills them.
  std::vector<ChampionshipSessionMeta> Sessions;
  std::string Track = "monza";
  std::string Layout = "gp";
  // Raise this to have the event report several classes; nothing else in the payload depends on
  // it.
  int NumClasses = 1;

  bool CanRunInverseGridRace() const override { return false; }
  int ChampionshipNumClasses() const override { return NumClasses; }
  std::vector<ChampionshipSessionMeta> ChampionshipSessions() const override { return Sessions; }
  std::string TrackID() const override { return Track; }
  std::string TrackLayoutID() const override { return Layout; }
  // "monza" becomes "Autodromo monza", so the name differs from the id and a test can tell which
  // of the two was used.
  std::string TrackName() const override { return "Autodromo " + Track; }
};
ORVALO_RECORD_EXTERN(FakeEvent, ORVALO_FIELD(Sessions), ORVALO_FIELD(Track), ORVALO_FIELD(Layout), ORVALO_FIELD(NumClasses));

// A payload that is no championship event.
struct PlainEvent : SelfDescribedConfigData<PlainEvent> {
  // The struct lacks the ChampionshipPreset base of FakeEvent but is registered as preset data all
  // the same, so it can test how a preset without those operations is handled.
  std::string Track;
};
ORVALO_RECORD_EXTERN(PlainEvent, ORVALO_FIELD(Track));

// Session metas by the game's IDs: "Practice", "Qualify", "WarmUp", "Race".
ChampionshipSessionMeta Session(const std::string& id);
// Gives one meta per id in the order given; a repeated id gives a repeated session.
std::vector<ChampionshipSessionMeta> Sessions(const std::vector<std::string>& ids);
// A preset of new ID carrying a FakeEvent of those sessions.
Preset EventPreset(const std::vector<std::string>& session_ids);

// The sign-up form that FakeEntryList creates and later takes back.
struct FakeRegistrationForm : championships::RegistrationForm {
  // Its SteamID is what the entry list compares with an entrant's GUID, so it decides who is
  // updated or removed.
  championships::BaseRegistrationForm Base;
  std::string Name;
  std::string Team;

  championships::BaseRegistrationForm& BaseRegistration() override { return Base; }
  // Headings and Fields() pair up by position, so both must keep the same order and length.
  std::vector<std::string> FieldHeadings() const override { return {"Name", "Team"}; }
  std::vector<std::string> Fields() const override { return {Name, Team}; }
  std::pair<std::string, std::string> NameAndTeam() const override { return {Name, Team}; }
};
// The key in Team's show tag must equal the one returned by
// FakeRegistrationFormOptions::ShowConditions, or the field is no longer tied to AskForTeam.
ORVALO_RECORD_EXTERN(FakeRegistrationForm, ORVALO_FIELD(Base).Embedded(), ORVALO_FIELD(Name).Tag(R"(required:"true")"),
              ORVALO_FIELD(Team).Tag(R"(show:"championships.AskForTeam")"));

struct FakeRegistrationFormOptions : championships::GameRegistrationFormOptions {
  // False by default, so the condition for the Team field answers no until a test turns it on.
  bool AskForTeam = false;
  ExtraShowConditions ShowConditions() const override;
};
ORVALO_RECORD_EXTERN(FakeRegistrationFormOptions, ORVALO_FIELD(AskForTeam));

struct FakeEntrant {
  std::string Name;
  // Identity of the entrant for sign-ups: compared as an exact string with the form's SteamID.
  std::string GUID;
  std::string Team;
  std::string Car;
  // Sign-ups through the form also get -1, and ChampionshipEntrants passes the value on unchanged.
  int64_t Number = -1;
};
ORVALO_RECORD_EXTERN(FakeEntrant, ORVALO_FIELD(Name), ORVALO_FIELD(GUID), ORVALO_FIELD(Team), ORVALO_FIELD(Car),
              ORVALO_FIELD(Number));

// Joins two interfaces in one object, the entry list itself and the sign-up operations, both
// working on Entrants.
struct FakeEntryList : championships::EntryList, championships::EntryListWithRegistrationForm {
  std::vector<FakeEntrant> Entrants;
  // Only reported through MaxNumEntrants; the upsert below adds entrants without looking at it.
  int Max = 0;

  std::vector<championships::Entrant> ChampionshipEntrants() const override;
  bool EntryListNeedsFurniture() const override { return true; }
  int MaxNumEntrants() const override { return Max; }
  // Each call gives a blank form and ignores the options, so nothing from an earlier sign-up
  // carries over.
  record::Any NewRegistrationForm(const championships::RegistrationOptions&) const override {
    return record::Any::Of(FakeRegistrationForm());
  }
  Status RemoveEntrantFromRegistrationForm(const championships::RegistrationForm& f,
                                           const championships::RegistrationOptions&) override;
  Status UpsertEntrantFromRegistrationForm(const championships::RegistrationForm& f,
                                           const championships::RegistrationOptions&) override;
};
ORVALO_RECORD_EXTERN(FakeEntryList, ORVALO_FIELD(Entrants), ORVALO_FIELD(Max));

// Registers the doubles' types (preset data and championship parts); idempotent.
void Register();

// Answers what the core asks of a game about championships. The flags and the error are inputs a
// test sets, the counter is an output it reads, and the results calls depend on whether a
// ResultsBridge is given.
class FakeBridge : public championships::PresetBridge {
 public:
  // This flag and the next are the answers of CanEntryList and CanRegisterEntrants; switch one off
  // to act as a game without that ability.
  bool entry_lists = true;
  bool registrations = true;
  Error override_error;  // given by ApplyChampionshipEventOverrides when set
  int overrides_applied = 0;
  // May stay null. When set, BeforeStart and the three calls that fetch results or list files go
  // to it; shared ownership lets a test keep its own handle.
  std::shared_ptr<championships::ResultsBridge> results;

  Status ApplyChampionshipEventOverrides(championships::Championship&, championships::ChampionshipEvent&) override;
  Status BeforeStart(const Context& ctx, int server_id, const championships::Championship& c,
                     const championships::ChampionshipEvent& e) override;
  bool CanEntryList() const override { return entry_lists; }
  bool CanInverseGrid() const override { return false; }
  bool CanRegisterEntrants() const override { return registrations; }
  // Succeeds with empty text, so the game adds no markup of its own.
  Expected<std::string> ChampionshipHTML(const httpd::Request&, const championships::Championship&) override {
    return std::string();
  }
  std::vector<NavigationItem> ChampionshipManagementLinks(const championships::Championship&) override { return {}; }
  // Hands the leaderboard back unchanged, so a test sees the values it passed in.
  results::Leaderboard EnhanceLeaderboard(results::Leaderboard l, const championships::Championship&) override {
    return l;
  }
  Expected<Preset> GeneratePreChampionshipPractice(const championships::Championship&,
                                                   const championships::ChampionshipEvent& e) override;
  Expected<results::SessionResult> ImportResultsFileByDateAndSessionType(const Context& ctx, int server_id,
                                                                       const championships::Championship& c,
                                                                       const Time& date,
                                                                       results::SessionType type) override;
  Expected<std::vector<results::File>> ListAllResultFiles(const Context& ctx) override;
  // A new empty list each time: entrants added to one do not show up in another.
  record::Any NewEntryList() override { return record::Any::Of(FakeEntryList()); }
  record::Any RegistrationFormOptions() override { return record::Any::Of(FakeRegistrationFormOptions()); }
  Expected<std::vector<results::SessionResult>> Results(const Context& ctx, int server_id,
                                                      const championships::Championship& c,
                                                      const championships::ChampionshipEvent& e) override;
};

}  // namespace orvalo::fakechampionships
