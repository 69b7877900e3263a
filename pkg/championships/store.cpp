/*
 * Loads and saves championships while keeping each in step with its event presets and the parts
 * the game bridge supplies. On a read, the collection decodes into an object built by ForDecoding,
 * then Complete repairs missing parts, attaches presets and applies overrides. On a save, the
 * presets are written ahead of the record, so a preset that fails to save stops the record from
 * being written.
 */
#include "pkg/championships/store.h"

#include <algorithm>

#include "libs/audit/audit.h"
#include "orvalo/config.h"
#include "pkg/logging/logging.h"

namespace orvalo::championships {

// manager_ must be declared ahead of championships_, whose initializer dereferences it. The make
// callback reaches bridge_ through this.
Store::Store(std::shared_ptr<ManagerStore> manager, std::shared_ptr<PresetBridge> bridge)
    : manager_(std::move(manager)),
      bridge_(std::move(bridge)),
      championships_(*manager_, {.folder = "championships",
                                 .noun = "championship",
                                 .save_action = "Save championship",
                                 .not_found = &ErrChampionshipNotFound,
                                 .stamp = Stamp::kUpdated,
                                 .make = [this] { return ForDecoding(); },
                                 .order = [](const Championship& a, const Championship& b) {
                                   // The swapped operands put the later time first: with a at
                                   // 10:00 and b at 09:00, b.Updated < a.Updated holds, so a
                                   // leads.
                                   return b.Updated < a.Updated;
                                 },
                                 // Every view of a championship's page reads it whole.
                                 .keep_decoded = 8}) {}

Championship Store::Prepared() const {
  Championship c;
  c.EntryList = bridge_->CanEntryList() ? bridge_->NewEntryList() : NewNoEntryList();
  if (bridge_->CanRegisterEntrants()) {
    c.RegistrationForm.GameRegistrationFormOptions = bridge_->RegistrationFormOptions();
  }
  return c;
}

Championship Store::ForDecoding() const {
  Championship c = Prepared();
  if (!bridge_->CanRegisterEntrants()) return c;
  // Every request comes back as the form a new sign-up would get.
  auto shape = std::make_shared<Championship>(Prepared());
  // The closure shares ownership of shape, so it stays usable after c is moved or copied. Prepared
  // sets no NewForm, so shape never holds the closure that holds it.
  c.RegistrationForm.RegistrationData.NewForm = [shape] {
    const auto* list = PartAs<EntryListWithRegistrationForm>(shape->EntryList);
    if (!list) return record::Any();
    record::Any form = list->NewRegistrationForm(shape->RegistrationForm);
    // The site key is read when a form is made, so it follows the configuration of that moment;
    // with none loaded, the form is left as built.
    if (auto* f = PartAs<RegistrationForm>(form); f && Config()) {
      f->BaseRegistration().Recaptcha.SiteKey = Config()->Recaptcha.SiteKey;
    }
    return form;
  };
  return c;
}

Expected<Championship> Store::FindChampionshipByID(std::string_view id) const {
  auto c = championships_.Find(id);
  if (!c) return Unexpected(c.error());
  ORVALO_TRY(Complete(*c));
  return c;
}

Status Store::Complete(Championship& c) const {
  // A deleted record skips the joins below, so a lost or unreadable preset cannot make it fail to
  // load.
  if (c.IsDeleted()) return Ok();
  // A game without entry lists replaces even a stored one; otherwise only an empty slot is filled.
  if (!bridge_->CanEntryList()) {
    c.EntryList = NewNoEntryList();
  } else if (!c.EntryList.HasValue()) {
    c.EntryList = bridge_->NewEntryList();
  }
  if (bridge_->CanRegisterEntrants() && !c.RegistrationForm.GameRegistrationFormOptions.HasValue()) {
    c.RegistrationForm.GameRegistrationFormOptions = bridge_->RegistrationFormOptions();
  }
  if (!c.Events) return Ok();
  std::vector<ChampionshipEvent> kept;
  for (ChampionshipEvent& e : *c.Events) {
    auto preset = manager_->FindPresetByID(e.ID.String());
    if (!preset) {
      // Only a preset that is gone makes an orphan: any other failure would drop
      // the event, and the next save would delete it with its results.
      if (!preset.error().Is(ErrPresetNotFound) && !preset.error().Is(ErrPresetDeleted)) {
        return Unexpected(preset.error().Wrapf("championship {} event {}", c.ID.String(), e.ID.String()));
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
  // Runs once the pruned list is back in c, so the bridge sees only events with a preset attached.
  // The first failure ends the load.
  for (ChampionshipEvent& e : *c.Events) ORVALO_TRY(bridge_->ApplyChampionshipEventOverrides(c, e));
  return Ok();
}

Expected<std::vector<Championship>> Store::ListChampionships() const {
  auto all = championships_.List();
  if (!all) {
    if (all.error().Is(ErrFileNotFound)) return std::vector<Championship>();
    return Unexpected(all.error());
  }
  std::vector<Championship> out;
  for (Championship& c : *all) {
    // A failed Complete hides that championship alone; the others are still listed.
    if (Complete(c)) out.push_back(std::move(c));
  }
  return out;
}

Status Store::UpsertChampionship(const Context& ctx, Championship& c) {
  std::vector<ChampionshipEvent> none;
  // Null Events falls back to the empty vector, so the loop does nothing and the record is still
  // saved.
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
  return championships_.Upsert(ctx, c);
}

Status Store::DeleteChampionship(const Context& ctx, Championship& c) {
  // The mark is set on the caller's object before the write, and stays there if the write fails.
  c.Deleted = Time::Now();
  return championships_.Save(audit::WithAction(ctx, "Delete championship"), c);
}

}  // namespace orvalo::championships
