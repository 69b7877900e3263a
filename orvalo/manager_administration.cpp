#include "orvalo/manager_administration.h"

#include "internal/acknowledgements/acknowledgements.h"
#include "internal/changelog/changelog.h"
#include "libs/audit/audit.h"
#include "libs/cookiesession/cookiesession.h"
#include "orvalo/manager_options_record.h"
#include "orvalo/responses.h"
#include "orvalo/accounts.h"
#include "orvalo/formulate.h"
#include "orvalo/router.h"
#include "orvalo/version.h"
#include "pkg/logging/logging.h"

namespace orvalo {
namespace {

struct HomeVars : BaseTemplateVars {
  bool QuickEventDisabled = false;
  views::Map Fields() const override {
    auto m = BaseTemplateVars::Fields();
    m.insert_or_assign(views::MapKey("QuickEventDisabled"), QuickEventDisabled);
    return m;
  }
};

struct ManagerOptionsVars : BaseTemplateVars {
  std::string Form;
  std::vector<std::shared_ptr<janitor::TaskMetadata>> MaintenanceTasks;
  views::Map Fields() const override {
    auto m = BaseTemplateVars::Fields();
    m.insert_or_assign(views::MapKey("Form"), views::Value::Trusted(views::Trust::kHTML, Form));
    views::List tasks;
    for (const auto& t : MaintenanceTasks) {
      janitor::TaskMetadata::RunStatus st = t->Snapshot();
      tasks.push_back(views::Dict({{"ID", t->ID().String()},
                                   {"Name", t->Name()},
                                   {"Description", t->Description()},
                                   {"IsRunning", st.is_running},
                                   {"HasRun", !st.last_run.IsZero()},
                                   {"LastRun", st.last_run},
                                   {"LastDuration", st.last_duration},
                                   {"HasNextRun", !st.next_run.IsZero()},
                                   {"NextRun", st.next_run}}));
    }
    m.insert_or_assign(views::MapKey("MaintenanceTasks"), views::Value(std::move(tasks)));
    return m;
  }
};

struct ChangelogVars : BaseTemplateVars {
  std::string Changelog;
  views::Map Fields() const override {
    auto m = BaseTemplateVars::Fields();
    m.insert_or_assign(views::MapKey("Changelog"), views::Value::Trusted(views::Trust::kHTML, Changelog));
    return m;
  }
};

struct AboutVars : BaseTemplateVars {
  std::string Acknowledgements;
  std::string Version;
  views::Map Fields() const override {
    auto m = BaseTemplateVars::Fields();
    m.insert_or_assign(views::MapKey("Acknowledgements"), Acknowledgements);
    m.insert_or_assign(views::MapKey("Version"), Version);
    return m;
  }
};

}  // namespace

ManagerAdministrationHandler::ManagerAdministrationHandler(std::shared_ptr<BaseHandler> base,
                                                           std::shared_ptr<GameDetails> game,
                                                           std::shared_ptr<MultiGridwarden> fleet,
                                                           std::shared_ptr<ManagerStore> store,
                                                           std::shared_ptr<janitor::Janitor> janitor)
    : base_(std::move(base)),
      game_(std::move(game)),
      fleet_(std::move(fleet)),
      store_(std::move(store)),
      janitor_(std::move(janitor)) {}

void ManagerAdministrationHandler::Home(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!GetServerAccountOptions().IsOpen && !IsLoggedIn(*AccountFromRequest(r))) {
    cookiesession::AddFlash(w, r, "You must log in to access Gridwarden features.");
    Redirect(w, "/login", 307);
    return;
  }
  HomeVars vars;
  vars.QuickEventDisabled = !game_ || game_->QuickOptions().Data == nullptr;
  base_->ViewRenderer->MustLoadTemplate(w, r, "home.html", &vars);
}

void ManagerAdministrationHandler::Options(httpd::ResponseWriter& w, httpd::Request& r) {
  auto opts = store_->LoadManagerOptions();
  if (!opts) {
    logging::WithError(opts.error()).Errorf("Could not load manager options");
    PlainText(w, 500, "Could not load manager options");
    return;
  }
  auto form = Formulate(r, w, record::Ref::Of(*opts));
  if (!form) {
    logging::WithError(form.error()).Errorf("Could not save manager options");
    PlainText(w, 500, "Could not save manager options");
    return;
  }
  if (form->passed) {
    Context ctx = audit::WithAction(r.ctx, "Save gridwarden options");
    if (auto st = store_->UpsertManagerOptions(ctx, *opts); !st) {
      logging::WithError(st.error()).Errorf("Could not save manager options");
      PlainText(w, 500, "Could not save manager options");
      return;
    }
    cookiesession::AddFlash(w, r, "Manager options successfully saved!");
  } else if (r.method == "POST") {
    cookiesession::AddErrorFlash(
        w, r, "There were some errors in the Manager Options data you entered. Please correct the errors and try again.");
  }

  ManagerOptionsVars vars;
  vars.ScrollspySidebar = true;
  if (form->decorator) vars.ScrollspyLinks = form->decorator->ScrollspyLinks;
  const std::shared_ptr<const Account> account = AccountFromRequest(r);
  const bool manages_servers = account->HasPermission({PermissionAddServers, PermissionDeleteServers});
  vars.ScrollspyLinks.push_back({"save-manager-options", "Save Manager Options", false});
  vars.ScrollspyLinks.push_back({"servers", "Servers", !manages_servers});
  vars.ScrollspyLinks.push_back({"maintenance", "Maintenance", false});
  vars.Form = std::move(form->html);
  if (janitor_) vars.MaintenanceTasks = janitor_->Tasks();
  base_->ViewRenderer->MustLoadTemplate(w, r, "manager/manager-options.html", &vars);
}

void ManagerAdministrationHandler::StartMaintenanceTask(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id = r.Param("taskID");
  if (janitor_) {
    for (const auto& task : janitor_->Tasks()) {
      if (task->ID().String() != id) continue;
      // The run outlives the request: it keeps the request's values (actor,
      // action) but not its cancellation.
      janitor_->RunTask(r.ctx.Detached(), task);
      cookiesession::AddFlashf(w, r, "Successfully started task: {}", task->Name());
      Redirect(w, "/manager-options#maintenance", 302);
      return;
    }
  }
  PlainText(w, 404, "404 page not found");
}

void ManagerAdministrationHandler::Changelog(httpd::ResponseWriter& w, httpd::Request& r) {
  ChangelogVars vars;
  if (game_) vars.Changelog = changelog::GetChangelogHTML(game_->Name());
  base_->ViewRenderer->MustLoadTemplate(w, r, "changelog.html", &vars);
}

void ManagerAdministrationHandler::About(httpd::ResponseWriter& w, httpd::Request& r) {
  AboutVars vars;
  vars.Version = BuildVersion;
  vars.Acknowledgements = acknowledgements::Text();
  base_->ViewRenderer->MustLoadTemplate(w, r, "about.html", &vars);
}

void ManagerAdministrationHandler::Help(httpd::ResponseWriter& w, httpd::Request& r) {
  base_->ViewRenderer->MustLoadTemplate(w, r, "help.html", nullptr);
}

void ManagerAdministrationHandler::ManagerLogs(httpd::ResponseWriter& w, httpd::Request& r) {
  BaseTemplateVars vars;
  vars.WideContainer = true;
  base_->ViewRenderer->MustLoadTemplate(w, r, "manager/manager-logs.html", &vars);
}

void ManagerAdministrationHandler::Robots(httpd::ResponseWriter& w, httpd::Request& r) {
  (void)r;
  auto opts = store_->LoadManagerOptions();
  if (!opts) {
    logging::WithError(opts.error()).Errorf("couldn't load manager options");
    PlainText(w, 500, "Could not load manager options");
    return;
  }
  w.Header().Set("Content-Type", "text/plain");
  w.Write(opts->PreventWebCrawlers ? "User-agent: *\nDisallow: /" : "User-agent: *\nDisallow:");
}

}  // namespace orvalo
