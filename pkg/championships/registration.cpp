// Sign-up requests: the form, submitting and managing a request, the CSV.

#include "pkg/championships/registration.h"

#include <algorithm>
#include <cctype>

#include "libs/core/time_text.h"
#include "libs/csv/csv.h"
#include "orvalo/config.h"
#include "pkg/championships/bridge.h"
#include "pkg/championships/manager.h"
#include "pkg/logging/logging.h"

namespace orvalo::championships {

// The page handlers tell these errors apart with Is(): closed registrations, a full entry list and
// another driver's Steam ID each get a message of their own, while an entry list without sign-ups
// goes to the general error handling.
const Error ErrNotTakingRegistrations = Error::New("championships: championship is not taking registrations");
const Error ErrEntryListFull = Error::New("championships: entry list is full");
const Error ErrNoSignUpEntryList = Error::New("championships: entry list does not take sign-ups");
const Error ErrRegistrationBelongsToOther = Error::New("championships: registration belongs to another Steam ID");

// The entry list decides the form's concrete type, so both it and the form it returns are checked
// by a cast. Without a configuration the site key is left as the new form has it.
Expected<record::Any> buildRegistrationForm(const Championship& c) {
  const auto* list = PartAs<EntryListWithRegistrationForm>(c.EntryList);
  if (!list) return Unexpected(ErrNoSignUpEntryList);
  record::Any form = list->NewRegistrationForm(c.RegistrationForm);
  auto* f = PartAs<RegistrationForm>(form);
  if (!f) return Unexpected(ErrNoSignUpEntryList);
  if (const ManagerConfig* cfg = Config()) f->BaseRegistration().Recaptcha.SiteKey = cfg->Recaptcha.SiteKey;
  return form;
}

ExtraShowConditions championshipSignUpFormShowConditions(const Championship& c, bool show_steam_id_input) {
  ExtraShowConditions out = c.RegistrationForm.ShowConditions();
  // The conditions keep a pointer to the championship and read its options when they run, whereas
  // show_steam_id_input is captured by value. They are added after the game's conditions, so on an
  // equal name these replace the game's.
  const Championship* p = &c;
  out["championships.AskForEmail"] = [p](const formulate::StructField&) { return p->RegistrationForm.AskForEmail; };
  out["championships.ShowRecaptcha"] = [p](const formulate::StructField&) { return p->RegistrationForm.ShowRecaptcha; };
  out["championships.ShowGUIDInput"] = [show_steam_id_input](const formulate::StructField&) {
    return show_steam_id_input;
  };
  return out;
}

std::vector<std::string> SignUpFormProblems(const Championship& c, const RegistrationForm& f, bool steam_id_typed) {
  // An empty string counts as blank too, since all_of is true for no characters. The unsigned char
  // parameter matters: isspace is undefined for negative values, which bytes of non-ASCII names
  // can have as plain char.
  auto blank = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isspace(ch); });
  };
  const BaseRegistrationForm& b = f.BaseRegistration();
  std::vector<std::string> out;
  if (blank(f.NameAndTeam().first)) out.push_back("Please enter your name.");
  // The length and the digits are both tested, so 16 digits or 17 characters with one letter are
  // refused. An ID taken from the Steam sign-in is not tested, as the driver did not type it.
  if (steam_id_typed && (b.SteamID.size() != 17 || !std::all_of(b.SteamID.begin(), b.SteamID.end(), [](unsigned char ch) {
                           return ch >= '0' && ch <= '9';
                         }))) {
    out.push_back("Your Steam ID should be a number that is 17 digits long.");
  }
  if (c.RegistrationForm.AskForEmail && blank(b.Email)) out.push_back("Please enter your email.");
  return out;
}

std::string RegistrationsCSV(const Championship& c) {
  const RegistrationOptions& o = c.RegistrationForm;
  std::vector<std::string> headings;
  // The headings come from the first request that reads as a form. With none, an empty form
  // supplies them, so a championship without requests still gets its heading row; if that form
  // can't be built, only the fixed columns and the questions remain.
  for (const record::Any& r : Items(o.RegistrationData.Requests)) {
    if (const auto* f = PartAs<RegistrationForm>(r)) {
      headings = f->FieldHeadings();
      break;
    }
  }
  if (headings.empty()) {
    if (auto empty = buildRegistrationForm(c)) {
      if (const auto* f = PartAs<RegistrationForm>(*empty)) headings = f->FieldHeadings();
    }
  }
  std::string out;
  std::vector<csv::Cell> head{"Date"};
  for (const auto& h : headings) head.emplace_back(h);
  for (const char* h : {"Steam ID", "Email", "Status"}) head.emplace_back(h);
  for (const ExtraQuestion& q : o.ExtraQuestions) head.emplace_back(q.Question);
  csv::AppendRow(out, head);
  for (const record::Any& r : Items(o.RegistrationData.Requests)) {
    const auto* f = PartAs<RegistrationForm>(r);
    // A stored item that is not a registration form is left out rather than written as a blank
    // row.
    if (!f) continue;
    const BaseRegistrationForm& b = f->BaseRegistration();
    // The cells are views: what they point at lives until the row is written.
    const std::string date = GeneralTimeText(b.CreatedAt);
    const std::vector<std::string> fields = f->Fields();
    // Filled completely before any cell points into it, since a growing vector would move its
    // strings. Answers follow the championship's current questions, in the same order as the
    // headings, so the columns line up.
    std::vector<std::string> answers;
    for (const ExtraQuestion& q : o.ExtraQuestions) answers.push_back(b.GetAnswer(q.Question));
    std::vector<csv::Cell> row{date};
    for (const auto& v : fields) row.emplace_back(v);
    row.emplace_back(b.SteamID);
    row.emplace_back(static_cast<const std::string&>(b.Email));
    row.emplace_back(String(b.Status));
    for (const auto& a : answers) row.emplace_back(a);
    csv::AppendRow(out, row);
  }
  return out;
}

// ---- The manager's operations ----

void ChampionshipManager::NotifySignUp(const Championship& c, const RegistrationForm& f, bool rejected) const {
  // An inactive championship sends no messages, nor does a manager without a fleet.
  if (c.Inactive || !deps_.fleet) return;
  const auto [name, team] = f.NameAndTeam();
  const std::string status(String(f.BaseRegistration().Status));
  // Servers are tried in turn until one reports the message as sent, so a sign-up is announced
  // once and not once per server. A false result moves on to the next server; an error is logged
  // and ends the search.
  for (const ServerPtr& server : deps_.fleet->GetServers()) {
    auto sent = server->GetNotificationManager()->OnChampionshipSignUp(name, team, status, c.Name, c.ID, rejected);
    if (!sent) {
      logging::WithError(sent.error()).Errorf("Could not send championship sign up notification");
      return;
    }
    if (*sent) return;
  }
}

Status ChampionshipManager::HandleRegistrationRequest(const Context& ctx, std::string_view championship_id,
                                                      record::Any form, std::string_view signed_in_steam_id) {
  auto* f = PartAs<RegistrationForm>(form);
  if (!f) return Unexpected(ErrNoSignUpEntryList);
  // Declared outside the locked block so that the notification can use the stored championship
  // after the lock is gone.
  Championship saved;
  {
    // Sign-ups are applied one after another; the message waits until the lock is released.
    std::lock_guard lock(signup_mu_);
    auto c = deps_.store->FindChampionshipByID(championship_id);
    if (!c) return Unexpected(c.error());
    BaseRegistrationForm& base = f->BaseRegistration();
    auto existing = c->RegistrationForm.FindRequestBySteamID(base.SteamID);
    // Only the driver signed in with that Steam ID may replace a stored request.
    if (existing && base.SteamID != signed_in_steam_id) return Unexpected(ErrRegistrationBelongsToOther);
    // Closed registrations stop new requests only: a signed-in driver may still replace the one
    // already stored.
    if (!existing && !c->IsAcceptingRegistrations()) return Unexpected(ErrNotTakingRegistrations);
    auto* list = PartAs<EntryListWithRegistrationForm>(c->EntryList);
    if (!list) return Unexpected(ErrNoSignUpEntryList);

    // base is part of form, so these fields are set before form goes into the request list. A
    // replacement gets a new ID and time as well, which means the replaced request's ID no longer
    // finds anything.
    base.ID = Uuid::NewV4();
    base.CreatedAt = Time::Now();
    // A request that needs approval does not touch the entry list here; that happens when an
    // organiser accepts it. Otherwise the entrant is added first, and a failure returns before
    // anything is stored.
    if (c->RegistrationForm.RegistrationsNeedApproval) {
      base.Status = RegistrationStatus::kPending;
    } else {
      ORVALO_TRY(list->UpsertEntrantFromRegistrationForm(*f, c->RegistrationForm));
      base.Status = RegistrationStatus::kAccepted;
    }
    if (existing) {
      logging::Infof("Updating championship registration request: {} to championship: {}", base.ID.String(),
                     c->ID.String());
      **existing = form;
    } else {
      logging::Infof("Saving championship registration request: {} to championship: {}", base.ID.String(),
                     c->ID.String());
      Fill(c->RegistrationForm.RegistrationData.Requests).push_back(form);
    }
    ORVALO_TRY(deps_.store->UpsertChampionship(ctx, *c));
    saved = std::move(*c);
  }
  NotifySignUp(saved, *f, false);
  return Ok();
}

// Applies an organiser's decision: entry list first, then the request's status, then the store,
// and the notification last. An error at any of the earlier steps returns before the notification.
Status ChampionshipManager::ManageRegistrationRequest(const Context& ctx, std::string_view championship_id,
                                                      std::string_view request_id, std::string_view action) {
  auto c = deps_.store->FindChampionshipByID(championship_id);
  if (!c) return Unexpected(c.error());
  auto request = c->RegistrationForm.FindRequestByID(request_id);
  if (!request) return Unexpected(request.error());
  auto* list = PartAs<EntryListWithRegistrationForm>(c->EntryList);
  auto* f = PartAs<RegistrationForm>(**request);
  if (!list || !f) return Unexpected(ErrNoSignUpEntryList);
  BaseRegistrationForm& base = f->BaseRegistration();

  // What the message names; the request itself is gone after a delete.
  std::optional<record::Any> told;
  bool rejected = false;
  if (action == kRegistrationAccept) {
    // Only accepting needs a free slot, so a full list still lets requests be rejected or deleted.
    if (!c->HasFreeSlotInEntryList()) return Unexpected(ErrEntryListFull);
    ORVALO_TRY(list->UpsertEntrantFromRegistrationForm(*f, c->RegistrationForm));
    base.Status = RegistrationStatus::kAccepted;
    told = **request;
  } else if (action == kRegistrationReject) {
    ORVALO_TRY(list->RemoveEntrantFromRegistrationForm(*f, c->RegistrationForm));
    base.Status = RegistrationStatus::kRejected;
    told = **request;
    rejected = true;
  } else if (action == kRegistrationDelete) {
    // The entrant goes before the request, because removing it reads the form that the erase
    // destroys. told stays empty, so a delete sends no notification.
    ORVALO_TRY(list->RemoveEntrantFromRegistrationForm(*f, c->RegistrationForm));
    auto& requests = *c->RegistrationForm.RegistrationData.Requests;
    // The request was found as a pointer into this vector, so subtracting data() gives its index:
    // a pointer to the third element gives 2.
    requests.erase(requests.begin() + (*request - requests.data()));
  }
  ORVALO_TRY(deps_.store->UpsertChampionship(ctx, *c));
  if (told) {
    if (const auto* tf = PartAs<RegistrationForm>(*told)) NotifySignUp(*c, *tf, rejected);
  }
  return Ok();
}

}  // namespace orvalo::championships
