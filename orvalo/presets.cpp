/*
 * Carries presets between the edit form, imported JSON, the store, the search index and the
 * scheduler. SavePreset finds or makes a preset, reads its schedules, decodes the event form into
 * its data and settles the scheduler, then ends in UpsertPreset, which importing and starring
 * share. UpsertPreset indexes before it stores, so an index error leaves the stored preset as it
 * was. What an event can do, such as name itself or list its entrants, is asked of its data
 * through PresetDataAs, and a null answer picks a fallback or skips the step.
 */
#include "orvalo/presets.h"

#include <charconv>
#include <filesystem>

#include "libs/audit/audit.h"
#include "libs/core/files.h"
#include "libs/formulate/encoder.h"
#include "orvalo/base_install.h"
#include "orvalo/config_record.h"
#include "orvalo/autofill_record.h"
#include "orvalo/formulate.h"
#include "orvalo/preset_data.h"
#include "orvalo/recurrence_rule.h"
#include "pkg/logging/logging.h"
#include "orvalo/presets_record.h"

namespace orvalo {

const Error ErrInvalidPreset = Error::New("orvalo: invalid preset");
const Error ErrPresetPageNotFound = Error::New("orvalo: preset page not found");
const Error ErrScheduleValuesMissing = Error::New("orvalo: posted schedule values are missing");

namespace {

constexpr std::string_view kNewPresetName = "New Preset";

// Null for an absent field and for an index past its last value alike. The pointer leads into form
// and lives no longer than it.
const std::string* Nth(const formulate::FormValues& form, std::string_view name, size_t i) {
  auto it = form.find(std::string(name));
  if (it == form.end() || i >= it->second.size()) return nullptr;
  return &it->second[i];
}

std::string ValueOr(const formulate::FormValues& form, std::string_view name, size_t i = 0) {
  const std::string* v = Nth(form, name, i);
  return v ? *v : std::string();
}

// A number of exactly n digits.
bool Digits(std::string_view s, size_t n, int& out) {
  if (s.size() != n) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end test refuses text such as "1x", where from_chars stops after the 1 without an error.
  return ec == std::errc() && p == s.data() + s.size();
}

// "YYYY-MM-DDTHH:MM" on a 24-hour clock, in loc.
Expected<Time> ParseScheduleTime(const std::string& text, const Location& loc) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  auto bad = [&] { return Unexpected(Error::Format("orvalo: cannot parse schedule time {:?}", text)); };
  // The length is tested first, so the fixed positions read here and below exist:
  // "2024-03-05T18:30" has 16 characters.
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':') return bad();
  std::string_view s = text;
  if (!Digits(s.substr(0, 4), 4, y) || !Digits(s.substr(5, 2), 2, mo) || !Digits(s.substr(8, 2), 2, d) ||
      !Digits(s.substr(11, 2), 2, h) || !Digits(s.substr(14, 2), 2, mi)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table allows February 29 days, and this decides whether the 29th stands: 2000 is a leap
  // year through the 400 rule, 1900 is not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month range is tested before kDays[mo - 1] is read; in another order a month of 0 or 13
  // would index outside the table.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59) {
    return bad();
  }
  return Time::Date(y, mo, d, h, mi, 0, 0, loc);
}

// An unknown zone name does not fail the save: it is logged and the server's own zone is used, so
// the same clock time may then mean another instant. No name at all means UTC.
Location ScheduleZone(const std::string& name) {
  if (name.empty()) return Location::UTC();
  auto loc = Location::Load(name);
  if (loc) return *loc;
  logging::WithError(loc.error()).Errorf("Error loading timezone for: {}, using server local timezone instead.", name);
  return Location::Local();
}

}  // namespace

// ---- Preset methods that ask the game data ----

std::string Preset::Description(bool flag) const {
  auto* d = PresetDataAs<PresetDescription>(Data);
  return d ? d->GetDescription(flag) : std::string();
}

// The plain preset serves both when the data has no decorator and when the decorator yields
// nothing, so callers get a value either way.
record::Any Preset::GetDecorated() const {
  if (auto* d = PresetDataAs<PresetDecorator>(Data)) {
    if (auto decorated = d->GetDecorated(*this)) return record::Any::Of(*decorated);
  }
  return record::Any::Of(*this);
}

// ---- PresetManager ----

PresetManager::PresetManager(std::shared_ptr<ManagerStore> store, std::shared_ptr<GameDetails> game,
                             std::shared_ptr<PresetScheduler> scheduler, std::shared_ptr<search::Index> index)
    : store_(std::move(store)), game_(std::move(game)), scheduler_(std::move(scheduler)), index_(std::move(index)) {}

std::shared_ptr<PresetManager> NewPresetManager(std::shared_ptr<ManagerStore> store, std::shared_ptr<GameDetails> game,
                                                std::shared_ptr<PresetScheduler> scheduler) {
  std::string folder =
      (std::filesystem::path(BaseServerInstallPath()) / "_manager" / "search-indices" / "presets").string();
  return std::make_shared<PresetManager>(std::move(store), std::move(game), std::move(scheduler),
                                         search::NewSearchIndex(folder, "presets"));
}

Status PresetManager::Init() {
  ORVALO_TRY(index_->Init(*this));
  // A store without presets yet has no folder, and a watch needs one.
  const std::string folder = (std::filesystem::path(store_->BaseDir()) / "presets").string();
  ORVALO_TRY(MakeFolders(folder, 0700));  // as the store makes its folders
  return index_->WatchFolder(folder);
}

Expected<std::vector<search::IndexableItem>> PresetManager::ListIndexableItems() {
  auto presets = store_->ListPresets();
  if (!presets) return Unexpected(presets.error());
  std::vector<search::IndexableItem> out;
  for (const Preset& p : *presets) {
    // UpsertPreset leaves out the same two kinds, so a rebuilt index and one kept up item by item
    // hold the same presets.
    if (p.IsDefaultPreset() || !p.ChampionshipID.IsNil()) continue;
    out.push_back({p.IndexID(), p.GetDecorated()});
  }
  return out;
}

Expected<PresetPage> PresetManager::SearchPresets(const Context& ctx, int page, std::string_view query,
                                                  std::string_view sort) {
  // Widened before multiplying, as a large page number times 25 would overflow an int. A negative
  // page searches from 0 here and is refused below, once the total is known.
  int64_t from = static_cast<int64_t>(std::max(page, 0)) * kPresetsPerPage;
  auto result = index_->Search(ctx, query, from, kPresetsPerPage, sort, "-Updated");
  if (!result) return Unexpected(result.error());
  int64_t total = static_cast<int64_t>(result->Total);
  // With 60 hits, 60 / 25 is 2, so pages 0 to 2 pass; with no hits page 0 still passes and gives
  // an empty page.
  if (page < 0 || page > total / kPresetsPerPage) return Unexpected(ErrPresetPageNotFound);
  PresetPage out;
  // Rounds up: 60 hits give 84 / 25 = 3 pages, listed as 0, 1 and 2.
  int64_t pages = (total + kPresetsPerPage - 1) / kPresetsPerPage;
  for (int i = 0; i < pages; ++i) out.Pages.push_back(i);
  for (const std::string& id : result->Hits) {
    auto p = store_->FindPresetByID(id);
    // A hit that cannot be loaded is logged and left out, so a page may show fewer presets than
    // the index counted for it.
    if (!p) {
      logging::WithError(p.error()).Errorf("could not load preset: {}", id);
      continue;
    }
    out.Presets.push_back(std::move(*p));
  }
  // Moved only now, because the loop above still reads its hits.
  out.Result = std::move(*result);
  return out;
}

Status PresetManager::ImportPreset(const Context& ctx, std::string_view json) {
  Preset p;  // the data stays as it came
  ORVALO_TRY(record::Decode(json, p));
  // Decoded the way every later load decodes it, so a payload that is not the
  // game's event is refused now rather than stored and never loaded again.
  Preset typed = store_->PreTypedPreset();
  // The typed copy is only a check and is dropped afterwards; p, with its data untouched, is what
  // gets stored.
  if (auto st = record::Decode(json, typed); !st) return Unexpected(st.error().Wrap("preset data"));
  if (p.ID.IsNil()) return Unexpected(ErrInvalidPreset);
  // Scheduling comes before storing, so a schedule that is refused stops the import before the
  // preset is saved.
  if (p.ScheduleEnabled && !p.Schedules.empty()) ORVALO_TRY(scheduler_->AddToSchedule(ctx, p));
  return UpsertPreset(ctx, p);
}

// Prefers the event as a typed record, since capabilities can be asked only of a registered type.
// Data that is no record is kept as raw JSON, and a game without default data gives an empty
// value.
record::Any PresetManager::DefaultData() const {
  ConfigFile def = game_->DefaultPreset();
  if (record::Any typed = RecordOf(def.Data.get()); typed.HasValue()) return typed;
  if (def.Data) return record::Any::Of(record::Json(def.Data->ToJSON()));
  return record::Any();
}

record::Any PresetManager::LoadDefaultPresetData() const {
  auto p = store_->LoadDefaultPreset();
  if (p && p->Data.HasValue()) return std::move(p->Data);
  return DefaultData();
}

Status PresetManager::ReadSchedules(const formulate::FormValues& form, Preset& p) const {
  // The number of rows in the posted schedule table; a negative count is taken as 0.
  size_t n = static_cast<size_t>(std::max<int64_t>(formulate::FormValueAsInt(ValueOr(form, "NumServers")), 0));
  // Each list must hold a value for every row, because the loop below dereferences Nth without a
  // null test. PresetRecurrenceRule is not required and so is read through ValueOr.
  for (const char* list : {"PresetScheduledServerID", "PresetScheduledTimezone", "PresetScheduledDate",
                           "PresetScheduledTime"}) {
    auto it = form.find(list);
    size_t have = it == form.end() ? 0 : it->second.size();
    if (have < n) return Unexpected(ErrScheduleValuesMissing.Wrapf("{} has {} of {} values", list, have, n));
  }
  std::map<int, PresetSchedule> schedules;
  for (size_t i = 0; i < n; ++i) {
    const std::string& server_text = *Nth(form, "PresetScheduledServerID", i);
    int server = 0;
    auto [end, ec] = std::from_chars(server_text.data(), server_text.data() + server_text.size(), server);
    if (ec != std::errc() || end != server_text.data() + server_text.size()) {
      return Unexpected(Error::Format("orvalo: schedule server ID {:?} is not a number", server_text));
    }
    const std::string& date = *Nth(form, "PresetScheduledDate", i);
    const std::string& clock = *Nth(form, "PresetScheduledTime", i);
    // A row without a date or a time means no schedule for that server. As the whole map is
    // replaced at the end, this also clears one it had before.
    if (date.empty() || clock.empty()) continue;
    Location zone = ScheduleZone(*Nth(form, "PresetScheduledTimezone", i));
    auto at = ParseScheduleTime(date + "T" + clock, zone);
    if (!at) return Unexpected(at.error());
    PresetSchedule s;
    s.ScheduledTime = *at;
    s.InitialScheduledTime = *at;
    std::string rule = ValueOr(form, "PresetRecurrenceRule", i);
    // Presets of a championship do not recur, so p.ChampionshipID must be set before this method
    // is called.
    if (!rule.empty() && p.ChampionshipID.IsNil()) {
      auto text = RecurrenceRuleWithStart(rule, *at);
      if (!text) return Unexpected(text.error());
      s.RecurrenceEnabled = true;
      // The rule is kept as posted for showing and editing, beside the form that carries the start
      // time.
      s.RecurrenceRuleBase = rule;
      s.RecurrenceRule = std::move(*text);
    }
    // If a server ID is posted twice, the later row wins.
    schedules[server] = std::move(s);
  }
  // Assigned only after every row has parsed, so an error leaves the preset's former schedules in
  // place.
  p.Schedules = std::move(schedules);
  return Ok();
}

Status PresetManager::DecodeEventForm(httpd::Request& r, httpd::ResponseWriter& w, Preset& p) const {
  ConfigFile def = game_->DefaultPreset();
  // The form is decoded into existing data, whose type decides the fields, so a new preset needs
  // the game's default first.
  if (!p.Data.HasValue()) p.Data = DefaultData();
  // The type of the game's default event decides whether a separate form record stands in for the
  // data. The pointer leads into def, which must outlive it.
  auto* override_ = dynamic_cast<const PresetFormOverride*>(def.Data.get());
  if (!override_) return DecodeFormData(r, w, p.Data.ref(), "preset");
  auto form = override_->ToForm(*game_);
  if (!form) return Unexpected(form.error());
  // The posted values go over a form made from the game's defaults, and FromForm then carries the
  // result into the preset's own data.
  ORVALO_TRY(DecodeFormData(r, w, form->ref(), "preset"));
  auto* target = PresetDataAs<PresetFormOverride>(p.Data);
  if (!target) return Unexpected(Error::New("orvalo: the preset's data does not take the game's event form"));
  return target->FromForm(*form);
}

Expected<Preset> PresetManager::SavePreset(httpd::Request& r, httpd::ResponseWriter& w, std::string_view id,
                                           const Uuid& championship_id) {
  auto form = formulate::ParseRequestForm(r);
  if (!form) return Unexpected(form.error());
  bool created = false;
  auto found = store_->FindPresetByID(id);
  Preset p;
  if (found) {
    p = std::move(*found);
  } else if (found.error().Is(ErrPresetNotFound)) {
    p = NewPreset("");
    created = true;
  } else {
    return Unexpected(found.error());
  }
  p.Name = ValueOr(*form, "Name");
  p.ScheduleEnabled = ValueOr(*form, "PresetScheduleEnabled") == "1";
  p.ChampionshipID = championship_id;
  ORVALO_TRY(ReadSchedules(*form, p));
  ORVALO_TRY(DecodeEventForm(r, w, p));
  // A new preset left without a name of its own takes the event's. This must follow
  // DecodeEventForm, as the name comes from the posted event data.
  if (created && (p.Name.empty() || p.Name == kNewPresetName)) {
    if (auto* namer = PresetDataAs<PresetNamer>(p.Data)) p.Name = namer->PresetName();
  }
  // The scheduler is settled before the preset is stored, so a schedule it refuses ends the save
  // before UpsertPreset.
  if (p.ScheduleEnabled) {
    ORVALO_TRY(scheduler_->AddToSchedule(r.ctx, p));
  } else {
    scheduler_->RemoveFromSchedule(r.ctx, p.ID.String(), -1);
  }
  if (auto st = UpsertPreset(r.ctx, p); !st) return Unexpected(st.error());
  return p;
}

Status PresetManager::UpsertPreset(const Context& ctx, Preset& p) {
  if (p.ChampionshipID.IsNil()) {
    // Stamped before indexing, so the index sorts by the new time. The default preset is stamped
    // too but not indexed, and a championship's preset is neither.
    p.Updated = Time::Now();
    if (!p.IsDefaultPreset()) ORVALO_TRY(index_->IndexItem({p.IndexID(), p.GetDecorated()}));
  }
  if (auto* with = PresetDataAs<PresetWithEntrants>(p.Data)) {
    for (AutoFillEntrant& e : with->AutoFillEntrants()) {
      // Auto-fill entries are a convenience: a failure is logged and the preset is still saved.
      if (auto st = store_->UpsertAutoFillEntrant(ctx, e, false); !st) {
        logging::WithError(st.error()).Errorf("Could not save entrant for autofill");
      }
    }
  }
  return store_->UpsertPreset(ctx, p);
}

Status PresetManager::DeletePreset(const Context& ctx, std::string_view id) {
  scheduler_->RemoveFromSchedule(ctx, std::string(id), -1);
  // An index error returns here with the preset unscheduled but still stored, so the delete can be
  // tried again.
  ORVALO_TRY(index_->DeIndexItem(std::string(id)));
  return store_->DeletePreset(ctx, id);
}

Status PresetManager::ToggleStarPreset(const Context& ctx, std::string_view id) {
  auto p = store_->FindPresetByID(id);
  if (!p) return Unexpected(p.error());
  p->Starred = !p->Starred;
  // Going through UpsertPreset also renews Updated, so starring or unstarring moves a preset to
  // the top of the date order.
  return UpsertPreset(ctx, *p);
}

Expected<Preset> PresetManager::ClonePreset(const Preset& p) const {
  auto text = record::Encode(p);
  if (!text) return Unexpected(text.error());
  Preset clone = NewPreset("");
  // Typed data is put in place first so that decoding fills the game's event type; the encoded
  // text then overwrites the new preset's own fields, its ID among them.
  clone.Data = DefaultData();
  ORVALO_TRY(record::Decode(*text, clone));
  return clone;
}

ORVALO_RECORD_DEFINE(PresetSchedule);
ORVALO_RECORD_DEFINE(Preset);
ORVALO_RECORD_DEFINE(DecoratedPreset);

}  // namespace orvalo
