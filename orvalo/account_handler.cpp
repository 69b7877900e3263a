#include "orvalo/account_handler.h"

#include "libs/audit/audit.h"
#include "libs/cookiesession/cookiesession.h"
#include "libs/httpclient/form.h"
#include "libs/passwords/passwords.h"
#include "libs/views/record_object.h"
#include "orvalo/formulate.h"
#include "orvalo/pages/pages.h"
#include "orvalo/permissions_app.h"
#include "orvalo/permissions_form.h"
#include "orvalo/resolver.h"
#include "pkg/logging/logging.h"

namespace orvalo {

using views::MapKey;
using views::Value;

namespace {

// The posted urlencoded body; the first value of a name is the one read.
httpclient::Form PostedForm(const httpd::Request& r) {
  if (r.method != "POST") return {};
  if (r.headers.Get("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) return {};
  return httpclient::ParseForm(r.body);
}

// The path value as canonical UUID text, or nothing when it is not a UUID.
std::optional<std::string> PathUUID(const httpd::Request& r, const char* name) {
  auto u = Uuid::Parse(r.Param(name));
  if (!u) return std::nullopt;
  return u->String();
}

void Put(views::Map& m, const char* key, Value v) { m.insert_or_assign(MapKey(key), std::move(v)); }

struct NewPasswordTemplateVars : BaseTemplateVars {
  bool NewAccount = false;
  views::Map Fields() const override {
    auto m = BaseTemplateVars::Fields();
    Put(m, "NewAccount", NewAccount);
    return m;
  }
};

struct AccountSettingsTemplateVars : BaseTemplateVars {
  orvalo::Account Account;
  std::string SteamGUIDOverride;
  std::vector<LoginSession> LoginSessions;
  std::string CurrentSessionID;
  std::string Form;  // the details form's markup
  views::Map Fields() const override {
    auto m = BaseTemplateVars::Fields();
    Put(m, "Account", views::RecordValue(Account));
    Put(m, "SteamGUIDOverride", SteamGUIDOverride);
    Put(m, "LoginSessions", views::RecordValue(LoginSessions));
    Put(m, "CurrentSessionID", CurrentSessionID);
    Put(m, "Form", Value::Trusted(views::Trust::kHTML, Form));
    views::List permissions;
    for (const auto& [category, keys] : Account.ListPermissions()) {
      views::List list;
      for (const auto& k : keys) list.push_back(views::Dict({{"Name", k.Name}, {"Description", k.Description},
                                                             {"Key", k.Permission.String()}}));
      permissions.push_back(views::Dict({{"Title", permissions::Title(category)}, {"Keys", Value(std::move(list))}}));
    }
    Put(m, "Permissions", Value(std::move(permissions)));
    return m;
  }
};

struct ManageAccountsTemplateVars : BaseTemplateVars {
  std::vector<orvalo::Account> Accounts;
  std::vector<Group> Groups;
  bool ServerReadIsOpen = false;
  std::string ViewerID;
  views::Map Fields() const override {
    auto m = BaseTemplateVars::Fields();
    Put(m, "Accounts", views::RecordValue(Accounts));
    Put(m, "Groups", views::RecordValue(Groups));
    Put(m, "ServerReadIsOpen", ServerReadIsOpen);
    Put(m, "ViewerID", ViewerID);
    return m;
  }
};

struct CreateAccountTemplateVars : BaseTemplateVars {
  orvalo::Account Account;
  std::vector<Group> Groups;
  bool IsEditing = false;
  bool IsOwnAccount = false;
  std::string SelectedGroupID;
  std::string OneTimePassword;  // only while adding: shown once, posted back as DefaultPassword
  views::Map Fields() const override {
    auto m = BaseTemplateVars::Fields();
    Put(m, "Account", views::RecordValue(Account));
    Put(m, "Groups", views::RecordValue(Groups));
    Put(m, "IsEditing", IsEditing);
    Put(m, "IsOwnAccount", IsOwnAccount);
    Put(m, "SelectedGroupID", SelectedGroupID);
    Put(m, "OneTimePassword", OneTimePassword);
    return m;
  }
};

struct EditGroupTemplateVars : BaseTemplateVars {
  std::string Form;
  permissions::Group Group;
  bool IsNew = false;
  std::vector<std::string> AccountNamesInGroup;
  views::Map Fields() const override {
    auto m = BaseTemplateVars::Fields();
    Put(m, "Form", Value::Trusted(views::Trust::kHTML, Form));
    Put(m, "Group", views::RecordValue(Group));
    Put(m, "GroupID", Group.ID().String());
    Put(m, "IsNew", IsNew);
    Put(m, "AccountNamesInGroup", views::RecordValue(AccountNamesInGroup));
    return m;
  }
};

}  // namespace

PageUser PageUserFromRequest(httpd::Request& r) {
  std::shared_ptr<const Account> a = AccountFromRequest(r);
  PageUser u;
  u.Name = a->Name;
  u.GroupName = a->GroupName();
  u.IsFreeAccess = a->Name == kFreeAccessAccountName;
  u.ShouldSeeIntroWizard = a->ShouldSeeIntroWizard();
  u.NeedsPasswordReset = a->NeedsPasswordReset();
  u.ShouldSeeUpgradePopup = a->ShouldSeeUpgradePopup();
  u.HasPermission = [a](std::string_view key) { return a->HasPermission(permissions::Permission(std::string(key))); };
  return u;
}

AccountHandler::AccountHandler(std::shared_ptr<Renderer> view_renderer, std::shared_ptr<ManagerStore> store,
                               std::shared_ptr<AccountManager> account_manager)
    : view_renderer_(std::move(view_renderer)),
      store_(std::move(store)),
      account_manager_(std::move(account_manager)) {
  RegisterGroupPermissionsElement();
}

std::shared_ptr<AccountHandler> NewAccountHandler(std::shared_ptr<Renderer> view_renderer,
                                                  std::shared_ptr<ManagerStore> store,
                                                  std::shared_ptr<AccountManager> account_manager) {
  return std::make_shared<AccountHandler>(std::move(view_renderer), std::move(store), std::move(account_manager));
}

// ---- Login, logout, passwords ----

void AccountHandler::Login(httpd::ResponseWriter& w, httpd::Request& r) {
  if (IsLoggedIn(*AccountFromRequest(r))) {
    pages::Redirect(w, "/");
    return;
  }
  if (r.method == "POST") {
    Status st = account_manager_->Login(r, w);
    if (st) {
      cookiesession::AddFlash(w, r, "Thanks for logging in!");
      pages::Redirect(w, "/");
      return;
    }
    if (st.error().Is(ErrAccountNeedsPassword)) {
      cookiesession::AddFlash(w, r,
                              "Thanks for logging in. We need you to set up a permanent password for your account.");
      pages::Redirect(w, "/account/new-password");
      return;
    }
    if (st.error().Is(ErrInvalidUsernameOrPassword) || st.error().Is(ErrAccountNotFound)) {
      cookiesession::AddErrorFlash(w, r, "Invalid username or password. Check your details and try again.");
    } else {
      logging::WithError(st.error()).Errorf("Couldn't log in account");
      pages::Answer(w, 500);
      return;
    }
  }
  view_renderer_->MustLoadTemplate(w, r, "accounts/login.html", nullptr);
}

void AccountHandler::Logout(httpd::ResponseWriter& w, httpd::Request& r) { account_manager_->Logout(w, r); }

void AccountHandler::RenderNewPassword(httpd::ResponseWriter& w, httpd::Request& r, const Account& a) {
  NewPasswordTemplateVars vars;
  vars.NewAccount = a.NeedsPasswordReset();
  view_renderer_->MustLoadTemplate(w, r, "accounts/new-password.html", &vars);
}

void AccountHandler::NewPassword(httpd::ResponseWriter& w, httpd::Request& r) {
  Account a = *AccountFromRequest(r);
  if (r.method != "POST") {
    RenderNewPassword(w, r, a);
    return;
  }
  httpclient::Form form = PostedForm(r);
  std::string password = form.Get("Password");
  if (!a.NeedsPasswordReset()) {
    auto match = passwords::CheckPassword(form.Get("CurrentPassword"), a.PasswordSalt, a.PasswordHash);
    if (!match || !*match) {
      cookiesession::AddErrorFlash(w, r, "Unable to change your password");
      RenderNewPassword(w, r, a);
      return;
    }
  }
  if (password != form.Get("RepeatPassword")) {
    cookiesession::AddErrorFlash(w, r, "Your passwords must match");
    RenderNewPassword(w, r, a);
    return;
  }
  Context ctx = audit::WithActionf(r.ctx, "Password change: {} ({})", a.Name, a.ID.String());
  if (Status st = account_manager_->ChangePassword(ctx, a, password, &r); !st) {
    logging::WithError(st.error()).Errorf("Could not change password for account id: {}", a.ID.String());
    cookiesession::AddErrorFlash(w, r, "Unable to change your password");
    RenderNewPassword(w, r, a);
    return;
  }
  cookiesession::AddFlash(w, r, "Your password was successfully changed!");
  pages::Redirect(w, "/");
}

// ---- The acting account's own pages ----

void AccountHandler::RenderAccountSettings(httpd::ResponseWriter& w, httpd::Request& r, const Account& a,
                                           const std::string& form) {
  AccountSettingsTemplateVars vars;
  vars.Account = a;
  vars.SteamGUIDOverride = httpclient::ParseForm(r.raw_query).Get("steamGUID");
  if (a.LoginSessionIDs) {
    for (const std::string& selector : *a.LoginSessionIDs) {
      if (auto s = store_->FindLoginSessionByID(selector)) vars.LoginSessions.push_back(std::move(*s));
    }
  }
  vars.CurrentSessionID = RememberedSelector(r).value_or("");
  vars.Form = form;
  view_renderer_->MustLoadTemplate(w, r, "accounts/account-settings.html", &vars);
}

void AccountHandler::AccountSettings(httpd::ResponseWriter& w, httpd::Request& r) {
  Account a = *AccountFromRequest(r);
  AccountDetailsForm details{a.DriverName, a.GUID, a.Team};
  auto form = Formulate(r, w, record::Ref::Of(details));
  if (!form) {
    logging::WithError(form.error()).Errorf("Could not update details for account id: {}", a.ID.String());
    pages::Answer(w, 400);
    return;
  }
  const bool any = !details.DriverName.empty() || !details.DriverGUID.empty() || !details.DriverTeam.empty();
  if (r.method == "POST" && form->passed && any) {
    a.DriverName = details.DriverName;
    a.GUID = details.DriverGUID;
    a.Team = details.DriverTeam;
    if (Status st = store_->UpsertAccount(r.ctx, a); !st) {
      logging::WithError(st.error()).Errorf("Could not update details for account id: {}", a.ID.String());
      cookiesession::AddErrorFlash(w, r, "Unable to update account details");
    } else {
      cookiesession::AddFlash(w, r, "Your details were successfully changed!");
      pages::Redirect(w, "/");
      return;
    }
  }
  RenderAccountSettings(w, r, a, form->html);
}

void AccountHandler::DeleteLoginSession(httpd::ResponseWriter& w, httpd::Request& r) {
  Account a = *AccountFromRequest(r);
  auto selector = PathUUID(r, "loginSessionID");
  if (!selector || !a.LoginSessionIDs || a.LoginSessionIDs->count(*selector) == 0) {
    pages::Answer(w, 400);
    return;
  }
  if (Status st = store_->DeleteLoginSession(r.ctx, *selector); !st) {
    logging::WithError(st.error()).Errorf("Unable to delete login session: {} for user: {}", *selector, a.ID.String());
    cookiesession::AddErrorFlash(w, r, "Unable to remove login session.");
  } else {
    cookiesession::AddFlash(w, r, "Login session was removed successfully.");
  }
  cookiesession::RedirectToReferer(w, r);
}

void AccountHandler::DismissChangelog(httpd::ResponseWriter& w, httpd::Request& r) {
  std::shared_ptr<const Account> acting = AccountFromRequest(r);
  if (acting->Name != kFreeAccessAccountName) {
    Account a = *acting;
    if (Status st = account_manager_->SetCurrentVersion(r.ctx, a); !st) {
      logging::WithError(st.error()).Errorf("could not save current account version");
      pages::Answer(w, 500);
      return;
    }
  }
  w.WriteHeader(200);
}

void AccountHandler::DismissIntro(httpd::ResponseWriter& w, httpd::Request& r) {
  Account a = *AccountFromRequest(r);
  a.HasSeenIntroPopup = true;
  if (Status st = store_->UpsertAccount(r.ctx, a); !st) {
    logging::WithError(st.error()).Errorf("could not save current account (dismiss intro)");
    pages::Answer(w, 500);
    return;
  }
  w.WriteHeader(200);
}

// ---- Administration of accounts ----

void AccountHandler::ManageAccounts(httpd::ResponseWriter& w, httpd::Request& r) {
  auto accounts = store_->ListAccounts();
  if (!accounts) {
    logging::WithError(accounts.error()).Errorf("Could not list accounts");
    pages::Answer(w, 500);
    return;
  }
  auto groups = store_->ListGroups();
  if (!groups) {
    logging::WithError(groups.error()).Errorf("Could not list groups");
    pages::Answer(w, 500);
    return;
  }
  ManageAccountsTemplateVars vars;
  vars.Accounts = std::move(*accounts);
  vars.Groups = std::move(*groups);
  vars.ServerReadIsOpen = GetServerAccountOptions().IsOpen;
  vars.ViewerID = AccountFromRequest(r)->ID.String();
  view_renderer_->MustLoadTemplate(w, r, "accounts/manage.html", &vars);
}

void AccountHandler::CreateOrEditAccount(httpd::ResponseWriter& w, httpd::Request& r) {
  std::shared_ptr<const Account> acting = AccountFromRequest(r);
  const bool editing = r.params.count("id") > 0;
  Account a;
  if (!editing) {
    a = NewAccount();
    a.PermissionGroup = permissions::AdminGroupID;
  } else {
    auto id = PathUUID(r, "id");
    if (!id) {
      pages::Answer(w, 400);
      return;
    }
    auto found = store_->FindAccountByID(*id);
    if (!found) {
      logging::WithError(found.error()).Errorf("Could not find account for id: {}", *id);
      pages::Answer(w, 500);
      return;
    }
    a = std::move(*found);
  }
  const bool own = editing && a.ID == acting->ID;

  if (r.method == "POST") {
    httpclient::Form form = PostedForm(r);
    GroupID group;
    if (auto parsed = Uuid::Parse(form.Get("GroupID"))) {
      group = GroupID::FromUuid(*parsed);
    } else if (own) {
      group = acting->Group();
    } else {
      logging::Errorf("Could not parse group ID");
      pages::Answer(w, 500);
      return;
    }
    if (!editing) {
      // The one-time password comes back from the page that showed it; an empty
      // one would let anyone log in with an empty password.
      std::string posted = form.Get("DefaultPassword");
      if (posted.empty()) {
        pages::Answer(w, 400);
        return;
      }
      if (Status st = SetOneTimePassword(a, posted); !st) {
        logging::WithError(st.error()).Errorf("Could not generate password");
        pages::Answer(w, 500);
        return;
      }
    }
    a.Name = form.Get("Username");
    a.PermissionGroup = group;
    Context ctx = audit::WithActionf(r.ctx, "Update account: {} ({})", a.Name, a.ID.String());
    if (Status st = store_->UpsertAccount(ctx, a); !st) {
      logging::WithError(st.error()).Errorf("Couldn't save account with id: {}", a.ID.String());
      pages::Answer(w, 500);
      return;
    }
    cookiesession::AddFlash(w, r, editing ? "Account successfully edited" : "Account successfully created");
    pages::Redirect(w, "/accounts");
    return;
  }

  // Only the page that shows it needs a one-time password; the post brings it back.
  std::string one_time_password;
  if (!editing) {
    auto generated = passwords::GenerateOneTimePassword();
    if (!generated) {
      logging::WithError(generated.error()).Errorf("Could not generate password");
      pages::Answer(w, 500);
      return;
    }
    one_time_password = std::move(*generated);
  }
  auto groups = store_->ListGroups();
  if (!groups) {
    logging::WithError(groups.error()).Errorf("Couldn't list permission groups");
    pages::Answer(w, 500);
    return;
  }
  CreateAccountTemplateVars vars;
  vars.Account = std::move(a);
  vars.Groups = std::move(*groups);
  vars.IsEditing = editing;
  vars.IsOwnAccount = own;
  vars.SelectedGroupID = vars.Account.PermissionGroup.String();
  vars.OneTimePassword = std::move(one_time_password);
  view_renderer_->MustLoadTemplate(w, r, "accounts/new.html", &vars);
}

void AccountHandler::DeleteAccount(httpd::ResponseWriter& w, httpd::Request& r) {
  auto id = PathUUID(r, "id");
  if (!id) {
    pages::Answer(w, 400);
    return;
  }
  if (*id == AccountFromRequest(r)->ID.String()) {
    cookiesession::AddErrorFlash(w, r, "You can't delete your own account!");
    cookiesession::RedirectToReferer(w, r);
    return;
  }
  if (Status st = store_->DeleteAccount(audit::WithActionf(r.ctx, "Delete account: {}", *id), *id); !st) {
    logging::WithError(st.error()).Errorf("Could not delete account");
    cookiesession::AddErrorFlash(w, r, "Could not delete account");
  } else {
    cookiesession::AddFlash(w, r, "Account successfully deleted");
  }
  cookiesession::RedirectToReferer(w, r);
}

void AccountHandler::ResetPassword(httpd::ResponseWriter& w, httpd::Request& r) {
  auto id = PathUUID(r, "id");
  if (!id) {
    pages::Answer(w, 400);
    return;
  }
  auto reset = account_manager_->ResetPassword(audit::WithActionf(r.ctx, "Password reset: {}", *id), *id);
  if (!reset) {
    Status st = store_->AddAuditEntry(
        r.ctx, audit::NewLogEntryWithAction(r.ctx, "Failed Password reset", "accounts/" + *id + ".json"));
    if (!st) logging::WithError(st.error()).Errorf("Failed to add audit entry: failed password reset");
    logging::WithError(reset.error()).Errorf("Could not reset password for account id: {}", *id);
    cookiesession::AddErrorFlash(w, r, "Unable to reset account password");
  } else {
    cookiesession::AddFlashf(w, r, "We have autogenerated a new password for {}, it is: {}", reset->account.Name,
                             reset->one_time_password);
  }
  cookiesession::RedirectToReferer(w, r);
}

void AccountHandler::ToggleServerOpenStatus(httpd::ResponseWriter& w, httpd::Request& r) {
  ServerAccountOptions options = GetServerAccountOptions();
  if (Status st = store_->GetMeta(kServerAccountOptionsKey, options); !st && !st.error().Is(ErrValueNotSet)) {
    logging::WithError(st.error()).Errorf("Could not determine server open status");
    pages::Answer(w, 500);
    return;
  }
  SetServerAccountOptions(options);
  options.IsOpen = !options.IsOpen;
  if (Status st = store_->SetMeta(r.ctx, kServerAccountOptionsKey, options); !st) {
    logging::WithError(st.error()).Errorf("Could not save server open status");
    pages::Answer(w, 500);
    return;
  }
  SetServerAccountOptions(options);
  cookiesession::AddFlash(w, r, "Server openness successfully changed");
  cookiesession::RedirectToReferer(w, r);
}

// ---- Permission groups ----

void AccountHandler::EditGroup(httpd::ResponseWriter& w, httpd::Request& r) {
  const bool named = r.params.count("groupID") > 0;
  Group g;
  if (named) {
    auto id = PathUUID(r, "groupID");
    if (!id) {
      pages::Answer(w, 400);
      return;
    }
    auto found = store_->FindGroupByID(*id);
    if (!found) {
      logging::WithError(found.error()).Errorf("Could not find group for ID: {}", *id);
      pages::Answer(w, 404);
      return;
    }
    g = std::move(*found);
    PermissionsApp().RegisterGroup(g);
    if (g.EditLocked) {
      pages::Answer(w, 403);
      return;
    }
  } else {
    g = PermissionsApp().NewGroup();
  }

  auto form = Formulate(r, w, record::Ref::Of(g));
  if (!form) {
    logging::WithError(form.error()).Errorf("Could not save group with ID: {}", g.ID().String());
    pages::Answer(w, 400);
    return;
  }
  if (form->passed) {
    if (Status st = store_->UpsertGroup(r.ctx, g); !st) {
      logging::WithError(st.error()).Errorf("Could not save group with ID: {}", g.ID().String());
      pages::Answer(w, 500);
      return;
    }
    cookiesession::AddFlashf(w, r, "Successfully updated permissions for group: {}", g.Name);
    pages::Redirect(w, "/accounts");
    return;
  }

  EditGroupTemplateVars vars;
  auto accounts = store_->ListAccounts();
  if (!accounts) {
    logging::WithError(accounts.error()).Errorf("Could not list accounts for edit group");
  } else {
    for (const Account& a : *accounts) {
      if (a.Group() == g.ID()) vars.AccountNamesInGroup.push_back(a.Name);
    }
  }
  vars.Form = std::move(form->html);
  vars.Group = std::move(g);
  vars.IsNew = !named;
  view_renderer_->MustLoadTemplate(w, r, "accounts/edit-group.html", &vars);
}

void AccountHandler::DeleteGroup(httpd::ResponseWriter& w, httpd::Request& r) {
  auto id = PathUUID(r, "groupID");
  if (!id) {
    pages::Answer(w, 400);
    return;
  }
  if (Status st = account_manager_->DeleteGroup(r.ctx, *id); !st) {
    logging::WithError(st.error()).Errorf("Could not delete group with id: {}", *id);
    cookiesession::AddErrorFlash(w, r, "Could not delete group");
  } else {
    cookiesession::AddFlash(w, r, "Group deleted successfully");
  }
  cookiesession::RedirectToReferer(w, r);
}

}  // namespace orvalo
