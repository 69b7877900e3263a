#include "pkg/championships/store.h"

#include <algorithm>

#include "libs/audit/audit.h"
#include "orvalo/config.h"
#include "pkg/logging/logging.h"

namespace orvalo::championships {

namespace {

constexpr std::string_view kFolder = "championships";

// The file of a canonical UUID; nothing for any other text.
std::optional<std::string> KeyOf(std::string_view id) {
  auto uuid = Uuid::Parse(id);
  if (!uuid || uuid->String() != id) return std::nullopt;
  return fmt::format("{}/{}.json", kFolder, id);
}

}  // namespace

Championship Store::Prepared() const {
  Championship c;
  c.EntryList = bridge_->CanEntryList() ? bridge_->NewEntryList() : NewNoEntryList();
  if (bridge_->CanRegisterEntrants()) {
    c.RegistrationForm.GameRegistrationFormOptions = bridge_->RegistrationFormOptions();
  }
  return c;
}

Expected<Championship> Store::FindChampionshipByID(std::string_view id) const {
  auto key = KeyOf(id);
  if (!key) return Unexpected(ErrChampionshipNotFound);
  Championship c = Prepared();
  if (bridge_->CanRegisterEntrants()) {
    // Every request comes back as the form a new sign-up would get.
    std::shared_ptr<Championship> shape = std::make_shared<Championship>(Prepared());
    c.RegistrationForm.RegistrationData.NewForm = [shape] {
      const auto* list = PartAs<EntryListWithRegistrationForm>(shape->EntryList);
      if (!list) return record::Any();
      record::Any form = list->NewRegistrationForm(shape->RegistrationForm);
      if (auto* f = PartAs<RegistrationForm>(form); f && Config()) {
        f->BaseRegistration().Recaptcha.SiteKey = Config()->Recaptcha.SiteKey;
      }
      return form;
    };
  }
  Status st = manager_->DecodeFile(*key, c);
  if (!st) {
    if (st.error().Is(ErrFileNotFound)) return Unexpected(ErrChampionshipNotFound);
    return Unexpected(st.error());
  }
  if (c.IsDeleted()) return c;

  if (!bridge_->CanEntryList()) {
    c.EntryList = NewNoEntryList();
  } else if (!c.EntryList.HasValue()) {
    c.EntryList = bridge_->NewEntryList();
  }
  if (bridge_->CanRegisterEntrants() && !c.RegistrationForm.GameRegistrationFormOptions.HasValue()) {
    c.RegistrationForm.GameRegistrationFormOptions = bridge_->RegistrationFormOptions();
  }

  if (!c.Events) return c;
  std::vector<ChampionshipEvent> kept;
  for (ChampionshipEvent& e : *c.Events) {
    auto preset = manager_->FindPresetByID(e.ID.String());
    if (!preset) {
      // Only a preset that is gone makes an orphan: any other failure would drop
      // the event, and the next save would delete it with its results.
      if (!preset.error().Is(ErrPresetNotFound) && !preset.error().Is(ErrPresetDeleted)) {
        return Unexpected(preset.error().Wrapf("championship {} event {}", id, e.ID.String()));
      }
      logging::WithError(preset.error())
          .Debugf("Found orphaned Championship Event. Expected preset with ID: {}, but it could not be found",
                  e.ID.String());
      continue;
    }
    e.Preset = std::move(*preset);
    kept.push_back(std::move(e));
  }
  *c.Events = std::move(kept);
  for (ChampionshipEvent& e : *c.Events) ORVALO_TRY(bridge_->ApplyChampionshipEventOverrides(c, e));
  return c;
}

Expected<std::vector<Championship>> Store::ListChampionships() const {
  auto names = manager_->ListFiles(kFolder);
  if (!names) {
    if (names.error().Is(ErrFileNotFound)) return std::vector<Championship>();
    return Unexpected(names.error());
  }
  std::vector<Championship> out;
  for (const std::string& name : *names) {
    auto c = FindChampionshipByID(name);
    if (!c || c->IsDeleted()) continue;
    out.push_back(std::move(*c));
  }
  std::stable_sort(out.begin(), out.end(), [](const Championship& a, const Championship& b) { return b.Updated < a.Updated; });
  return out;
}

Status Store::UpsertChampionship(const Context& ctx, Championship& c) {
  std::vector<ChampionshipEvent> none;
  for (ChampionshipEvent& e : c.Events ? *c.Events : none) {
    if (!e.Preset) {
      logging::Warnf("Championship Event (ID: {}) has no linked preset and could not be saved.", e.ID.String());
      continue;
    }
    if (e.Preset->IsDeleted()) continue;
    e.Preset->ChampionshipName = c.Name;
    e.Preset->Inactive = c.Inactive;
    ORVALO_TRY(manager_->UpsertPreset(ctx, *e.Preset));
  }
  c.Updated = Time::Now();
  return manager_->EncodeFile(audit::WithAction(ctx, "Save championship"), *KeyOf(c.ID.String()), c);
}

Status Store::DeleteChampionship(const Context& ctx, Championship& c) {
  c.Deleted = Time::Now();
  return manager_->EncodeFile(audit::WithAction(ctx, "Delete championship"), *KeyOf(c.ID.String()), c);
}

}  // namespace orvalo::championships
