#pragma once
// The account pages: login and logout, password change, account settings and
// login sessions, and the administration of accounts, permission groups and
// public access. The router guards each route; the operations behind them are
// the AccountManager's and the store's.

#include <memory>

#include "libs/httpd/http.h"
#include "libs/record/record.h"
#include "orvalo/accounts.h"
#include "orvalo/steam_login.h"
#include "orvalo/store_manager.h"
#include "orvalo/templates.h"

namespace orvalo {

// The account settings form: the details that fill sign-up forms and mark the
// user's own results.
struct AccountDetailsForm {
  std::string DriverName;
  std::string DriverGUID;
  std::string DriverTeam;
};
ORVALO_RECORD(AccountDetailsForm, ORVALO_FIELD(DriverName).Tag(R"(name:"Name")"),
              ORVALO_FIELD(DriverGUID).Tag(R"(name:"GUID" help:"Your Steam ID, the 17 digits of your Steam profile.")"),
              ORVALO_FIELD(DriverTeam).Tag(R"(name:"Team")"));

class AccountHandler : public SteamLoginHandler {
 public:
  AccountHandler(std::shared_ptr<Renderer> view_renderer, std::shared_ptr<ManagerStore> store,
                 std::shared_ptr<AccountManager> account_manager);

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

  AccountManager& Accounts() { return *account_manager_; }

 private:
  void RenderNewPassword(httpd::ResponseWriter& w, httpd::Request& r, const Account& a);
  void RenderAccountSettings(httpd::ResponseWriter& w, httpd::Request& r, const Account& a, const std::string& form);

  std::shared_ptr<Renderer> view_renderer_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<AccountManager> account_manager_;
};

std::shared_ptr<AccountHandler> NewAccountHandler(std::shared_ptr<Renderer> view_renderer,
                                                  std::shared_ptr<ManagerStore> store,
                                                  std::shared_ptr<AccountManager> account_manager);

// What the page layout shows of the request's account (PageSources::user).
PageUser PageUserFromRequest(httpd::Request& r);

}  // namespace orvalo
