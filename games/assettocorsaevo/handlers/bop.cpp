/*
 * Answers the requests that list, edit and delete presets, working directly on the store. Edit
 * does most of the work: it finds or makes a preset, turns it into a form, has Formulate process
 * the request over that form, and copies the form back and saves only when its numbers were
 * accepted. Otherwise it shows the form, which serves the first visit and a refused post alike. A
 * successful save or delete redirects to the list with a flash message, so reloading the page does
 * not repeat the change.
 */
#include "games/assettocorsaevo/handlers/bop.h"

#include "games/assettocorsaevo/handlers/bop_form.h"
#include "games/assettocorsaevo/handlers/menu.h"
#include "games/assettocorsaevo/handlers/permission_keys.h"
#include "libs/cookiesession/cookiesession.h"
#include "orvalo/formulate.h"
#include "orvalo/pages/pages.h"
#include "orvalo/registrar.h"

namespace orvalo::assettocorsaevo {

void BalanceOfPerformanceHandler::List(httpd::ResponseWriter& w, httpd::Request& r) {
  auto presets = deps_.store->ListBalanceOfPerformancePresets();
  if (!presets) {
    return pages::ServerError(w, r, presets.error(), "Could not list balance of performance presets",
                              pages::Body::Reason());
  }
  std::vector<BalanceOfPerformanceRow> rows;
  for (const auto& p : *presets) rows.push_back({p.ID.String(), p.Name, static_cast<int64_t>(p.Cars.size())});
  BaseTemplateVars vars;
  vars.SetRecord("Presets", std::move(rows));
  deps_.base->MustLoadTemplate(w, r, "assetto-corsa-evo/balance-of-performance/list.html", &vars);
}

void BalanceOfPerformanceHandler::Edit(httpd::ResponseWriter& w, httpd::Request& r) {
  // The path of a new preset has no such parameter, so the ID is empty there, and that alone
  // separates a new preset from an existing one.
  const std::string id = r.Param("presetID");
  data::BalanceOfPerformancePreset preset;
  if (id.empty()) {
    preset = data::NewBalanceOfPerformancePreset();
  } else {
    auto found = deps_.store->FindBalanceOfPerformancePresetByID(id);
    // Every lookup error ends as a 404, whether the ID is malformed, unknown or that of a deleted
    // preset.
    if (!found) return pages::NotFound(w, r);
    preset = std::move(*found);
  }

  BalanceOfPerformanceForm form = ToForm(preset);
  // The form is handed over by reference: posted values are written into it, and Valid and
  // FromForm below read them from there.
  auto built = Formulate(r, w, record::Ref::Of(form));
  if (!built) {
    return pages::ServerError(w, r, built.error(), "Could not encode balance of performance preset form",
                              pages::Body::Reason());
  }
  // A number the form refused is shown again with its message, like a failed validation.
  if (built->passed && form.Valid()) {
    // Only the name and the cars are replaced. The preset keeps its ID, so saving an existing one
    // overwrites it.
    FromForm(preset, form);
    if (auto st = deps_.store->UpsertBalanceOfPerformancePreset(r.ctx, preset); !st) {
      return pages::ServerError(w, r, st.error(), "Could not save balance of performance preset",
                                pages::Body::Reason());
    }
    return pages::RedirectWithFlash(
        w, r, "/bop", fmt::format("Successfully saved '{}' Balance of Performance preset.", preset.Name));
  }

  BaseTemplateVars vars;
  vars.ScrollspyLinks = std::move(built->decorator->ScrollspyLinks);
  vars.ScrollspyLinks.push_back({"save-bop-preset", "Save Balance of Performance Preset", false});
  vars.ScrollspySidebar = true;
  vars.SetRecord("Preset", preset)
      .Set("PresetID", preset.ID.String())
      .SetHTML("Form", std::move(built->html))
      .Set("IsEditing", !id.empty());
  deps_.base->MustLoadTemplate(w, r, "assetto-corsa-evo/balance-of-performance/edit.html", &vars);
}

// Unlike the editor, this reports an ID that cannot be found as a server error, since any error of
// the store is treated alike.
void BalanceOfPerformanceHandler::Delete(httpd::ResponseWriter& w, httpd::Request& r) {
  if (auto st = deps_.store->DeleteBalanceOfPerformancePreset(r.ctx, r.Param("presetID")); !st) {
    return pages::ServerError(w, r, st.error(), "Could not delete balance of performance preset",
                              pages::Body::Reason());
  }
  pages::RedirectWithFlash(w, r, "/bop", "Successfully deleted Balance of Performance preset.");
}

void BalanceOfPerformanceRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access,
                                const std::shared_ptr<BalanceOfPerformanceHandler>& h) {
  // These three routes share the edit key. The delete route stays outside the group because it
  // asks for a key of its own.
  router.Group(
      [&](httprouter::Router& g) {
        g.Get("/bop", Endpoint(h, &BalanceOfPerformanceHandler::List));
        g.Any("/bop/new", Endpoint(h, &BalanceOfPerformanceHandler::Edit));
        g.Any("/bop/{presetID}/edit", Endpoint(h, &BalanceOfPerformanceHandler::Edit));
      },
      {access.MustHaveGroup(PermissionBalanceOfPerformanceEdit)});
  router.Get("/bop/{presetID}/delete",
             access.MustHave(PermissionBalanceOfPerformanceDelete, Endpoint(h, &BalanceOfPerformanceHandler::Delete)),
             kChanges);
}

std::shared_ptr<MenuItem> BalanceOfPerformanceNavigation() {
  return ServerMenuEntry("/bop", "Balance of Performance", "fa-tachometer-alt", PermissionBalanceOfPerformanceEdit, 1);
}

ORVALO_RECORD_DEFINE(BalanceOfPerformanceRow);

}  // namespace orvalo::assettocorsaevo
