/*
 * Lists, creates, edits and deletes the entrants kept for filling entry lists. Create and edit
 * share one handler, told apart by whether the path carries an entrant ID. IDs from the path are
 * parsed first and passed to the store only in their re-printed form. Saves and deletes end in a
 * redirect to the list with a flash message, so reloading the resulting page does not repeat the
 * change.
 */
#include "orvalo/autofill_handler.h"

#include "libs/cookiesession/cookiesession.h"
#include "orvalo/autofill_record.h"
#include "orvalo/formulate.h"
#include "orvalo/pages/pages.h"
#include "orvalo/permission_keys.h"
#include "orvalo/registrar.h"

namespace orvalo {

AutoFillEntrant NewAutoFillEntrant(const GameDetails&) {
  // The game of this build keeps no entrant data of its own.
  return NewAutoFillEntrant();
}

void AutoFillEntrantHandler::List(httpd::ResponseWriter& w, httpd::Request& r) {
  auto entrants = deps_.store->ListAutoFillEntrants();
  if (!entrants) {
    return pages::ServerError(w, r, entrants.error(), "Could not list autofill entrants", pages::Body::Reason());
  }
  BaseTemplateVars vars;
  vars.SetRecord("AutoFillEntrants", std::move(*entrants));
  deps_.base->MustLoadTemplate(w, r, "autofill-entrants/list.html", &vars);
}

void AutoFillEntrantHandler::Edit(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id = r.Param("entrantID");
  AutoFillEntrant e;
  if (id.empty()) {
    // The game pointer may be null, and then the plain constructor function is used. Either way
    // the new entrant already has its random ID here.
    e = deps_.game ? NewAutoFillEntrant(*deps_.game) : NewAutoFillEntrant();
  } else {
    // An ID that does not parse names no entrant, and never reaches a path.
    auto parsed = Uuid::Parse(id);
    if (!parsed) return pages::NotFound(w, r);
    auto found = deps_.store->FindAutoFillEntrantByID(parsed->String());
    if (!found) return pages::NotFound(w, r);
    e = std::move(*found);
  }
  // The form is bound to e itself, the same object that is stored below, so e must outlive this
  // call and be fully loaded before it.
  auto form = Formulate(r, w, record::Ref::Of(e));
  if (!form) {
    return pages::ServerError(w, r, form.error(), "Could not build AutoFill entrant edit form", pages::Body::Reason());
  }
  // A POST whose form did not pass falls through and renders the page again from the form's HTML,
  // as a GET does.
  if (r.method == "POST" && form->passed) {
    if (Status st = deps_.store->UpsertAutoFillEntrant(r.ctx, e, true); !st) {
      pages::ErrorFlash(w, r, st.error(), "Could not save AutoFill Entrant", "Unable to save AutoFill Entrant");
      return pages::Redirect(w, "/autofill-entrants");
    }
    return pages::RedirectWithFlash(w, r, "/autofill-entrants", "AutoFill Entrant saved successfully.");
  }
  BaseTemplateVars vars;
  // IsEditing comes from the path and not from e.ID, because a new entrant has a non-nil ID too.
  vars.SetRecord("AutoFillEntrant", e).Set("IsEditing", !id.empty()).SetHTML("Form", std::move(form->html));
  deps_.base->MustLoadTemplate(w, r, "autofill-entrants/edit.html", &vars);
}

void AutoFillEntrantHandler::Delete(httpd::ResponseWriter& w, httpd::Request& r) {
  auto id = Uuid::Parse(r.Param("entrantID"));
  // An ID that does not parse is turned into a failed Status, so it takes the same flash and
  // redirect as a store failure. Edit answers the same input with a not-found page.
  Status st = id ? deps_.store->DeleteAutoFillEntrant(r.ctx, id->String())
                 : Status(Unexpected(Error::Format("not an entrant ID: {:?}", r.Param("entrantID"))));
  if (!st) {
    pages::ErrorFlash(w, r, st.error(), "Could not delete AutoFill Entrant", "Unable to delete AutoFill Entrant");
    return pages::Redirect(w, "/autofill-entrants");
  }
  pages::RedirectWithFlash(w, r, "/autofill-entrants", "AutoFill Entrant deleted successfully.");
}

void AutoFillEntrantRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access,
                           const std::shared_ptr<AutoFillEntrantHandler>& h) {
  router.Group(
      [&](httprouter::Router& g) {
        g.Get("/autofill-entrants", Endpoint(h, &AutoFillEntrantHandler::List));
        // This path has no entrantID, which is what sends Edit down its create branch.
        g.Any("/autofill-entrants/new", Endpoint(h, &AutoFillEntrantHandler::Edit));
        g.Any("/autofill-entrants/{entrantID}/edit", Endpoint(h, &AutoFillEntrantHandler::Edit));
        g.Get("/autofill-entrants/{entrantID}/delete", Endpoint(h, &AutoFillEntrantHandler::Delete), kChanges);
      },
      {access.MustHaveGroup(PermissionAutoFillEntrantsManage)});
}

std::shared_ptr<MenuItem> AutoFillEntrantMenuItem() {
  // The permission that guards the routes also goes to both the item and its dropdown.
  const std::string& key = PermissionAutoFillEntrantsManage.String();
  auto item = std::make_shared<NavigationItem>("/autofill-entrants", "AutoFill Entrants", "fa-users-gear",
                                               std::vector<std::string>{key}, 200);
  return std::make_shared<DropdownMenu>("Manager", std::vector<std::string>{key}, 100,
                                        std::vector<std::shared_ptr<MenuItem>>{item});
}

}  // namespace orvalo
