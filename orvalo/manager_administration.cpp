/*
 * Serves the manager's own pages by filling template variables and handing them to the base
 * handler, which renders them. The options page does more: it loads the stored options, lets the
 * form work on that copy, saves it when the form passed, and renders the page in the same
 * response. A maintenance task is started on the janitor and answered with a redirect. The route
 * function at the end decides which pages sit behind a permission check; the option and task
 * handlers make none themselves.
 */
#include "orvalo/manager_administration.h"

#include "internal/acknowledgements/acknowledgements.h"
#include "internal/changelog/changelog.h"
#include "libs/audit/audit.h"
#include "libs/cookiesession/cookiesession.h"
#include "orvalo/accounts.h"
#include "orvalo/formulate.h"
#include "orvalo/manager_options_record.h"
#include "orvalo/pages/pages.h"
#include "orvalo/permission_keys.h"
#include "orvalo/version.h"

namespace orvalo {
namespace {

// The maintenance tasks as the options page lists them, each as it stands now.
views::Value TaskList(const std::vector<std::shared_ptr<janitor::TaskMetadata>>& tasks) {
  views::List list;
  for (const auto& t : tasks) {
    // One snapshot per task, so that a row's running flag, times and duration are taken from the
    // same copy.
    janitor::TaskMetadata::RunStatus st = t->Snapshot();
    list.push_back(views::Dict({{"ID", t->ID().String()},
                                {"Name", t->Name()},
                                {"Description", t->Description()},
                                {"IsRunning", st.is_running},
                                {"HasRun", !st.last_run.IsZero()},
                                {"LastRun", st.last_run},
                                {"LastDuration", st.last_duration},
                                {"HasNextRun", !st.next_run.IsZero()},
                                {"NextRun", st.next_run}}));
  }
  return views::Value(std::move(list));
}

}  // namespace

void ManagerAdministrationHandler::Home(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!GetServerAccountOptions().IsOpen && !IsLoggedIn(*AccountFromRequest(r))) {
    return pages::RedirectWithFlash(w, r, "/login", "You must log in to access Gridwarden features.", 307);
  }
  BaseTemplateVars vars;
  // True without a game or when its quick options carry no data; the home page then leaves out the
  // quick preset tile.
  vars.Set("QuickEventDisabled", !deps_.game || deps_.game->QuickOptions().Data == nullptr);
  deps_.base->MustLoadTemplate(w, r, "home.html", &vars);
}

void ManagerAdministrationHandler::Options(httpd::ResponseWriter& w, httpd::Request& r) {
  auto opts = deps_.store->LoadManagerOptions();
  if (!opts) return pages::ServerError(w, r, opts.error(), "Could not load manager options");
  // The form works on the loaded copy through the Ref. After a passing post *opts holds the posted
  // values, and the store stays as it was until the upsert below.
  auto form = Formulate(r, w, record::Ref::Of(*opts));
  if (!form) return pages::ServerError(w, r, form.error(), "Could not save manager options");
  if (form->passed) {
    // The action name travels in the context, which is how the store's audit entry for this save
    // gets it.
    Context ctx = audit::WithAction(r.ctx, "Save gridwarden options");
    if (auto st = deps_.store->UpsertManagerOptions(ctx, *opts); !st) {
      return pages::ServerError(w, r, st.error(), "Could not save manager options");
    }
    // Added before the page is rendered below, so this same response shows it; there is no
    // redirect after a save.
    cookiesession::AddFlash(w, r, "Manager options successfully saved!");
  } else if (r.method == "POST") {
    // A plain GET does not pass the form either, so only a POST gets the error message.
    cookiesession::AddErrorFlash(
        w, r, "There were some errors in the Manager Options data you entered. Please correct the errors and try again.");
  }

  BaseTemplateVars vars;
  vars.ScrollspySidebar = true;
  // The form's own links come first, and the three fixed ones are appended after them. Assigning
  // later would drop those three.
  if (form->decorator) vars.ScrollspyLinks = form->decorator->ScrollspyLinks;
  const std::shared_ptr<const Account> account = AccountFromRequest(r);
  const bool manages_servers = account->HasPermission({PermissionAddServers, PermissionDeleteServers});
  vars.ScrollspyLinks.push_back({"save-manager-options", "Save Manager Options", false});
  // The third field hides the link, here for an account that may neither add nor delete servers.
  vars.ScrollspyLinks.push_back({"servers", "Servers", !manages_servers});
  vars.ScrollspyLinks.push_back({"maintenance", "Maintenance", false});
  vars.SetHTML("Form", std::move(form->html));
  std::vector<std::shared_ptr<janitor::TaskMetadata>> tasks;
  // Without a janitor the list stays empty and the page is still rendered.
  if (deps_.janitor) tasks = deps_.janitor->Tasks();
  vars.Set("MaintenanceTasks", TaskList(tasks));
  deps_.base->MustLoadTemplate(w, r, "manager/manager-options.html", &vars);
}

void ManagerAdministrationHandler::StartMaintenanceTask(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id = r.Param("taskID");
  if (deps_.janitor) {
    for (const auto& task : deps_.janitor->Tasks()) {
      // Compares text, not parsed IDs: the same ID in upper case does not match and ends in the
      // 404 below.
      if (task->ID().String() != id) continue;
      // The run outlives the request: it keeps the request's values (actor,
      // action) but not its cancellation.
      deps_.janitor->RunTask(r.ctx.Detached(), task);
      // Reports the start only, since RunTask does not wait for the run to end. The fragment leads
      // back to the task list.
      return pages::RedirectWithFlash(w, r, "/manager-options#maintenance",
                                      fmt::format("Successfully started task: {}", task->Name()));
    }
  }
  // Reached without a janitor as well as with an ID that no task has.
  pages::NotFound(w, r);
}

void ManagerAdministrationHandler::Changelog(httpd::ResponseWriter& w, httpd::Request& r) {
  BaseTemplateVars vars;
  // SetHTML because the changelog is markup already; as a plain value it would be shown escaped.
  vars.SetHTML("Changelog", deps_.game ? changelog::GetChangelogHTML(deps_.game->Name()) : std::string());
  deps_.base->MustLoadTemplate(w, r, "changelog.html", &vars);
}

void ManagerAdministrationHandler::About(httpd::ResponseWriter& w, httpd::Request& r) {
  BaseTemplateVars vars;
  vars.Set("Acknowledgements", acknowledgements::Text()).Set("Version", BuildVersion);
  deps_.base->MustLoadTemplate(w, r, "about.html", &vars);
}

void ManagerAdministrationHandler::Help(httpd::ResponseWriter& w, httpd::Request& r) {
  deps_.base->MustLoadTemplate(w, r, "help.html", nullptr);
}

void ManagerAdministrationHandler::ManagerLogs(httpd::ResponseWriter& w, httpd::Request& r) {
  BaseTemplateVars vars;
  vars.WideContainer = true;
  deps_.base->MustLoadTemplate(w, r, "manager/manager-logs.html", &vars);
}

void ManagerAdministrationHandler::Robots(httpd::ResponseWriter& w, httpd::Request& r) {
  auto opts = deps_.store->LoadManagerOptions();
  if (!opts) {
    // The last text is the one the client gets as the body.
    return pages::ServerError(w, r, opts.error(), "couldn't load manager options", "Could not load manager options");
  }
  w.Header().Set("Content-Type", "text/plain");
  // "Disallow: /" bars crawlers from the whole site, while an empty Disallow bars them from
  // nothing.
  w.Write(opts->PreventWebCrawlers ? "User-agent: *\nDisallow: /" : "User-agent: *\nDisallow:");
}

void ManagerAdministrationRoutes(Registrar& reg, const std::shared_ptr<ManagerAdministrationHandler>& h) {
  using Admin = ManagerAdministrationHandler;
  reg.Pages().Get("/", Endpoint(h, &Admin::Home));
  reg.Root().Get("/changelog", Endpoint(h, &Admin::Changelog));
  reg.Root().Get("/about", Endpoint(h, &Admin::About));
  reg.Root().Get("/help", Endpoint(h, &Admin::Help));
  reg.Root().Any("/robots.txt", Endpoint(h, &Admin::Robots));
  // The permission check given as the last argument covers the whole group, so a route added
  // inside it is guarded too.
  reg.Pages().Group(
      [&](httprouter::Router& g) {
        g.Any("/manager-options", Endpoint(h, &Admin::Options));
        g.Any("/maintenance-task/{taskID}/start", Endpoint(h, &Admin::StartMaintenanceTask), kChanges);
      },
      {reg.Access().MustHaveGroup(PermissionServerOptionsEdit)});
  reg.Pages().Get("/logs", reg.Access().MustHave(PermissionServerLogsView, Endpoint(h, &Admin::ManagerLogs)));
}

}  // namespace orvalo
