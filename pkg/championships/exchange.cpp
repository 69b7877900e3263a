// Export and import of whole championships.
#include "pkg/championships/exchange.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "libs/httpd/multipart.h"
#include "libs/record/json.h"
#include "orvalo/base_install.h"
#include "orvalo/config.h"
#include "orvalo/config_record.h"
#include "orvalo/game.h"
#include "orvalo/pages/pages.h"
#include "orvalo/presets_handler.h"
#include "orvalo/templates.h"
#include "pkg/apiutil/apiutil.h"
#include "pkg/championships/handler.h"
#include "pkg/championships/manager.h"
#include "pkg/championships/repairs.h"
#include "pkg/logging/logging.h"
#include "pkg/summernote/summernote.h"

namespace orvalo::championships {

const Error ErrGameNotFound = Error::New("championships: game not found");
const Error ErrExportNilID = Error::New("championships: export file holds a nil ID");

namespace {

const Error ErrNoImportFile = Error::New("championships: the form holds no file ChampionshipJSONFile");

constexpr size_t kImportMemoryBytes = size_t{10} << 20;
// Far beyond any real championship; a bigger upload is refused while it is read.
constexpr size_t kMaxImportBytes = size_t{64} << 20;

// Null when the request does not hold a registration form, so callers test it before use.
// Otherwise changes made through the pointer land in the request itself.
BaseRegistrationForm* BaseOf(record::Any& request) {
  auto* form = PartAs<RegistrationForm>(request);
  return form ? &form->BaseRegistration() : nullptr;
}

std::string ImagesFolder() { return summernote::ImageFolder(BaseServerInstallPath()); }

// The description with its stored images as data URIs, a whole HTML document.
Expected<std::string> InlineDescriptionImages(std::string_view html) {
  auto done = summernote::InlineImages(html, summernote::kImageURLPrefix, ImagesFolder());
  if (!done) return Unexpected(done.error());
  return std::move(done->html);
}
// The description with its data-URI images written to the image folder.
Expected<std::string> DeInlineDescriptionImages(std::string_view html) {
  auto done = summernote::DeInlineImages(html, summernote::kImageURLPrefix, ImagesFolder());
  if (!done) return Unexpected(done.error());
  return std::move(done->html);
}

// Refuses a file whose IDs would write over records that are not its own. A
// stored preset is the championship's when it names it, or when the stored
// championship of that ID has it as an event.
Status CheckImportIDs(const ManagerStore& store, const Championship& c, const Championship* stored_championship,
                      const std::vector<Preset>& presets) {
  // This also protects the owner test below: a preset that belongs to no championship carries a
  // nil owner, which a nil championship ID would equal.
  if (c.ID.IsNil()) return Unexpected(ErrExportNilID.Wrap("championship"));
  // The import pairs presets with events by index, so there must be at least as many. With 2
  // events and 3 presets, the third is neither checked here nor given to an event.
  const size_t events = Items(c.Events).size();
  if (presets.size() < events) {
    return Unexpected(Error::Format("championships: export file has {} events but {} presets", events, presets.size()));
  }
  // An event and its preset share one ID, so the stored events' IDs tell which presets this
  // championship may replace, even where the preset itself names no owner.
  std::set<Uuid> own;
  if (stored_championship) {
    for (const ChampionshipEvent& e : Items(stored_championship->Events)) own.insert(e.ID);
  }
  for (size_t i = 0; i < events; i++) {
    const Preset& p = presets[i];
    if (p.ID.IsNil()) return Unexpected(ErrExportNilID.Wrapf("preset {}", i));
    if (own.count(p.ID)) continue;
    // Read as stored, deleted or not: a deleted preset still names its owner.
    Preset stored;
    Status read = store.DecodeFile(fmt::format("presets/{}.json", p.ID.String()), stored);
    if (!read) {
      // No file under this ID means it is free to use. Any other read error refuses the import,
      // since the owner could not be determined.
      if (read.error().Is(ErrFileNotFound)) continue;
      return read;
    }
    if (stored.ChampionshipID != c.ID) {
      return Unexpected(Error::Format("championships: export file preset {} is already in use", p.ID.String()));
    }
  }
  return Ok();
}

// The file carries neither the password override nor the e-mails: replacing a
// stored championship keeps that record's.
void KeepPrivateParts(Championship& stored, Championship& c) {
  c.ServerPasswordOverride = stored.ServerPasswordOverride;
  std::map<Uuid, std::string> emails;
  // E-mails are matched by request ID and not by position, so they find their request even if the
  // file lists the requests in another order.
  for (record::Any& request : Fill(stored.RegistrationForm.RegistrationData.Requests)) {
    if (auto* base = BaseOf(request)) emails[base->ID] = base->Email;
  }
  // Leaves an absent list absent. Only requests in the file are filled in; a stored request the
  // file lacks is not brought back.
  if (!c.RegistrationForm.RegistrationData.Requests) return;
  for (record::Any& request : *c.RegistrationForm.RegistrationData.Requests) {
    auto* base = BaseOf(request);
    if (!base) continue;
    // A request unknown to the stored record keeps what the file gave it.
    if (auto it = emails.find(base->ID); it != emails.end()) base->Email = formulate::Email(it->second);
  }
}

}  // namespace

// Changes the championship it is given, so the caller must pass a copy that will not be saved.
void PrepareForExport(Championship& c) {
  c.ServerPasswordOverride = {};
  if (c.RegistrationForm.RegistrationData.Requests) {
    for (record::Any& request : *c.RegistrationForm.RegistrationData.Requests) {
      if (auto* base = BaseOf(request)) base->Email = formulate::Email();
    }
  }
  if (c.Leaderboards) {
    for (ChampionshipLeaderboard& l : *c.Leaderboards) l.Locked = true;
  }
}

// Returns an error instead of a partial file, so nothing may be sent before it has succeeded. A
// championship without an event list gives null for "Presets", which the import reads as no
// presets.
Expected<std::string> EncodeChampionshipExport(const Championship& c) {
  record::JsonWriter w;
  w.BeginObject();
  w.Key("Championship");
  ORVALO_TRY(w.Value(record::Ref::Of(c)));
  w.Key("Presets");
  if (!c.Events) {
    w.Null();
  } else {
    w.BeginArray();
    for (const ChampionshipEvent& e : *c.Events) {
      // Presets pair with events by position: one missing would shift the rest.
      if (!e.Preset) return Unexpected(ErrEventHasNoPreset.Wrapf("event {}", e.ID.String()));
      ORVALO_TRY(w.Value(record::Ref::Of(*e.Preset)));
    }
    w.EndArray();
  }
  w.EndObject();
  return apiutil::IndentCompactJSON(w.str());
}

Expected<Preset> ReadExportPreset(const record::Json& j) {
  // A missing configuration and an unregistered game name both end in the same error.
  const ManagerConfig* cfg = Config();
  std::shared_ptr<GameDetails> game = cfg ? GameByName(cfg->Game.Name) : nullptr;
  if (!game) return Unexpected(ErrGameNotFound);
  Preset p;
  // Must come before the decoding: it gives the payload its game type and its defaults, and the
  // file's values are then written over them. A field the file leaves out keeps the value set
  // here.
  p.Data = RecordOf(game->DefaultPreset().Data.get());
  ORVALO_TRY(record::DecodeValue(j, record::Ref::Of(p)));
  return p;
}

// Decodes and checks the whole file first and saves the championship last. The ID from the file
// decides between a new record and a replacement of the stored one.
Expected<Championship> ChampionshipManager::ImportChampionship(const Context& ctx, std::string_view file) {
  auto doc = record::Parse(file);
  if (!doc) return Unexpected(doc.error());
  if (!doc->is_object()) return Unexpected(record::ErrDecode.Wrap("championship export file"));

  // Read as a load reads a stored record, so the entry list and every sign-up
  // request come back as the game's own types.
  Championship c = NewChampionship();
  // Supplies empty values of the game's own types. They are moved in before decoding, because the
  // decoder fills what is already there.
  Championship shape = deps_.store->ForDecoding();
  c.EntryList = std::move(shape.EntryList);
  c.RegistrationForm.GameRegistrationFormOptions = std::move(shape.RegistrationForm.GameRegistrationFormOptions);
  c.RegistrationForm.RegistrationData.NewForm = std::move(shape.RegistrationForm.RegistrationData.NewForm);
  if (auto it = doc->find("Championship"); it != doc->end()) {
    if (auto st = record::DecodeValue(*it, record::Ref::Of(c)); !st) return Unexpected(st.error().Wrap("championship"));
  }
  std::vector<Preset> presets;
  // An absent or null list counts as empty, which CheckImportIDs refuses as soon as the
  // championship has an event.
  if (auto it = doc->find("Presets"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return Unexpected(record::ErrDecode.Wrap("championship export presets"));
    for (const record::Json& j : *it) {
      auto p = ReadExportPreset(j);
      if (!p) return Unexpected(p.error());
      presets.push_back(std::move(*p));
    }
  }
  auto stored = deps_.store->FindChampionshipByID(c.ID.String());
  // Not found is the normal case for a new championship. Any other error stops the import, as
  // going on would treat an unreadable record as absent and lose its private parts.
  if (!stored && !stored.error().Is(ErrChampionshipNotFound)) return Unexpected(stored.error());
  ORVALO_TRY(CheckImportIDs(deps_.store->Manager(), c, stored ? &*stored : nullptr, presets));
  if (stored) KeepPrivateParts(*stored, c);
  // Indexing presets is sound only because CheckImportIDs has compared the counts.
  for (size_t i = 0; i < Items(c.Events).size(); i++) {
    // Names the owner whatever the file says, so that a later import of the same file passes the
    // owner test.
    presets[i].ChampionshipID = c.ID;
    ORVALO_TRY((*c.Events)[i].UpdatePreset(std::move(presets[i])));
  }
  ORVALO_TRY(MigrateChampionshipAddSessionIDs(ctx, *deps_.store, c));
  MigrateChampionshipAddResultsPlaceDrivers(ctx, c);

  // Placed after the checks, so a refused file leaves no images behind. If the images cannot be
  // written, the description keeps them inline and the import goes on.
  if (auto html = DeInlineDescriptionImages(c.Description)) {
    c.Description = std::move(*html);
  } else {
    logging::WithError(html.error())
        .Warnf("Could not de-inline Championship images on import for: {}/{}", c.Name, c.ID.String());
  }
  ORVALO_TRY(deps_.store->UpsertChampionship(ctx, c));
  return c;
}

void ChampionshipHandler::Export(httpd::ResponseWriter& w, httpd::Request& r) {
  auto c = FindChampionship(r);
  if (!c) {
    if (c.error().Is(ErrChampionshipNotFound)) return pages::NotFound(w, r);
    return HandleError(w, r, c.error(), "find championship");
  }
  // The lookup can return a deleted championship, which is answered like an unknown one.
  if (c->IsDeleted()) return pages::NotFound(w, r);
  if (auto rounds = LoadAndEnhanceLeaderboards(r.ctx, *c); !rounds) {
    return HandleError(w, r, rounds.error(), "Load and enhance Championship leaderboards");
  }
  // Only after the load above, which may save the championship: the stored
  // description keeps its image addresses.
  if (auto html = InlineDescriptionImages(c->Description)) {
    c->Description = std::move(*html);
  } else {
    logging::WithError(html.error())
        .Warnf("Could not inline Championship images on export for: {}/{}", c->Name, c->ID.String());
  }
  // Has to follow the load and enhance step as well: if that step saved a championship already
  // stripped, the stored password and e-mails would be lost.
  PrepareForExport(*c);
  // The text is built in full before a header is sent, so a failure can still be answered with an
  // error page.
  auto text = EncodeChampionshipExport(*c);
  if (!text) return HandleError(w, r, text.error(), "export championship");
  w.Header().Set("Content-Disposition", PresetExportDisposition(c->Name));
  AllowOrigin(w);
  w.WriteHeader(200);
  w.Write(*text);
}

void ChampionshipHandler::ImportChampionship(httpd::ResponseWriter& w, httpd::Request& r) {
  // One handler serves both the form and its submission: any method other than POST gets the page.
  if (r.method != "POST") {
    BaseTemplateVars vars;
    return deps_.base->MustLoadTemplate(w, r, "championships/import.html", &vars);
  }
  // A single part may reach 64 MiB (67,108,864 bytes), while the memory limit is set at 10 MiB.
  httpd::MultipartLimits limits;
  limits.max_part_bytes = kMaxImportBytes;
  limits.memory_bytes = kImportMemoryBytes;
  auto form = httpd::ParseMultipartForm(r, limits);
  if (!form) return HandleError(w, r, form.error(), "parse upload form");
  const httpd::FormFile* file = form->File("ChampionshipJSONFile");
  if (!file) return HandleError(w, r, ErrNoImportFile, "retrieve file from form");
  auto content = file->ReadAll();
  if (!content) return HandleError(w, r, content.error(), "retrieve file from form");
  auto c = deps_.manager->ImportChampionship(r.ctx, *content);
  if (!c) return HandleError(w, r, c.error(), "import championship");
  // Leads to the ID the file carried, which the import keeps.
  pages::RedirectWithFlash(w, r, "/championship/" + c->ID.String(), "Successfully imported Championship!");
}

}  // namespace orvalo::championships
