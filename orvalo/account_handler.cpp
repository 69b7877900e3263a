/*
 * Serves the login, password, account and permission-group pages. A handler takes the acting
 * account from the request, works on a copy where it changes something, saves through the store or
 * the account manager, and answers with a page, an error, or a flash message and a redirect. Forms
 * share one handler between showing and saving, so a refused save can show the same page again.
 * AccountRoutes ties the handlers to paths in two groups: one for whoever is logged in, one for
 * those who may manage accounts.
 */
#include "orvalo/account_handler.h"

#include "libs/audit/audit.h"
#include "libs/cookiesession/cookiesession.h"
#include "libs/httprouter/middleware.h"
#include "libs/passwords/passwords.h"
#include "orvalo/formulate.h"
#include "orvalo/pages/pages.h"
#include "orvalo/permission_keys.h"
#include "orvalo/permissions_app.h"
#include "orvalo/permissions_form.h"
#include "pkg/logging/logging.h"

namespace orvalo {

using pages::Body;

namespace {

// The path value as canonical UUID text, or nothing when it is not a UUID.
std::optional<std::string> PathUUID(const httpd::Request& r, const char* name) {
  auto u = Uuid::Parse(r.Param(name));
  if (!u) return std::nullopt;
  // Callers get the parsed id's own text, not the raw path value, so it can be compared with other
  // ids as a string; DeleteAccount relies on this to recognise the acting account.
  return u->String();
}

// The account's keys by category, as the settings page lists them.
views::Value PermissionList(const Account& a) {
  views::List permissions;
  for (const auto& [category, keys] : a.ListPermissions()) {
    views::List list;
    for (const auto& k : keys) {
      list.push_back(views::Dict({{"Name", k.Name}, {"Description", k.Description}, {"Key", k.Permission.String()}}));
    }
    permissions.push_back(views::Dict({{"Title", permissions::Title(category)}, {"Keys", views::Value(std::move(list))}}));
  }
  return views::Value(std::move(permissions));
}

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
  // The closure holds its own share of the account, so a page can still ask for permissions after
  // this function returns; a reference to the local would dangle.
  u.HasPermission = [a](std::string_view key) { return a->HasPermission(permissions::Permission(std::string(key))); };
  return u;
}

AccountHandler::AccountHandler(Deps deps) : deps_(std::move(deps)) { RegisterGroupPermissionsElement(); }

std::shared_ptr<AccountHandler> NewAccountHandler(AccountHandler::Deps deps) {
  return std::make_shared<AccountHandler>(std::move(deps));
}

// ---- Login, logout, passwords ----

namespace {

int64_t WholeSecondsUp(LoginThrottle::Clock::duration d) {
  return std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(d).count());
}

}  // namespace

// A POST goes through the throttle first, then the password check, and the outcome picks the
// branch: success and a needed new password redirect, a busy checker and an unexpected error
// answer at once, and bad credentials fall through to the login form with an error. A GET goes
// straight to that form.
void AccountHandler::Login(httpd::ResponseWriter& w, httpd::Request& r) {
  if (IsLoggedIn(*AccountFromRequest(r))) return pages::Redirect(w, "/");
  if (r.method == "POST") {
    const std::string address = httprouter::ClientIP(r);
    const std::string user = LoginUsername(r);
    // Asked before the password is checked, so a refused try costs no check and is not reported as
    // another failure.
    if (auto wait = throttle_->Wait(address, user); wait > LoginThrottle::Clock::duration::zero()) {
      const int64_t seconds = WholeSecondsUp(wait);
      logging::WithField("address", address).WithField("username", user).Debugf("Refused a login try for {}s", seconds);
      w.Header().Set("Retry-After", std::to_string(seconds));
      return pages::Answer(w, 429, Body::Line(fmt::format("Too many failed logins. Try again in {} seconds.", seconds)));
    }
    Status st = deps_.accounts->Login(r, w);
    // An account that still needs a password has got past its login, so it counts as a success
    // here even though the status holds an error.
    if (st || st.error().Is(ErrAccountNeedsPassword)) throttle_->Succeeded(address, user);
    if (st) return pages::RedirectWithFlash(w, r, "/", "Thanks for logging in!");
    if (st.error().Is(ErrAccountNeedsPassword)) {
      return pages::RedirectWithFlash(
          w, r, "/account/new-password",
          "Thanks for logging in. We need you to set up a permanent password for your account.");
    }
    // Says nothing about whether the password was right, so the throttle hears of neither success
    // nor failure.
    if (st.error().Is(passwords::ErrBusy)) {
      w.Header().Set("Retry-After", "5");
      return pages::Answer(w, 503, Body::Line("The server is busy checking other logins. Try again in a moment."));
    }
    // An unknown account and a wrong password go on together to the same message, which does not
    // tell the visitor which of the two it was. Other errors are not reported to the throttle as
    // failures.
    if (!st.error().Is(ErrInvalidUsernameOrPassword) && !st.error().Is(ErrAccountNotFound)) {
      return pages::ServerError(w, r, st.error(), "Couldn't log in account", Body::Reason());
    }
    if (throttle_->Failed(address, user)) {
      logging::WithField("address", address)
          .WithField("username", user)
          .Warnf("Repeated failed logins: further tries from this address or for this user name wait a minute");
    }
    cookiesession::AddErrorFlash(w, r, "Invalid username or password. Check your details and try again.");
  }
  deps_.base->MustLoadTemplate(w, r, "accounts/login.html", nullptr);
}

void AccountHandler::Logout(httpd::ResponseWriter& w, httpd::Request& r) { deps_.accounts->Logout(w, r); }

void AccountHandler::RenderNewPassword(httpd::ResponseWriter& w, httpd::Request& r, const Account& a) {
  BaseTemplateVars vars;
  vars.Set("NewAccount", a.NeedsPasswordReset());
  deps_.base->MustLoadTemplate(w, r, "accounts/new-password.html", &vars);
}

void AccountHandler::NewPassword(httpd::ResponseWriter& w, httpd::Request& r) {
  Account a = *AccountFromRequest(r);
  if (r.method != "POST") return RenderNewPassword(w, r, a);
  formulate::FormValues form = pages::PostedForm(r);
  std::string password = pages::FormValue(form, "Password");
  // Whoever is due to set a new password skips this check; anyone else must first give the current
  // one.
  if (!a.NeedsPasswordReset()) {
    auto match = passwords::CheckPassword(pages::FormValue(form, "CurrentPassword"), a.PasswordSalt, a.PasswordHash);
    // A check that could not run is refused like a wrong password: match holds either an error or
    // a bool, and both are tested.
    if (!match || !*match) {
      cookiesession::AddErrorFlash(w, r, "Unable to change your password");
      return RenderNewPassword(w, r, a);
    }
  }
  if (password != pages::FormValue(form, "RepeatPassword")) {
    cookiesession::AddErrorFlash(w, r, "Your passwords must match");
    return RenderNewPassword(w, r, a);
  }
  Context ctx = audit::WithActionf(r.ctx, "Password change: {} ({})", a.Name, a.ID.String());
  if (Status st = deps_.accounts->ChangePassword(ctx, a, password, &r); !st) {
    pages::ErrorFlash(w, r, st.error(), fmt::format("Could not change password for account id: {}", a.ID.String()),
                      "Unable to change your password");
    return RenderNewPassword(w, r, a);
  }
  pages::RedirectWithFlash(w, r, "/", "Your password was successfully changed!");
}

// ---- The acting account's own pages ----

void AccountHandler::RenderAccountSettings(httpd::ResponseWriter& w, httpd::Request& r, const Account& a,
                                           std::string form) {
  std::vector<LoginSession> sessions;
  if (a.LoginSessionIDs) {
    for (const std::string& selector : *a.LoginSessionIDs) {
      // An id whose session can't be loaded is left out of the list, so one stale entry does not
      // cost the whole page.
      if (auto s = deps_.store->FindLoginSessionByID(selector)) sessions.push_back(std::move(*s));
    }
  }
  BaseTemplateVars vars;
  vars.SetRecord("Account", a)
      .Set("SteamGUIDOverride", pages::QueryValue(r, "steamGUID"))
      .SetRecord("LoginSessions", std::move(sessions))
      .Set("CurrentSessionID", RememberedSelector(r).value_or(""))
      .SetHTML("Form", std::move(form))
      .Set("Permissions", PermissionList(a));
  deps_.base->MustLoadTemplate(w, r, "accounts/account-settings.html", &vars);
}

void AccountHandler::AccountSettings(httpd::ResponseWriter& w, httpd::Request& r) {
  Account a = *AccountFromRequest(r);
  // Starts with the account's present values. Formulate gets a reference to this local and writes
  // the posted values into it, so the fields must be read after that call.
  AccountDetailsForm details{a.DriverName, a.GUID, a.Team};
  auto form = Formulate(r, w, record::Ref::Of(details));
  if (!form) {
    return pages::Fail(w, r, 400, form.error(),
                       fmt::format("Could not update details for account id: {}", a.ID.String()));
  }
  // A post with all three fields empty is not saved and shows the form again. One filled field is
  // enough: a name with an empty team saves the name and clears the team.
  const bool any = !details.DriverName.empty() || !details.DriverGUID.empty() || !details.DriverTeam.empty();
  if (r.method == "POST" && form->passed && any) {
    a.DriverName = details.DriverName;
    a.GUID = details.DriverGUID;
    a.Team = details.DriverTeam;
    Status st = deps_.store->UpsertAccount(r.ctx, a);
    if (st) return pages::RedirectWithFlash(w, r, "/", "Your details were successfully changed!");
    pages::ErrorFlash(w, r, st.error(), fmt::format("Could not update details for account id: {}", a.ID.String()),
                      "Unable to update account details");
  }
  // Reached by a plain view, a form that did not pass, an all-empty post and a failed save; after
  // the last, the account passed on holds the unsaved values.
  RenderAccountSettings(w, r, a, std::move(form->html));
}

void AccountHandler::DeleteLoginSession(httpd::ResponseWriter& w, httpd::Request& r) {
  Account a = *AccountFromRequest(r);
  auto selector = PathUUID(r, "loginSessionID");
  // The id must be among the acting account's own sessions, so nobody can end another account's
  // session by its id. A malformed id and an account without sessions get the same answer.
  if (!selector || !a.LoginSessionIDs || a.LoginSessionIDs->count(*selector) == 0) return pages::BadRequest(w, r);
  if (Status st = deps_.store->DeleteLoginSession(r.ctx, *selector); !st) {
    pages::ErrorFlash(w, r, st.error(),
                      fmt::format("Unable to delete login session: {} for user: {}", *selector, a.ID.String()),
                      "Unable to remove login session.");
  } else {
    cookiesession::AddFlash(w, r, "Login session was removed successfully.");
  }
  cookiesession::RedirectToReferer(w, r);
}

void AccountHandler::DismissChangelog(httpd::ResponseWriter& w, httpd::Request& r) {
  std::shared_ptr<const Account> acting = AccountFromRequest(r);
  if (acting->Name != kFreeAccessAccountName) {
    Account a = *acting;
    if (Status st = deps_.accounts->SetCurrentVersion(r.ctx, a); !st) {
      return pages::ServerError(w, r, st.error(), "could not save current account version", Body::Reason());
    }
  }
  w.WriteHeader(200);
}

void AccountHandler::DismissIntro(httpd::ResponseWriter& w, httpd::Request& r) {
  Account a = *AccountFromRequest(r);
  a.HasSeenIntroPopup = true;
  if (Status st = deps_.store->UpsertAccount(r.ctx, a); !st) {
    return pages::ServerError(w, r, st.error(), "could not save current account (dismiss intro)", Body::Reason());
  }
  w.WriteHeader(200);
}

// ---- Administration of accounts ----

void AccountHandler::ManageAccounts(httpd::ResponseWriter& w, httpd::Request& r) {
  auto accounts = deps_.store->ListAccounts();
  if (!accounts) return pages::ServerError(w, r, accounts.error(), "Could not list accounts", Body::Reason());
  auto groups = deps_.store->ListGroups();
  if (!groups) return pages::ServerError(w, r, groups.error(), "Could not list groups", Body::Reason());

  BaseTemplateVars vars;
  vars.SetRecord("Accounts", std::move(*accounts))
      .SetRecord("Groups", std::move(*groups))
      .Set("ServerReadIsOpen", GetServerAccountOptions().IsOpen)
      .Set("ViewerID", AccountFromRequest(r)->ID.String());
  deps_.base->MustLoadTemplate(w, r, "accounts/manage.html", &vars);
}

// Creates or edits depending on whether the route has an id: /accounts/new has none,
// /accounts/edit/{id} has one. A POST saves and redirects; any other method shows the form.
void AccountHandler::CreateOrEditAccount(httpd::ResponseWriter& w, httpd::Request& r) {
  std::shared_ptr<const Account> acting = AccountFromRequest(r);
  const bool editing = r.params.count("id") > 0;
  Account a;
  if (!editing) {
    a = NewAccount();
    // Only the form's first choice: a POST either replaces it with the posted group or stops with
    // an error before saving.
    a.PermissionGroup = permissions::AdminGroupID;
  } else {
    auto id = PathUUID(r, "id");
    if (!id) return pages::BadRequest(w, r);
    auto found = deps_.store->FindAccountByID(*id);
    if (!found) {
      return pages::ServerError(w, r, found.error(), fmt::format("Could not find account for id: {}", *id),
                                Body::Reason());
    }
    a = std::move(*found);
  }
  const bool own = editing && a.ID == acting->ID;

  if (r.method == "POST") {
    formulate::FormValues form = pages::PostedForm(r);
    GroupID group;
    if (auto parsed = Uuid::Parse(pages::FormValue(form, "GroupID"))) {
      group = GroupID::FromUuid(*parsed);
    } else if (own) {
      // Your own account may be posted without a valid group and then keeps the one it has; for
      // another account that is an error, so nothing is saved.
      group = acting->Group();
    } else {
      return pages::ServerError(w, r, "Could not parse group ID", Body::Reason());
    }
    if (!editing) {
      // The one-time password comes back from the page that showed it; an empty
      // one would let anyone log in with an empty password.
      std::string posted = pages::FormValue(form, "DefaultPassword");
      if (posted.empty()) return pages::BadRequest(w, r);
      if (Status st = SetOneTimePassword(a, posted); !st) {
        return pages::ServerError(w, r, st.error(), "Could not generate password", Body::Reason());
      }
    }
    a.Name = pages::FormValue(form, "Username");
    a.PermissionGroup = group;
    // Built after the fields are set, so a renamed account appears in the action under its new
    // name.
    Context ctx = audit::WithActionf(r.ctx, "Update account: {} ({})", a.Name, a.ID.String());
    if (Status st = deps_.store->UpsertAccount(ctx, a); !st) {
      return pages::ServerError(w, r, st.error(), fmt::format("Couldn't save account with id: {}", a.ID.String()),
                                Body::Reason());
    }
    return pages::RedirectWithFlash(w, r, "/accounts",
                                    editing ? "Account successfully edited" : "Account successfully created");
  }

  // Only the page that shows it needs a one-time password; the post brings it back.
  std::string one_time_password;
  if (!editing) {
    auto generated = passwords::GenerateOneTimePassword();
    if (!generated) return pages::ServerError(w, r, generated.error(), "Could not generate password", Body::Reason());
    one_time_password = std::move(*generated);
  }
  auto groups = deps_.store->ListGroups();
  if (!groups) return pages::ServerError(w, r, groups.error(), "Couldn't list permission groups", Body::Reason());

  BaseTemplateVars vars;
  // The calls run left to right, which C++17 guarantees for such a chain, so the group id is read
  // before the next call moves the account away. With SetRecord first, it would be read from a
  // moved-from account.
  vars.Set("SelectedGroupID", a.PermissionGroup.String())
      .SetRecord("Account", std::move(a))
      .SetRecord("Groups", std::move(*groups))
      .Set("IsEditing", editing)
      .Set("IsOwnAccount", own)
      .Set("OneTimePassword", std::move(one_time_password));
  deps_.base->MustLoadTemplate(w, r, "accounts/new.html", &vars);
}

void AccountHandler::DeleteAccount(httpd::ResponseWriter& w, httpd::Request& r) {
  auto id = PathUUID(r, "id");
  if (!id) return pages::BadRequest(w, r);
  if (*id == AccountFromRequest(r)->ID.String()) {
    cookiesession::AddErrorFlash(w, r, "You can't delete your own account!");
    return cookiesession::RedirectToReferer(w, r);
  }
  if (Status st = deps_.store->DeleteAccount(audit::WithActionf(r.ctx, "Delete account: {}", *id), *id); !st) {
    pages::ErrorFlash(w, r, st.error(), "Could not delete account", "Could not delete account");
  } else {
    cookiesession::AddFlash(w, r, "Account successfully deleted");
  }
  cookiesession::RedirectToReferer(w, r);
}

void AccountHandler::ResetPassword(httpd::ResponseWriter& w, httpd::Request& r) {
  auto id = PathUUID(r, "id");
  if (!id) return pages::BadRequest(w, r);
  auto reset = deps_.accounts->ResetPassword(audit::WithActionf(r.ctx, "Password reset: {}", *id), *id);
  if (!reset) {
    // A failed reset gets an audit entry of its own. If that can't be written either, it is only
    // logged, and the visitor still sees the reset error.
    Status st = deps_.store->AddAuditEntry(
        r.ctx, audit::NewLogEntryWithAction(r.ctx, "Failed Password reset", "accounts/" + *id + ".json"));
    if (!st) logging::WithError(st.error()).Errorf("Failed to add audit entry: failed password reset");
    pages::ErrorFlash(w, r, reset.error(), fmt::format("Could not reset password for account id: {}", *id),
                      "Unable to reset account password");
  } else {
    cookiesession::AddFlashf(w, r, "We have autogenerated a new password for {}, it is: {}", reset->account.Name,
                             reset->one_time_password);
  }
  cookiesession::RedirectToReferer(w, r);
}

void AccountHandler::ToggleServerOpenStatus(httpd::ResponseWriter& w, httpd::Request& r) {
  // The options in memory serve as the default: GetMeta replaces them with the stored ones, and
  // ErrValueNotSet means none were stored yet, which is fine. Another error stops here, before
  // anything changes.
  ServerAccountOptions options = GetServerAccountOptions();
  if (Status st = deps_.store->GetMeta(kServerAccountOptionsKey, options); !st && !st.error().Is(ErrValueNotSet)) {
    return pages::ServerError(w, r, st.error(), "Could not determine server open status", Body::Reason());
  }
  // Brings memory in line with the store before the flip. If the save then fails, memory keeps the
  // old state: a stored false stays false, and turns true only at the second call, after SetMeta.
  SetServerAccountOptions(options);
  options.IsOpen = !options.IsOpen;
  if (Status st = deps_.store->SetMeta(r.ctx, kServerAccountOptionsKey, options); !st) {
    return pages::ServerError(w, r, st.error(), "Could not save server open status", Body::Reason());
  }
  SetServerAccountOptions(options);
  cookiesession::AddFlash(w, r, "Server openness successfully changed");
  cookiesession::RedirectToReferer(w, r);
}

// ---- Permission groups ----

void AccountHandler::EditGroup(httpd::ResponseWriter& w, httpd::Request& r) {
  // With a groupID in the route this edits a stored group; /accounts/groups/new has none and
  // starts from a fresh one. Both then share the form and the save.
  const bool named = r.params.count("groupID") > 0;
  Group g;
  if (named) {
    auto id = PathUUID(r, "groupID");
    if (!id) return pages::BadRequest(w, r);
    auto found = deps_.store->FindGroupByID(*id);
    if (!found) return pages::Fail(w, r, 404, found.error(), fmt::format("Could not find group for ID: {}", *id));
    g = std::move(*found);
    PermissionsApp().RegisterGroup(g);
    // Checked before the form is read, so a post can't write into a locked group either.
    if (g.EditLocked) return pages::Forbidden(w, r);
  } else {
    g = PermissionsApp().NewGroup();
  }

  auto form = Formulate(r, w, record::Ref::Of(g));
  if (!form) {
    return pages::Fail(w, r, 400, form.error(), fmt::format("Could not save group with ID: {}", g.ID().String()));
  }
  if (form->passed) {
    if (Status st = deps_.store->UpsertGroup(r.ctx, g); !st) {
      return pages::ServerError(w, r, st.error(), fmt::format("Could not save group with ID: {}", g.ID().String()),
                                Body::Reason());
    }
    return pages::RedirectWithFlash(w, r, "/accounts",
                                    fmt::format("Successfully updated permissions for group: {}", g.Name));
  }

  std::vector<std::string> names;
  auto accounts = deps_.store->ListAccounts();
  // The names are extra detail for the page, so a failure here is logged and the form is shown
  // with an empty list.
  if (!accounts) {
    logging::WithError(accounts.error()).Errorf("Could not list accounts for edit group");
  } else {
    for (const Account& a : *accounts) {
      if (a.Group() == g.ID()) names.push_back(a.Name);
    }
  }
  BaseTemplateVars vars;
  // GroupID is set before the next call moves g away, so these two must stay in this order.
  vars.SetHTML("Form", std::move(form->html))
      .Set("GroupID", g.ID().String())
      .SetRecord("Group", std::move(g))
      .Set("IsNew", !named)
      .SetRecord("AccountNamesInGroup", std::move(names));
  deps_.base->MustLoadTemplate(w, r, "accounts/edit-group.html", &vars);
}

void AccountHandler::DeleteGroup(httpd::ResponseWriter& w, httpd::Request& r) {
  auto id = PathUUID(r, "groupID");
  if (!id) return pages::BadRequest(w, r);
  if (Status st = deps_.accounts->DeleteGroup(r.ctx, *id); !st) {
    pages::ErrorFlash(w, r, st.error(), fmt::format("Could not delete group with id: {}", *id), "Could not delete group");
  } else {
    cookiesession::AddFlash(w, r, "Group deleted successfully");
  }
  cookiesession::RedirectToReferer(w, r);
}

// ---- Routes ----

void AccountRoutes(Registrar& reg, const std::shared_ptr<AccountHandler>& h,
                   const std::shared_ptr<AccountManager>& accounts) {
  httprouter::Router& pages = reg.Pages();
  pages.Any("/login", Endpoint(h, &AccountHandler::Login));
  // Logout works even without a handler: the account manager is enough, and NotBuiltYet answers
  // when there is neither. The lambda copies the shared pointer, which keeps the manager alive as
  // long as the route.
  if (h) {
    pages.Any("/logout", Endpoint(h, &AccountHandler::Logout), kChanges);
  } else if (accounts) {
    pages.Any("/logout", [accounts](httpd::ResponseWriter& w, httpd::Request& r) { accounts->Logout(w, r); },
              kChanges);
  } else {
    pages.Any("/logout", NotBuiltYet, kChanges);
  }
  pages.Group(
      [&](httprouter::Router& g) {
        // kChanges goes on the routes whose handlers act whatever the method is. Those without it
        // only show a page or tell a view from a save themselves, so a new route that acts at once
        // needs the flag.
        g.Any("/account/new-password", Endpoint(h, &AccountHandler::NewPassword));
        g.Any("/account/settings", Endpoint(h, &AccountHandler::AccountSettings));
        g.Any("/account/delete-login-session/{loginSessionID}", Endpoint(h, &AccountHandler::DeleteLoginSession),
              kChanges);
        g.Any("/account/dismiss-changelog", Endpoint(h, &AccountHandler::DismissChangelog), kChanges);
        g.Any("/account/dismiss-intro", Endpoint(h, &AccountHandler::DismissIntro), kChanges);
      },
      {MustBeLoggedInMiddleware});
  // These act on accounts and groups named in the path or on the whole server, and the handlers
  // don't check the permission themselves, so the middleware has to cover the whole group.
  pages.Group(
      [&](httprouter::Router& g) {
        g.Any("/accounts/new", Endpoint(h, &AccountHandler::CreateOrEditAccount));
        g.Any("/accounts/edit/{id}", Endpoint(h, &AccountHandler::CreateOrEditAccount));
        g.Any("/accounts/delete/{id}", Endpoint(h, &AccountHandler::DeleteAccount), kChanges);
        g.Any("/accounts/reset-password/{id}", Endpoint(h, &AccountHandler::ResetPassword), kChanges);
        g.Any("/accounts/toggle-open", Endpoint(h, &AccountHandler::ToggleServerOpenStatus), kChanges);
        g.Any("/accounts", Endpoint(h, &AccountHandler::ManageAccounts));
        g.Any("/accounts/group/{groupID}/edit", Endpoint(h, &AccountHandler::EditGroup));
        g.Any("/accounts/group/{groupID}/delete", Endpoint(h, &AccountHandler::DeleteGroup), kChanges);
        g.Any("/accounts/groups/new", Endpoint(h, &AccountHandler::EditGroup));
      },
      {reg.Access().MustHaveGroup(PermissionAccountsManage)});
}

ORVALO_RECORD_DEFINE(AccountDetailsForm);

}  // namespace orvalo
