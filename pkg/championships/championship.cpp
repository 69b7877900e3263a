/*
 * Implements the championship record's behaviour: its hand-written JSON forms, the search through
 * sign-up requests, construction, progress, and the questions asked of its entry list. The game's
 * own values are reached through PartAs, which gives null for an empty or unregistered value, so
 * the code here has a fallback for that case. Progress feeds both Completed and the test for
 * accepting registrations. The find methods return pointers into the record's own lists, so adding
 * or deleting elements can leave such a pointer dangling.
 */
#include "pkg/championships/championship.h"

#include <fmt/format.h>

#include <algorithm>

#include "orvalo/config.h"
#include "pkg/championships/bridge.h"
#include "pkg/championships/registration.h"

namespace orvalo::championships {

const Error ErrChampionshipNotFound = Error::New("championships: championship not found");
const Error ErrEventNotFound = Error::New("championships: event not found");
const Error ErrSessionNotFound = Error::New("championships: session not found");
const Error ErrNoNewResultFound = Error::New("championships: no new result found");
const Error ErrRegistrationRequestNotFound = Error::New("championships: registration request not found");
const Error ErrPresetNotChampionshipPreset =
    Error::New("championships: preset data must implement ChampionshipPreset interface");

const std::vector<std::string> ChampionshipTabs = {"Driver Standings", "Overall Driver Standings", "Team Standings",
                                                   "Overview",         "Entrants",                 "Points Reference"};

namespace {
const bool kTabRegistered [[maybe_unused]] = formulate::RegisterElement<ChampionshipTab>();
}  // namespace

std::vector<formulate::Option> ChampionshipTab::SelectOptions() const {
  std::vector<formulate::Option> out;
  for (const std::string& t : ChampionshipTabs) {
    formulate::Option o = formulate::Option::Of(t, t);
    // The tab is itself a string and is compared by its text. A stored value that is not in
    // ChampionshipTabs leaves every option unchecked.
    o.Checked = (t == *this);
    out.push_back(std::move(o));
  }
  return out;
}

Status OrvaloToJson(const ChampionshipTab& v, record::JsonWriter& w) {
  w.String(v);
  return Ok();
}

// Null leaves the tab as it was, and anything else that is not a string is a decoding error. The
// text is not compared with ChampionshipTabs, so unknown names load too.
Status OrvaloFromJson(ChampionshipTab& v, const record::Json& j) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Unexpected(record::ErrDecode.Wrap("championship tab"));
  v = ChampionshipTab(j.get<std::string>());
  return Ok();
}

std::string_view String(RegistrationStatus s) {
  switch (s) {
    case RegistrationStatus::kPending: return "Pending";
    case RegistrationStatus::kAccepted: return "Accepted";
    case RegistrationStatus::kRejected: return "Rejected";
  }
  // Reached when the number held is none of the named values, which a C++ enum permits.
  return "Unknown";
}

void BaseRegistrationForm::AddAnswer(const std::string& question, std::string answer) {
  // A second answer to the same question replaces the first.
  Fill(Questions)[question] = std::move(answer);
}

// Gives an empty string for a question without an answer, so the caller cannot tell that from an
// answer left blank.
std::string BaseRegistrationForm::GetAnswer(const std::string& question) const {
  const auto& q = Entries(Questions);
  auto it = q.find(question);
  return it == q.end() ? std::string() : it->second;
}

// ---- Sign-up requests ----

Status OrvaloToJson(const RegistrationData& v, record::JsonWriter& w) {
  // An unset list is written as null and an empty one as [], and reading keeps the two apart.
  w.BeginObject();
  w.Key("Requests");
  if (!v.Requests) {
    w.Null();
  } else {
    w.BeginArray();
    for (const record::Any& r : *v.Requests) ORVALO_TRY(w.Value(record::Ref::Of(r)));
    w.EndArray();
  }
  w.EndObject();
  return Ok();
}

// A null value or null Requests clears the list, while an object without the key leaves it
// untouched.
Status OrvaloFromJson(RegistrationData& v, const record::Json& j) {
  if (j.is_null()) {
    v.Requests.reset();
    return Ok();
  }
  if (!j.is_object()) return Unexpected(record::ErrDecode.Wrap("registration data"));
  auto it = j.find("Requests");
  if (it == j.end()) return Ok();
  if (it->is_null()) {
    v.Requests.reset();
    return Ok();
  }
  if (!it->is_array()) return Unexpected(record::ErrDecode.Wrap("registration requests"));
  // Without a form of the game's type nothing can hold the requests.
  if (!v.NewForm) return Ok();
  // Gathered in a local list and moved in at the end, so a request that fails to decode leaves the
  // earlier list as it was.
  std::vector<record::Any> requests;
  requests.reserve(it->size());
  for (const record::Json& item : *it) {
    // The stored JSON does not name the form's type. A new form from NewForm supplies it, and the
    // item is decoded into that form.
    record::Any form = v.NewForm();
    ORVALO_TRY(record::DecodeValue(item, record::Ref::Of(form)));
    requests.push_back(std::move(form));
  }
  v.Requests = std::move(requests);
  return Ok();
}

// The pointer leads into the request itself and is valid only as long as that request stays in
// place. It is null when the value is not a registered form, and callers skip such requests.
const BaseRegistrationForm* BaseOfRequest(const record::Any& request) {
  const auto* f = PartAs<RegistrationForm>(request);
  return f ? &f->BaseRegistration() : nullptr;
}

Expected<record::Any*> RegistrationOptions::FindRequestByID(std::string_view id) {
  for (record::Any& r : Fill(RegistrationData.Requests)) {
    const BaseRegistrationForm* b = BaseOfRequest(r);
    if (b && b->ID.String() == id) return &r;
  }
  return Unexpected(ErrRegistrationRequestNotFound);
}

// With several requests from one driver, the first in the list is returned.
Expected<record::Any*> RegistrationOptions::FindRequestBySteamID(std::string_view steam_id) {
  for (record::Any& r : Fill(RegistrationData.Requests)) {
    const BaseRegistrationForm* b = BaseOfRequest(r);
    if (b && b->SteamID == steam_id) return &r;
  }
  return Unexpected(ErrRegistrationRequestNotFound);
}

std::string RegistrationOptions::EmailList(std::string_view status) const {
  // Stays unset for any status other than the three words below, and the addresses of all requests
  // are then listed. With "accepted", two accepted requests and one pending give two addresses
  // joined by a comma.
  std::optional<RegistrationStatus> only;
  if (status == "pending") only = RegistrationStatus::kPending;
  if (status == "accepted") only = RegistrationStatus::kAccepted;
  if (status == "rejected") only = RegistrationStatus::kRejected;
  std::vector<std::string> emails;
  for (const record::Any& r : Items(RegistrationData.Requests)) {
    const BaseRegistrationForm* b = BaseOfRequest(r);
    if (!b || b->Email.empty()) continue;
    if (only && b->Status != *only) continue;
    emails.push_back(b->Email);
  }
  return fmt::format("{}", fmt::join(emails, ","));
}

ExtraShowConditions RegistrationOptions::ShowConditions() const {
  const auto* o = PartAs<championships::GameRegistrationFormOptions>(GameRegistrationFormOptions);
  return o ? o->ShowConditions() : ExtraShowConditions();
}

// ---- Construction ----

Championship NewChampionship() {
  Championship c;
  c.ID = Uuid::NewV4();
  c.Created = Time::Now();
  c.Points = DefaultChampionshipPoints;
  c.PointsPenalties.emplace();
  c.LoopingPracticeSessionDuration = 120;
  const ManagerConfig* cfg = Config();
  // Config() may return null, so the pointer is tested before the name is read; without a
  // configuration the option is off.
  c.AutomaticallyStopServerOnEventCompletion = cfg && cfg->Game.Name == "Assetto Corsa EVO";
  return c;
}

// The preset is tested before anything is built, so an event always starts with data championships
// can read. Its ID is filled in by UpdatePreset, not here.
Expected<ChampionshipEvent> NewChampionshipEvent(orvalo::Preset p) {
  if (!ChampionshipPresetOf(p)) return Unexpected(ErrPresetNotChampionshipPreset);
  ChampionshipEvent e;
  e.Created = Time::Now();
  e.ChampionshipPointsMultiplier = 1;
  e.Teams.emplace();
  e.PointsPenalties.emplace();
  ORVALO_TRY(e.UpdatePreset(std::move(p)));
  return e;
}

Status ChampionshipEvent::UpdatePreset(orvalo::Preset p) {
  // An event goes by its preset's ID, so giving it another preset changes the ID FindEventByID
  // knows it by. The ID is copied before p is moved from, and the sessions are synchronised last
  // so that they follow the new preset.
  ID = p.ID;
  Preset = std::move(p);
  return SyncSessions();
}

// ---- Progress and entry list ----

int Championship::Progress() const {
  // Every session is one unit, and every leaderboard with an ID is a unit that counts as done at
  // once. One finished session out of three plus one such leaderboard gives 2 * 100 / 4 = 50.
  int units = 0, done = 0;
  for (const ChampionshipEvent& e : Items(Events)) {
    for (const ChampionshipSession& s : Items(e.Sessions)) {
      units++;
      if (s.Completed()) done++;
    }
  }
  for (const ChampionshipLeaderboard& l : Items(Leaderboards)) {
    if (l.LeaderboardID.IsNil()) continue;
    units++;
    done++;
  }
  if (units == 0) return 0;
  // The division rounds down, so 199 of 200 gives 99 and 100 is reached only when everything is
  // done. The 64-bit step keeps the multiplication from overflowing.
  return static_cast<int>(static_cast<int64_t>(done) * 100 / units);
}

// Progress is 0 without units, so 100 means there is at least one.
bool Championship::Completed() const { return Progress() == 100; }

namespace {

std::vector<Entrant> EntrantsOf(const record::Any& entry_list) {
  const auto* l = PartAs<EntryList>(entry_list);
  return l ? l->ChampionshipEntrants() : std::vector<Entrant>();
}

}  // namespace

bool Championship::EntryListHasTeams() const {
  // Kept in a variable because EntrantsOf returns a new vector on each call, and begin and end
  // must come from the same one.
  auto e = EntrantsOf(EntryList);
  return std::any_of(e.begin(), e.end(), [](const Entrant& x) { return !x.Team.empty(); });
}

bool Championship::EntryListHasCars() const {
  auto e = EntrantsOf(EntryList);
  return std::any_of(e.begin(), e.end(), [](const Entrant& x) { return !x.CarModel.empty(); });
}

bool Championship::EntryListHasRaceNumbers() const {
  auto e = EntrantsOf(EntryList);
  // Race number 0 counts as a number; only values below it mean none.
  return std::any_of(e.begin(), e.end(), [](const Entrant& x) { return x.Number >= 0; });
}

// An entry list that takes no sign-ups has no free slot, however few entrants it holds. With a
// limit of 0 the default applies: 99 entrants leave room and 100 do not.
bool Championship::HasFreeSlotInEntryList() const {
  const auto* l = PartAs<EntryListWithRegistrationForm>(EntryList);
  if (!l) return false;
  int max = l->MaxNumEntrants();
  if (max == 0) max = kDefaultMaxNumEntrants;
  return static_cast<int64_t>(EntrantsOf(EntryList).size()) < max;
}

// All conditions must hold together. A zero deadline means there is none, and at the very moment
// of a set deadline registration is already closed.
bool Championship::IsAcceptingRegistrations() const {
  const Time& deadline = RegistrationForm.RegistrationDeadline;
  return RegistrationForm.Enabled && Progress() < 100 && HasFreeSlotInEntryList() &&
         (deadline.IsZero() || Time::Now().Before(deadline));
}

int Championship::NumPendingRegistrations() const {
  int n = 0;
  for (const record::Any& r : Items(RegistrationForm.RegistrationData.Requests)) {
    const BaseRegistrationForm* b = BaseOfRequest(r);
    if (b && b->Status == RegistrationStatus::kPending) n++;
  }
  return n;
}

// Leaves out a part that is zero: 120 gives "2 hours", 61 gives "1 hour 1 minute" and 0 gives "0
// minutes".
std::string Championship::LoopingPracticeSessionDurationString() const {
  int minutes = LoopingPracticeSessionDuration;
  int hours = minutes / 60;
  minutes %= 60;
  auto unit = [](int n, std::string_view word) { return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s"); };
  if (hours == 0) return unit(minutes, "minute");
  if (minutes == 0) return unit(hours, "hour");
  return unit(hours, "hour") + " " + unit(minutes, "minute");
}

// ---- Events and leaderboards ----

Expected<ChampionshipEvent*> Championship::FindEventByID(std::string_view id) {
  // IDs are compared in their text form, so malformed text simply matches nothing and ends as
  // ErrEventNotFound.
  for (ChampionshipEvent& e : Fill(Events)) {
    if (e.ID.String() == id) return &e;
  }
  return Unexpected(ErrEventNotFound);
}

Expected<const ChampionshipEvent*> Championship::FindEventByID(std::string_view id) const {
  for (const ChampionshipEvent& e : Items(Events)) {
    if (e.ID.String() == id) return &e;
  }
  return Unexpected(ErrEventNotFound);
}

void Championship::AddEvent(ChampionshipEvent e) { Fill(Events).push_back(std::move(e)); }

// Removes the first event with this ID and does nothing when there is none; the caller is not told
// which happened.
void Championship::DeleteEvent(std::string_view id) {
  if (!Events) return;
  auto it = std::find_if(Events->begin(), Events->end(), [&](const ChampionshipEvent& e) { return e.ID.String() == id; });
  if (it != Events->end()) Events->erase(it);
}

// Unlike FindEventByID, a missing entry is reported as null and not as an error.
ChampionshipLeaderboard* Championship::GetLeaderboardByID(std::string_view id) {
  if (!Leaderboards) return nullptr;
  for (ChampionshipLeaderboard& l : *Leaderboards) {
    if (l.LeaderboardID.String() == id) return &l;
  }
  return nullptr;
}

void Championship::DeleteLeaderboard(std::string_view id) {
  if (!Leaderboards) return;
  auto it = std::find_if(Leaderboards->begin(), Leaderboards->end(),
                         [&](const ChampionshipLeaderboard& l) { return l.LeaderboardID.String() == id; });
  if (it != Leaderboards->end()) Leaderboards->erase(it);
}

// RegistrationData and ChampionshipTab are not in this list because their JSON functions are
// written by hand above.
ORVALO_RECORD_DEFINE(ChampionshipSessionMeta);
ORVALO_RECORD_DEFINE(ChampionshipSession);
ORVALO_RECORD_DEFINE(PointsPenaltyWithReason);
ORVALO_RECORD_DEFINE(ChampionshipEvent);
ORVALO_RECORD_DEFINE(ChampionshipLeaderboard);
ORVALO_RECORD_DEFINE(BaseRegistrationForm);
ORVALO_RECORD_DEFINE(ExtraQuestion);
ORVALO_RECORD_DEFINE(RegistrationOptions);
ORVALO_RECORD_DEFINE(ChampionshipDetails);
ORVALO_RECORD_DEFINE(ChampionshipEventOptions);
ORVALO_RECORD_DEFINE(ChampionshipDisplayOptions);
ORVALO_RECORD_DEFINE(Championship);

}  // namespace orvalo::championships
