#pragma once
// The program's page renderer: every page runs inside the "base" layout with a
// page-variables record that embeds BaseTemplateVars.
//
// A handler renders a page like this:
//   BaseTemplateVars vars;
//   vars.Set("QuickEventDisabled", !game_ || !game_->QuickOptions().Data)
//       .SetHTML("Form", std::move(form->html))
//       .SetRecord("Accounts", std::move(*accounts));
//   renderer.MustLoadTemplate(w, r, "home.html", &vars);   // nullptr: plain BaseTemplateVars

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/httpd/http.h"
#include "libs/views/record_object.h"
#include "libs/views/renderer.h"
#include "orvalo/game.h"
#include "orvalo/navigation.h"
#include "pkg/formhelpers/decorator.h"

namespace orvalo {

class ManagerStore;

// What the pages need of the request's account; the accounts package fills it.
struct PageUser {
  std::string Name;
  std::string GroupName;
  bool IsFreeAccess = false;  // the built-in public-access account
  bool ShouldSeeIntroWizard = false;
  bool NeedsPasswordReset = false;
  bool ShouldSeeUpgradePopup = false;
  // Whether the account's group holds the key; empty: holds nothing.
  std::function<bool(std::string_view key)> HasPermission;

  bool LoggedIn() const { return !Name.empty() && !IsFreeAccess; }
  // True when the account holds at least one of the keys.
  bool HasAnyPermission(const std::vector<std::string>& keys) const;
};

// What the pages need of the server list; the fleet manager provides it.
class PageServerList {
 public:
  virtual ~PageServerList() = default;
  virtual size_t NumServers() const = 0;
  // Server ID → status, as template values.
  virtual views::Value ServerStatuses() const = 0;
};

// Sources of page variables owned by other parts, set once at start-up. Empty
// members give the defaults noted.
struct PageSources {
  std::function<PageUser(httpd::Request&)> user;                          // empty: a visitor
  std::function<std::optional<int>(httpd::Request&)> cookie_preference;   // empty: the preference cookie
  std::function<int(const httpd::Request&)> server_id;                    // empty: path parameter "serverID", else -1
  std::function<bool()> can_steam_update;                                 // empty: false
  std::function<bool()> server_update_available;                          // empty: false
  std::string sentry_dsn;                                                 // the browser crash-report address
};

// The form decorator fills these for the side-bar of a form's sections.
using ScrollspyLink = formhelpers::ScrollspyLink;

class BaseTemplateVars : public views::BaseTemplate {
 public:
  void SetVars(httpd::Request& r, httpd::ResponseWriter& w) override;
  void AttachDeps(const GameDetails* game, ManagerStore* store, const PageServerList* servers);
  void SetSources(const PageSources* sources) { sources_ = sources; }
  void SetMenu(const MenuRegistry* menu) { menu_ = menu; }

  // The page's own variables beside the layout's, set before it renders: a
  // template value, markup the program built (trusted HTML), or a described
  // value the page keeps until it has rendered. A name the layout uses is replaced.
  BaseTemplateVars& Set(std::string_view name, views::Value value);
  BaseTemplateVars& SetHTML(std::string_view name, std::string html);
  template <typename T>
  BaseTemplateVars& SetRecord(std::string_view name, T value) {
    return Set(name, views::RecordValue(std::make_shared<const T>(std::move(value))));
  }

  // The fields templates see: the layout's, then the page's own.
  virtual views::Map Fields() const;

  bool LoggedIn() const { return User.LoggedIn(); }
  bool IsEvo() const;

  const GameDetails* Game = nullptr;
  std::vector<std::string> Messages;
  std::vector<std::string> Errors;
  int ServerID = -1;
  std::string ServerName;
  std::string CustomCSS;
  PageUser User;
  std::string Theme;
  httpd::Request* Request = nullptr;
  bool Debug = false;
  bool MonitoringEnabled = false;
  std::string SentryDSN;
  bool WideContainer = false;
  bool ScrollspySidebar = false;
  std::vector<ScrollspyLink> ScrollspyLinks;
  std::vector<std::shared_ptr<MenuItem>> Navigation;
  bool CanSteamUpdate = false;
  std::string BaseURL;
  bool ServerUpdateAvailable = false;
  bool ShouldShowCookieBanner = false;
  bool AllowAllCookies = false;
  std::string FaviconURL;
  bool ShowWikiGuideLinks = false;
  views::Value Servers;

 private:
  ManagerStore* store_ = nullptr;
  const PageServerList* multi_gridwarden_ = nullptr;
  const PageSources* sources_ = nullptr;
  const MenuRegistry* menu_ = nullptr;
  views::Map page_;
};

// Style-sheet text that cannot end the <style> element it is placed in.
std::string SafeStyleText(std::string_view css);

// The process-wide debug switch (DEBUG was "true" at start).
void SetDebug(bool on);
bool DebugEnabled();

class ViewRenderer {
 public:
  // fs: the template files; reload re-reads them before every page.
  static Expected<std::unique_ptr<ViewRenderer>> New(std::shared_ptr<const views::FileSet> fs, bool reload,
                                                     ManagerStore* store, std::shared_ptr<const GameDetails> game,
                                                     PageSources sources = {});

  void SetMultiGridwarden(const PageServerList* servers) { servers_ = servers; }

  Status LoadTemplate(httpd::ResponseWriter& w, httpd::Request& r, std::string_view page, BaseTemplateVars* vars);
  // LoadTemplate; on error reports it, logs "Unable to load template: %s" and
  // answers 500 "unable to load template". Nothing of the page is sent then.
  void MustLoadTemplate(httpd::ResponseWriter& w, httpd::Request& r, std::string_view page, BaseTemplateVars* vars);

  views::Renderer& Views() { return *views_; }
  // The features' menu entries, shown on every page; filled before serving.
  MenuRegistry& Menu() { return menu_; }

 private:
  ViewRenderer() = default;
  std::unique_ptr<views::Renderer> views_;
  ManagerStore* store_ = nullptr;
  std::shared_ptr<const GameDetails> game_;
  const PageServerList* servers_ = nullptr;
  PageSources sources_;
  MenuRegistry menu_;
};
using Renderer = ViewRenderer;

}  // namespace orvalo
