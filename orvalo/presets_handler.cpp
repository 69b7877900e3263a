/*
 * Turns requests for the preset pages into PresetManager and store calls, and answers with a
 * template, a redirect or a JSON download. PresetRoutes binds each path to a handler method behind
 * a permission key. New and the showing side of Edit meet in ShowEditor, which builds the form and
 * the page variables, while EditDefault sets the nil ID and runs Edit. Path IDs pass through
 * PresetID; one that is no UUID counts as not found, except that posting to Edit then saves a new
 * preset. Flash messages carry outcomes to the next page.
 */
#include "orvalo/presets_handler.h"

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "libs/cookiesession/cookiesession.h"
#include "libs/httpd/multipart.h"
#include "libs/record/json.h"
#include "orvalo/accounts.h"
#include "orvalo/autofill_record.h"
#include "orvalo/manager_options_record.h"
#include "orvalo/formulate.h"
#include "orvalo/pages/pages.h"
#include "orvalo/permission_keys.h"
#include "orvalo/preset_data.h"
#include "orvalo/config_record.h"
#include "pkg/formhelpers/elems/local_time.h"
#include "pkg/formhelpers/formhelpers.h"
#include "pkg/logging/logging.h"

namespace orvalo {
namespace {

using views::Value;

// Every occurrence of term in text, removed.
std::string Without(std::string text, std::string_view term) {
  // The search goes on from the place of the cut, so nothing before it is scanned again. term must
  // not be empty, or find would match the same spot forever.
  for (size_t at = text.find(term); at != std::string::npos; at = text.find(term, at)) text.erase(at, term.size());
  return text;
}

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// "+Starred" becomes "Starred:T*", "-Starred" "Starred:F*"; the rest stays as typed.
std::string RewriteSwitches(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' || c == '-') {
      bool done = false;
      for (std::string_view word : {std::string_view("Starred"), std::string_view("Scheduled")}) {
        // For a sign at the very end, i + 1 equals the size, which substr accepts and answers with
        // empty text, so no word matches.
        if (text.substr(i + 1, word.size()) == word) {
          out.append(word).append(c == '+' ? ":T*" : ":F*");
          // Lands on the word's last letter, and the loop's own step moves past it: for "+Starred"
          // i goes from 0 to 7, then to 8.
          i += word.size();
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    // A sign before some other word also ends up here, so "-wet" stays an exclusion for the index
    // to read.
    out.push_back(c);
  }
  return out;
}

// An ID from the path that is no UUID names no preset.
std::optional<std::string> PresetID(const httpd::Request& r) {
  auto id = Uuid::Parse(r.Param("id"));
  if (!id) return std::nullopt;
  // Gives the UUID's own text form rather than the path's spelling, so later lookups see one
  // spelling per ID.
  return id->String();
}

bool Switch(std::string_view v) { return formhelpers::FormValueAsInt(v) == 1; }

// RFC 5987 value characters stay, everything else percent-encoded.
std::string ExtValue(std::string_view s) {
  std::string out;
  // Unsigned, because isalnum is undefined for the negative values a plain char may hold for bytes
  // from 0x80 up.
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      // Works byte by byte, so an "é" in UTF-8 becomes %C3%A9 and a space %20.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string PresetListSearchText(std::string_view query, bool starred, bool scheduled) {
  std::string text(query);
  // The switch overrules the typed text: when off, a "+Starred" typed by hand is taken out. With
  // it on, "spa" becomes "spa +Starred" and in the end "spa Starred:T*".
  text = starred ? text + " +Starred" : Without(text, "+Starred");
  text = scheduled ? text + " +Scheduled" : Without(text, "+Scheduled");
  // Taking out a switch can leave only spaces; an empty text makes the search list everything
  // instead of looking for blanks.
  if (Blank(text)) return "";
  return RewriteSwitches(text);
}

std::string PresetExportDisposition(std::string_view name) { return AttachmentDisposition(std::string(name) + ".json"); }

std::string AttachmentDisposition(std::string_view file) {
  std::string plain;
  bool changed = false;
  for (unsigned char c : file) {
    // A quote or backslash would end or escape the quoted name, a slash reads as a folder, and
    // control characters do not belong in a header.
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '/') {
      plain.push_back('_');
      changed = true;
    } else if (c >= 0x80) {
      // Each byte is replaced by itself, so one "é" turns into two underscores in the plain name.
      plain.push_back('_');
      changed = true;
    } else {
      plain.push_back(static_cast<char>(c));
    }
  }
  std::string out = fmt::format("attachment; filename=\"{}\"", plain);
  // The exact name is added only when the plain one differs: a"b.json goes out as a_b.json,
  // followed by a%22b.json in the encoded form, which browsers that know it prefer.
  if (changed) out += "; filename*=UTF-8''" + ExtValue(file);
  return out;
}

void PresetHandler::List(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string query = pages::QueryValue(r, "q");
  int64_t page_arg = formhelpers::FormValueAsInt(pages::QueryValue(r, "page"));
  // Clamped while still 64 bits wide, so a huge number cannot wrap when narrowed, and a negative
  // page shows the first one.
  const int page = static_cast<int>(std::clamp<int64_t>(page_arg, 0, INT32_MAX));
  std::string sort = pages::QueryValue(r, "sort");
  // A missing or unknown sort depends on the typed query alone: with only the starred switch on,
  // the list is still sorted by date.
  if (sort != "date" && sort != "relevance") sort = query.empty() ? "date" : "relevance";
  const bool starred = Switch(pages::QueryValue(r, "starred"));
  const bool scheduled = Switch(pages::QueryValue(r, "scheduled"));

  auto found = deps_.presets->SearchPresets(r.ctx, page, PresetListSearchText(query, starred, scheduled), sort);
  if (!found) {
    // A page past the end is the request's mistake and gets a plain 404; other failures are logged
    // as server errors.
    if (found.error().Is(ErrPresetPageNotFound)) return pages::Answer(w, 404, pages::Body::Reason());
    return pages::ServerError(w, r, found.error(), "Couldn't list presets", pages::Body("couldn't list presets"));
  }

  views::List cards;
  for (const Preset& p : found->Presets) cards.push_back(PresetCard(p));
  // The query goes back as typed, not as rewritten for the index, so the switches do not pile up
  // in it from one request to the next.
  BaseTemplateVars vars;
  vars.Set("Presets", Value(std::move(cards)))
      .Set("SearchResult", views::Dict({{"Total", Value(static_cast<int64_t>(found->Result.Total))},
                                        {"Took", Value(found->Result.Took.String())}}))
      .Set("SortType", sort)
      .Set("Query", query)
      .Set("NumPages", static_cast<int64_t>(found->Pages.size()))
      .Set("CurrentPage", page)
      .Set("PageSize", kPresetsPerPage)
      .Set("Starred", starred)
      .Set("Scheduled", scheduled);
  deps_.base->MustLoadTemplate(w, r, "presets/list.html", &vars);
}

views::Value PresetHandler::PresetCard(const Preset& p) const {
  std::map<int, std::string> names;
  // The fleet may be null; every server is then shown by its number.
  if (deps_.fleet) {
    for (const auto& [id, s] : deps_.fleet->GetServerStatus()) names[id] = s.ServerName;
  }
  views::List schedules;
  // Schedules stay stored while scheduling is off, but the card shows them only when it is on.
  if (p.ScheduleEnabled) {
    for (const auto& [server, s] : p.Schedules) {
      // A scheduled server that the fleet does not report still gets its row, as "Server 3" for ID
      // 3.
      auto name = names.find(server);
      schedules.push_back(views::Dict({
          {"ServerID", Value(int64_t{server})},
          {"ServerName", Value(name != names.end() ? name->second : fmt::format("Server {}", server))},
          {"Time", Value::Trusted(views::Trust::kHTML, formhelpers::elems::LocalFormat(s.ScheduledTime))},
          {"RecurrenceRule", Value(s.RecurrenceEnabled ? s.RecurrenceRuleBase : std::string())},
      }));
    }
  }
  return views::Dict({
      {"ID", Value(p.ID.String())},
      {"Name", Value(p.Name)},
      {"Starred", Value(p.Starred)},
      {"Description", Value::Trusted(views::Trust::kHTML, p.Description(true))},
      {"Details", Value::Trusted(views::Trust::kHTML, p.Description(false))},
      {"Schedules", Value(std::move(schedules))},
  });
}

void PresetHandler::Quick(httpd::ResponseWriter& w, httpd::Request& r) {
  ConfigFile quick = deps_.game->QuickOptions();
  // Only record-based data can be turned into a form. The pointer leads into quick, which must
  // live until Formulate has built the HTML.
  auto* data = dynamic_cast<RecordConfigData*>(quick.Data.get());
  if (!data) {
    return pages::ServerError(w, r, Error::New("orvalo: the game has no quick options"),
                              "Couldn't decode quick preset data", pages::Body("Couldn't load Quick Preset page"));
  }
  auto form = Formulate(r, w, data->Record());
  if (!form) {
    return pages::ServerError(w, r, form.error(), "Couldn't decode quick preset data",
                              pages::Body("Couldn't load Quick Preset page"));
  }
  BaseTemplateVars vars;
  vars.SetHTML("Form", std::move(form->html));
  deps_.base->MustLoadTemplate(w, r, "presets/quick.html", &vars);
}

void PresetHandler::New(httpd::ResponseWriter& w, httpd::Request& r) {
  // SavePreset treats this exact name as none chosen: posted back unchanged, it gives way to the
  // event's own name. Nothing is stored until then.
  Preset p = NewPreset("New Preset");
  p.Data = deps_.presets->LoadDefaultPresetData();
  ShowEditor(w, r, std::move(p), "Couldn't encode preset data (new)");
}

void PresetHandler::ShowEditor(httpd::ResponseWriter& w, httpd::Request& r, Preset p, std::string_view encode_log) {
  // Declared out here because target may refer into it, so it has to live until the form is
  // encoded.
  record::Any form_record;
  // Data that offers its own form is shown through that record, and DecodeEventForm takes the way
  // back through FromForm. Other data is edited directly.
  if (auto* override_ = PresetDataAs<PresetFormOverride>(p.Data)) {
    auto made = override_->ToForm(*deps_.game);
    if (!made) {
      return pages::ServerError(w, r, made.error(), "Couldn't encode preset data (encodable)",
                                pages::Body("Couldn't encode preset data"));
    }
    form_record = std::move(*made);
  }
  record::Ref target = form_record.HasValue() ? form_record.ref() : p.Data.ref();
  auto form = EncodeFormData(r, w, target, "preset");
  if (!form) return pages::ServerError(w, r, form.error(), encode_log, pages::Body("Couldn't encode preset data"));

  // A load error leaves the list empty. Written by the page's script escaping, never as markup.
  views::List autofill;
  if (auto entrants = deps_.store->ListAutoFillEntrants()) {
    for (const AutoFillEntrant& e : *entrants) {
      autofill.push_back(views::Dict({{"ID", Value(e.ID.String())},
                                      {"Name", Value(e.Name)},
                                      {"SteamID", Value(e.SteamID)},
                                      {"Team", Value(e.Team)},
                                      {"IsVIP", Value(e.IsVIP)}}));
    }
  }

  BaseTemplateVars vars;
  vars.ScrollspySidebar = true;
  if (form->decorator) vars.ScrollspyLinks = form->decorator->ScrollspyLinks;
  // Added after the form's own links, so saving comes last in the sidebar, and it is there even
  // when the form has no decorator.
  vars.ScrollspyLinks.push_back({"save", "Save Preset", false});
  views::List servers;
  if (deps_.fleet) {
    for (const auto& [id, s] : deps_.fleet->GetServerStatus()) {
      // Each server the fleet reports gets a row, scheduled or not; one without a schedule has an
      // empty time and rule. Times go out in UTC, so 18:30 at +02:00 is sent as 16:30 with a Z.
      auto sched = p.Schedules.find(id);
      servers.push_back(views::Dict({
          {"ID", Value(int64_t{id})},
          {"Name", Value(s.ServerName)},
          {"Time", sched != p.Schedules.end() && !sched->second.ScheduledTime.IsZero()
                       ? Value(sched->second.ScheduledTime.UTC().RFC3339())
                       : Value("")},
          {"RecurrenceRule", Value(sched != p.Schedules.end() ? sched->second.RecurrenceRuleBase : std::string())},
      }));
    }
  }
  vars.Set("Preset", views::Dict({{"ID", Value(p.ID.String())},
                                  {"Name", Value(p.Name)},
                                  {"IsDefault", Value(p.IsDefaultPreset())},
                                  {"ScheduleEnabled", Value(p.ScheduleEnabled)}}))
      .Set("ScheduleServers", Value(std::move(servers)))
      .SetHTML("Form", std::move(form->html))
      .Set("IsChampionship", false)
      .Set("AutoFillEntrants", Value(std::move(autofill)));
  deps_.base->MustLoadTemplate(w, r, "presets/edit.html", &vars);
}

void PresetHandler::Edit(httpd::ResponseWriter& w, httpd::Request& r) {
  auto id = PresetID(r);
  // The default preset's form posts here too: it needs its own key besides this route's.
  if (id && Uuid::Parse(*id)->IsNil()) {
    std::shared_ptr<const Account> a = AccountFromRequest(r);
    if (!a->HasPermission(PermissionPresetEditDefault)) return OnPermissionDenied(w, r, a.get());
  }
  // The route takes any method, and whatever is not a POST shows the form.
  if (r.method == "POST") {
    // A path that is no UUID saves a new preset, as an unknown ID does.
    auto saved = deps_.presets->SavePreset(r, w, id.value_or(""), Uuid());
    if (!saved) {
      // Values that fail validation are the user's to correct, so they lead back to the form with
      // a message. Nothing has been stored by then, as SavePreset decodes the form before it
      // upserts.
      if (saved.error().Is(formulate::ErrFormFailedValidation)) {
        cookiesession::AddErrorFlash(
            w, r, "There were some errors in the Preset data you entered. Please correct the errors and try again.");
        return RedirectBack(w, r);
      }
      return pages::ServerError(w, r, saved.error(), "Couldn't save preset", pages::Body("couldn't save preset"));
    }
    return pages::RedirectWithFlash(w, r, "/presets", "Preset updated successfully!");
  }
  // Unlike a POST, showing the form needs a preset that exists, so a malformed ID fails here just
  // as an unknown one does.
  Expected<Preset> p = id ? deps_.store->FindPresetByID(*id) : Unexpected(ErrPresetNotFound);
  if (!p) {
    return pages::ServerError(w, r, p.error(), "Couldn't find preset by ID", pages::Body("couldn't find preset by ID"));
  }
  // Opens a copy without storing it. Under the fresh ID SavePreset finds nothing and creates a new
  // preset, and the added " Copy" keeps even "New Preset" from being renamed after its event.
  if (pages::QueryValue(r, "template") == "true") {
    p->ID = Uuid::NewV4();
    p->Name += " Copy";
    p->Created = Time();
  }
  ShowEditor(w, r, std::move(*p), "Couldn't encode preset data (edit)");
}

void PresetHandler::EditDefault(httpd::ResponseWriter& w, httpd::Request& r) {
  // A default-built Uuid is the nil one, which marks the default preset. Setting it in the request
  // lets Edit do its permission check, save and display as for any other ID.
  r.params["id"] = Uuid().String();
  Edit(w, r);
}

void PresetHandler::Star(httpd::ResponseWriter& w, httpd::Request& r) {
  auto id = PresetID(r);
  // A malformed ID is turned into the same error as an unknown one, so a single branch below
  // reports both.
  Status st = id ? deps_.presets->ToggleStarPreset(r.ctx, *id) : Status(Unexpected(ErrPresetNotFound));
  if (!st) {
    pages::ErrorFlash(w, r, st.error(),
                      fmt::format("Couldn't toggle starred status for preset with id ({})", r.Param("id")),
                      "Couldn't toggle starred status for preset");
  } else {
    cookiesession::AddFlash(w, r, "Preset starred status changed successfully!");
  }
  // Success and failure both return to the page the click came from; only the flash message
  // differs.
  RedirectBack(w, r);
}

void PresetHandler::Delete(httpd::ResponseWriter& w, httpd::Request& r) {
  auto id = PresetID(r);
  Status st = id ? deps_.presets->DeletePreset(r.ctx, *id) : Status(Unexpected(ErrPresetNotFound));
  if (!st) {
    pages::ErrorFlash(w, r, st.error(), fmt::format("Couldn't delete preset with id ({})", r.Param("id")),
                      "Couldn't delete preset");
    // Goes to the list rather than back, since the page before may be the editor of the preset
    // that was to be deleted.
    return pages::Redirect(w, "/presets");
  }
  pages::RedirectWithFlash(w, r, "/presets", "Preset deleted successfully!");
}

void PresetHandler::Export(httpd::ResponseWriter& w, httpd::Request& r) {
  auto id = PresetID(r);
  Expected<Preset> p = id ? deps_.store->FindPresetByID(*id) : Unexpected(ErrPresetNotFound);
  if (!p) return pages::ServerError(w, r, p.error(), "Couldn't export preset", pages::Body("couldn't export preset"));
  // Encoded, then parsed again only to be printed with indentation below.
  auto compact = record::Encode(*p);
  // An encoding error is carried into parsed, so one test covers both steps. It comes before the
  // download headers are set, which leaves the error page free of them.
  auto parsed = compact ? record::Parse(*compact) : Expected<record::Json>(Unexpected(compact.error()));
  if (!parsed) {
    return pages::ServerError(w, r, parsed.error(), "Couldn't export preset", pages::Body("couldn't export preset"));
  }
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Disposition", PresetExportDisposition(p->Name));
  // Options that cannot be loaded do not stop the export. It then goes out without the header, as
  // it does for an empty or "null" setting, and browsers keep scripts of other origins from
  // reading it.
  if (auto opts = deps_.store->LoadManagerOptions()) {
    if (!opts->APIAccessControlAllowOrigin.empty() && opts->APIAccessControlAllowOrigin != "null") {
      w.Header().Set("Access-Control-Allow-Origin", opts->APIAccessControlAllowOrigin);
    }
  }
  w.WriteHeader(200);
  w.Write(parsed->dump(2) + "\n");
}

void PresetHandler::Import(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.method == "POST") {
    httpd::MultipartLimits limits;
    // Caps each uploaded part, so an oversized file is refused while parsing, before its content
    // is handed to the importer.
    limits.max_part_bytes = kMaxPresetFileBytes;
    auto form = httpd::ParseMultipartForm(r, limits);
    // Null when parsing failed or the field was missing. Otherwise it points into form, which must
    // outlive the read below.
    const httpd::FormFile* file = form ? form->File("PresetFile") : nullptr;
    // Folds three failures into one result: a form that did not parse, no file in it, and a file
    // that could not be read. The first two are told apart by whether form holds a value.
    Expected<std::string> content = file ? file->ReadAll()
                                         : Expected<std::string>(Unexpected(
                                               form ? Error::New("orvalo: no preset file was uploaded") : form.error()));
    if (!content) {
      pages::ErrorFlash(w, r, content.error(), "Couldn't upload preset import file",
                        "Preset file upload failed. Check your file upload limits.");
    } else if (Status st = deps_.presets->ImportPreset(r.ctx, *content); !st) {
      pages::ErrorFlash(w, r, st.error(), "Couldn't import preset",
                        "Sorry, we couldn't import that preset! Check your JSON formatting.");
    } else {
      return pages::RedirectWithFlash(w, r, "/presets", "Preset successfully imported!");
    }
  }
  // A plain GET and a failed import both end here, so the user can try again at once; only success
  // leaves the page.
  deps_.base->MustLoadTemplate(w, r, "presets/import.html", nullptr);
}

void PresetHandler::RedirectBack(httpd::ResponseWriter& w, httpd::Request& r) {
  // Browsers may leave this header out, for instance under a strict referrer policy, and the
  // preset list then serves instead.
  std::string to = r.headers.Get("Referer");
  pages::Redirect(w, to.empty() ? "/presets" : to);
}

void PresetRoutes(Registrar& reg, const std::shared_ptr<PresetHandler>& h) {
  permissions::PermissionAccessHandler& access = reg.Access();
  // The list is registered on Root, while the routes below go through Pages.
  reg.Root().Get("/presets", access.MustHave(PermissionPresetList, Endpoint(h, &PresetHandler::List)));
  httprouter::Router& b = reg.Pages();
  b.Get("/quick", access.MustHave(PermissionQuickEventCreate, Endpoint(h, &PresetHandler::Quick)));
  b.Get("/presets/new", access.MustHave(PermissionPresetEdit, Endpoint(h, &PresetHandler::New)));
  // Open to any method because Edit both shows the form and takes its POST, so one key guards the
  // two.
  b.Any("/presets/edit/{id}", access.MustHave(PermissionPresetEdit, Endpoint(h, &PresetHandler::Edit)));
  // Deleting and starring change stored data on a GET, and these two routes are the ones
  // registered with kChanges.
  b.Get("/presets/delete/{id}", access.MustHave(PermissionPresetDelete, Endpoint(h, &PresetHandler::Delete)), kChanges);
  b.Get("/presets/star/{id}", access.MustHave(PermissionPresetEdit, Endpoint(h, &PresetHandler::Star)), kChanges);
  b.Get("/presets/{id}/export", access.MustHave(PermissionPresetExport, Endpoint(h, &PresetHandler::Export)));
  b.Get("/presets/import", access.MustHave(PermissionPresetEdit, Endpoint(h, &PresetHandler::Import)));
  b.Post("/presets/import", access.MustHave(PermissionPresetEdit, Endpoint(h, &PresetHandler::Import)));
  // Has a key of its own, so an account can be allowed to edit the default preset without being
  // able to edit the others.
  b.Any("/presets/edit-default", access.MustHave(PermissionPresetEditDefault, Endpoint(h, &PresetHandler::EditDefault)));
}

}  // namespace orvalo
