#pragma once
// The account pages: login and logout, password change, account settings and
// login sessions, and the administration of accounts, permission groups and
// public access. AccountRoutes guards each route; the operations behind them
// are the AccountManager's and the store's.

#include <memory>

#include "libs/httpd/http.h"
#include "libs/record/record.h"
#include "orvalo/accounts.h"
#include "orvalo/base_handler.h"
#include "orvalo/login_throttle.h"
#include "orvalo/registrar.h"
#include "orvalo/steam_login.h"
#include "orvalo/store_manager.h"

namespace orvalo {

// The account settings form: the details that fill sign-up forms and mark the
// user's own results.
struct AccountDetailsForm {
  std::string DriverName;
  std::string DriverGUID;
  std::string DriverTeam;
};
ORVALO_RECORD_EXTERN(AccountDetailsForm, ORVALO_FIELD(DriverName).Tag(R"(name:"Name")"),
              ORVALO_FIELD(DriverGUID).Tag(R"(name:"GUID" help:"Your Steam ID, the 17 digits of your Steam profile.")"),
              ORVALO_FIELD(DriverTeam).Tag(R"(name:"Team")"));

class AccountHandler : public SteamLoginHandler {
 public:
  struct Deps {
    std::shared_ptr<BaseHandler> base;
    std::shared_ptr<ManagerStore> store;
    std::shared_ptr<AccountManager> accounts;
  };
  explicit AccountHandler(Deps deps);

  void Login(httpd::ResponseWriter& w, httpd::Request& r);
  void Logout(httpd::ResponseWriter& w, httpd::Request& r);
  void NewPassword(httpd::ResponseWriter& w, httpd::Request& r);
  void AccountSettings(httpd::ResponseWriter& w, httpd::Request& r);
  void DeleteLoginSession(httpd::ResponseWriter& w, httpd::Request& r);
  void DismissChangelog(httpd::ResponseWriter& w, httpd::Request& r);
  void DismissIntro(httpd::ResponseWriter& w, httpd::Request& r);

  void ManageAccounts(httpd::ResponseWriter& w, httpd::Request& r);
  // "/accounts/new" without an "id" path value, "/accounts/edit/{id}" with one.
  void CreateOrEditAccount(httpd::ResponseWriter& w, httpd::Request& r);
  void DeleteAccount(httpd::ResponseWriter& w, httpd::Request& r);
  void ResetPassword(httpd::ResponseWriter& w, httpd::Request& r);
  void ToggleServerOpenStatus(httpd::ResponseWriter& w, httpd::Request& r);
  // "/accounts/groups/new" without a "groupID" path value, "/accounts/group/{groupID}/edit" with one.
  void EditGroup(httpd::ResponseWriter& w, httpd::Request& r);
  void DeleteGroup(httpd::ResponseWriter& w, httpd::Request& r);

  AccountManager& Accounts() { return *deps_.accounts; }

 private:
  void RenderNewPassword(httpd::ResponseWriter& w, httpd::Request& r, const Account& a);
  void RenderAccountSettings(httpd::ResponseWriter& w, httpd::Request& r, const Account& a, std::string form);

  Deps deps_;
  std::shared_ptr<LoginThrottle> throttle_ = std::make_shared<LoginThrottle>();
};

std::shared_ptr<AccountHandler> NewAccountHandler(AccountHandler::Deps deps);

// Login and logout, the acting account's own pages (logged in) and the
// administration of accounts and groups ("gridwarden.accounts.manage"). Without
// the handler, "/logout" still logs out through accounts when there is one.
void AccountRoutes(Registrar& reg, const std::shared_ptr<AccountHandler>& h,
                   const std::shared_ptr<AccountManager>& accounts);

// What the page layout shows of the request's account (PageSources::user).
PageUser PageUserFromRequest(httpd::Request& r);

}  // namespace orvalo
