// The sign-up pages: the form, withdrawing, Steam sign-in, and the organisers'
// list, CSV and request actions.

#include <fmt/format.h>

#include <cctype>

#include "libs/cookiesession/cookiesession.h"
#include "orvalo/config.h"
#include "orvalo/formulate.h"
#include "orvalo/pages/pages.h"
#include "orvalo/presets_handler.h"
#include "orvalo/steam_login.h"
#include "pkg/championships/handler.h"
#include "pkg/championships/registration.h"
#include "pkg/logging/logging.h"

namespace orvalo::championships {

using views::Dict;
using views::Value;

namespace {

std::string ChampionshipPath(const Championship& c) { return "/championship/" + c.ID.String(); }

Value Texts(const std::vector<std::string>& v) {
  views::List l;
  for (const auto& s : v) l.push_back(Value(s));
  return Value(std::move(l));
}

// A mailto header value: everything but unreserved characters, "@" and "," as
// %XX (a space too: mail programs do not read "+" as one).
std::string MailtoValue(std::string_view s) {
  std::string out;
  // Bytes are taken as unsigned so that those above 127 print as two hex digits. "GT & Co" becomes
  // "GT%20%26%20Co"; left as it is, the "&" would start a new header in the link.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || std::string_view("-._~@,").find(static_cast<char>(ch)) != std::string_view::npos) {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// "mailto:?bcc=a@x,b@y&subject=Name".
std::string MailtoLink(const Championship& c, std::string_view status) {
  return "mailto:?bcc=" + MailtoValue(c.RegistrationForm.EmailList(status)) + "&subject=" + MailtoValue(c.Name);
}

}  // namespace

// A loaded championship that is not deleted; a path ID that is not a UUID is not found.
Expected<Championship> ChampionshipHandler::FindLiveChampionship(const httpd::Request& r) const {
  auto c = FindChampionship(r);
  // A deleted championship gives the same error as a missing one, so callers need only one check.
  if (c && c->IsDeleted()) return Unexpected(ErrChampionshipNotFound);
  return c;
}

// Serves both the empty form and its submission. The form is filled from the driver's stored
// request or Steam ID, then from the post, and a complete post goes to the manager. A submission
// with problems falls through to the same rendering as a first visit, with the entered answers
// kept.
void ChampionshipHandler::Register(httpd::ResponseWriter& w, httpd::Request& r) {
  auto c = FindLiveChampionship(r);
  if (!c) {
    if (c.error().Is(ErrChampionshipNotFound)) return pages::NotFound(w, r);
    return HandleError(w, r, c.error(), "find championship");
  }
  // Closed registrations hide the page for GET and POST alike. The manager tests this again for a
  // new request, since registrations may close between this check and the save.
  if (!c->IsAcceptingRegistrations()) return pages::NotFound(w, r);
  const RegistrationOptions& options = c->RegistrationForm;
  const std::optional<std::string> session_id = GetSteamIDFromSession(r);
  // The Steam sign-in comes before the form, so past this point a championship that requires it
  // has a session ID.
  if (options.RequireRegistrationWithSteam && !session_id) {
    return pages::Redirect(w, ChampionshipPath(*c) + "/register/steam");
  }
  // True only when the championship requires the sign-in. With an optional sign-in the Steam ID
  // input is still shown, filled in with the session's ID, and what is posted there is checked as
  // typed text.
  const bool verified = options.RequireRegistrationWithSteam && session_id;

  auto form = buildRegistrationForm(*c);
  if (!form) return HandleError(w, r, form.error(), "build championship registration form");
  bool existing = false;
  if (session_id) {
    // Only the Steam sign-in proves whose stored request this is.
    if (auto stored = c->RegistrationForm.FindRequestBySteamID(*session_id)) {
      // The stored request replaces the whole form, site key included, so the configured key is
      // read first and put back afterwards.
      const std::string site_key = PartAs<RegistrationForm>(*form)->BaseRegistration().Recaptcha.SiteKey;
      *form = **stored;
      PartAs<RegistrationForm>(*form)->BaseRegistration().Recaptcha.SiteKey = site_key;
      existing = true;
    } else {
      PartAs<RegistrationForm>(*form)->BaseRegistration().SteamID = *session_id;
    }
  } else if (std::string typed = pages::QueryValue(r, "steamGUID"); !typed.empty()) {
    // An ID from the query only fills in the input. The manager is still given an empty signed-in
    // ID, so it doesn't let the visitor replace that driver's stored request.
    PartAs<RegistrationForm>(*form)->BaseRegistration().SteamID = std::move(typed);
  }
  // Taken only now because the assignment above may have replaced the form, and a reference from
  // before it could point at the old one.
  BaseRegistrationForm& base = PartAs<RegistrationForm>(*form)->BaseRegistration();

  if (r.method == "POST") {
    const formulate::FormValues posted = pages::PostedForm(r);
    // Extra questions are not fields of the form type, so they are read by hand: the second
    // question's answer is posted as "Question1". It is stored under the question's text, not its
    // number.
    for (size_t i = 0; i < options.ExtraQuestions.size(); i++) {
      base.AddAnswer(options.ExtraQuestions[i].Question, pages::FormValue(posted, fmt::format("Question{}", i)));
    }
  }
  // These conditions point into c, which lives until the end of this function and so outlasts the
  // form building below.
  const ExtraShowConditions conditions = championshipSignUpFormShowConditions(*c, !verified);
  auto built = Formulate(r, w, form->ref(), conditions);
  if (!built) return HandleError(w, r, built.error(), "build championship registration form");

  std::vector<std::string> problems;
  if (r.method == "POST" && built->passed) {
    // Checked only after the form itself has passed, on the values now in form. The Steam ID is
    // checked unless it came from a required sign-in.
    problems = SignUpFormProblems(*c, *PartAs<RegistrationForm>(*form), !verified);
  }
  if (r.method == "POST" && built->passed && problems.empty()) {
    const std::string to = ChampionshipPath(*c);
    // The session's ID is passed apart from the form, because the form's own Steam ID may have
    // been typed. Without a session it is empty.
    if (Status st = deps_.manager->HandleRegistrationRequest(r.ctx, c->ID.String(), *form, session_id.value_or(""));
        !st) {
      // Errors that a driver can run into in normal use return to the championship page with an
      // explanation; the rest go to the general handler.
      if (st.error().Is(ErrNotTakingRegistrations)) {
        return pages::RedirectWithError(w, r, to, "Unable to register to this Championship - registrations are closed");
      }
      if (st.error().Is(ErrRegistrationBelongsToOther)) {
        return pages::RedirectWithError(
            w, r, to, "A registration for this Steam ID already exists. Sign in with Steam to change it.");
      }
      return HandleError(w, r, st.error(), "handle championship registration");
    }
    return pages::RedirectWithFlash(w, r, to,
                                    options.RegistrationsNeedApproval
                                        ? "Thanks for registering for this championship! Your registration is "
                                          "pending approval by an administrator."
                                        : "You have successfully registered for this championship.");
  }

  views::List questions;
  for (size_t i = 0; i < options.ExtraQuestions.size(); i++) {
    const std::string& q = options.ExtraQuestions[i].Question;
    // Index must match the number in the posted field name "Question{}" read above, or answers
    // would land on other questions. The answer is the stored or just posted one, so a form shown
    // again keeps it.
    questions.push_back(Dict({{"Index", Value(static_cast<int64_t>(i))}, {"Question", Value(q)},
                              {"Answer", Value(base.GetAnswer(q))}}));
  }
  const ManagerConfig* cfg = Config();
  // Asked for only when the championship wants the box and both keys are configured; one key alone
  // leaves it off.
  const bool recaptcha = options.ShowRecaptcha && cfg && !cfg->Recaptcha.SiteKey.empty() &&
                         !cfg->Recaptcha.SecretKey.empty();
  BaseTemplateVars vars;
  vars.Set("Championship", Dict({{"ID", Value(c->ID.String())},
                                 {"Name", Value(c->Name)},
                                 {"Description", Value::Trusted(views::Trust::kHTML, SafeDescription(c->Description))},
                                 {"HasDeadline", Value(!options.RegistrationDeadline.IsZero())},
                                 {"RegistrationDeadline", Value(static_cast<const Time&>(options.RegistrationDeadline))},
                                 {"RequireSteam", Value(options.RequireRegistrationWithSteam)}}))
      .SetHTML("FormHTML", std::move(built->html))
      .Set("ExistingRequest", existing)
      .Set("Questions", Value(std::move(questions)))
      .Set("Problems", Texts(problems))
      .Set("LoadRecaptcha", recaptcha);
  deps_.base->MustLoadTemplate(w, r, "championships/register.html", &vars);
}

// Lets a driver withdraw. The request is looked up by the session's Steam ID and never by one from
// the URL, so a visitor can only remove their own.
void ChampionshipHandler::DeRegister(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::optional<std::string> steam_id = GetSteamIDFromSession(r);
  if (!steam_id) return pages::Forbidden(w, r);
  auto c = FindLiveChampionship(r);
  if (!c) return HandleError(w, r, c.error(), "find championship");
  auto request = c->RegistrationForm.FindRequestBySteamID(*steam_id);
  if (!request) return HandleError(w, r, request.error(), "find existing request by steam ID");
  const BaseRegistrationForm* base = BaseOfRequest(**request);
  // The manager finds requests by request ID, so the one found by Steam ID is turned into that. A
  // stored item without a base part gives an empty ID.
  const std::string request_id = base ? base->ID.String() : std::string();
  // Withdrawing uses the organisers' delete action: the entrant leaves the entry list, the request
  // is erased, and no notification is sent.
  if (Status st = deps_.manager->ManageRegistrationRequest(r.ctx, c->ID.String(), request_id, kRegistrationDelete);
      !st) {
    logging::WithError(st.error())
        .Errorf("Unable to de-register GUID: {} from championship: {}", *steam_id, c->ID.String());
    return pages::Answer(w, 500);
  }
  pages::RedirectWithFlash(w, r, ChampionshipPath(*c), "You have been removed from the Championship Entry List");
}

void ChampionshipHandler::RegisterWithSteam(httpd::ResponseWriter& w, httpd::Request& r) {
  // The return address is built from the ID only once it reads as one.
  auto id = Uuid::Parse(r.Param("championshipID"));
  if (!id) return pages::NotFound(w, r);
  // The call returns a handler, which is run at once with this request. The callback holds its own
  // copy of the ID text, in the form the parser writes it, and brings the driver back to the
  // sign-up form.
  deps_.steam.RedirectToSteamLogin(
      [id = id->String()](httpd::Request&) { return "/championship/" + id + "/register"; })(w, r);
}

void ChampionshipHandler::ViewRegistrations(httpd::ResponseWriter& w, httpd::Request& r) {
  auto c = FindLiveChampionship(r);
  if (!c) return HandleError(w, r, c.error(), "find championship");
  // Built only for its column headings, so the table has them even when there are no requests.
  auto empty = buildRegistrationForm(*c);
  if (!empty) return HandleError(w, r, empty.error(), "build championship registration form");
  const RegistrationOptions& options = c->RegistrationForm;

  views::List requests;
  for (const record::Any& item : Items(options.RegistrationData.Requests)) {
    const auto* f = PartAs<RegistrationForm>(item);
    if (!f) continue;
    const BaseRegistrationForm& b = f->BaseRegistration();
    views::List answers;
    // Shows the answers stored with the request itself, so one to a question since removed from
    // the championship still appears. The CSV goes by the current questions instead.
    for (const auto& [question, answer] : Entries(b.Questions)) {
      answers.push_back(Dict({{"Question", Value(question)}, {"Answer", Value(answer)}}));
    }
    requests.push_back(Dict({{"ID", Value(b.ID.String())},
                             {"CreatedAt", Value(b.CreatedAt)},
                             {"Fields", Texts(f->Fields())},
                             {"SteamID", Value(b.SteamID)},
                             {"Email", Value(static_cast<const std::string&>(b.Email))},
                             {"Status", Value(std::string(String(b.Status)))},
                             {"Answers", Value(std::move(answers))}}));
  }
  views::List mail;
  // Each pair is a link's label and the status word given to EmailList, which picks the addresses
  // for that link.
  for (const auto& [label, status] : std::vector<std::pair<const char*, const char*>>{
           {"All Entrants", "all"}, {"Accepted Entrants", "accepted"}, {"Rejected Entrants", "rejected"},
           {"Pending Entrants", "pending"}}) {
    mail.push_back(Dict({{"Name", Value(label)}, {"Href", Value(MailtoLink(*c, status))}}));
  }
  BaseTemplateVars vars;
  vars.WideContainer = true;
  vars.Set("Championship", Dict({{"ID", Value(c->ID.String())},
                                 {"Name", Value(c->Name)},
                                 {"AskForEmail", Value(options.AskForEmail)}}))
      .Set("FieldHeadings", Texts(PartAs<RegistrationForm>(*empty)->FieldHeadings()))
      .Set("Requests", Value(std::move(requests)))
      .Set("EmailLinks", Value(std::move(mail)));
  deps_.base->MustLoadTemplate(w, r, "championships/view-registrations.html", &vars);
}

void ChampionshipHandler::DownloadRegistrationsCSV(httpd::ResponseWriter& w, httpd::Request& r) {
  auto c = FindLiveChampionship(r);
  if (!c) return HandleError(w, r, c.error(), "find championship");
  // Headers are set before the first Write, since they go out ahead of the body. The file name
  // holds the championship's name, so it passes through AttachmentDisposition instead of being
  // joined into the header by hand.
  w.Header().Set("Content-Type", "text/csv");
  w.Header().Set("Content-Disposition", AttachmentDisposition("Entrants_" + c->Name + ".csv"));
  w.Write(RegistrationsCSV(*c));
}

// Hands the organiser's choice to the manager and reports the outcome as a flash message on the
// page they return to. The action is passed on as it came; one that matches none of the three gets
// no message.
void ChampionshipHandler::ManageRegistration(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string action = pages::QueryValue(r, "action");
  Status st = deps_.manager->ManageRegistrationRequest(r.ctx, r.Param("championshipID"), r.Param("registrationID"),
                                                       action);
  if (!st) {
    // A full entry list is an ordinary outcome of accepting, so it becomes a message and the
    // redirect below still happens. Other errors end the request here.
    if (!st.error().Is(ErrEntryListFull)) return HandleError(w, r, st.error(), "manage registration request status");
    cookiesession::AddErrorFlash(w, r,
                                 "Could not accept registration request - Entry List is full. You may need to adjust "
                                 "the number of allowed entrants.");
  } else if (action == kRegistrationAccept) {
    cookiesession::AddFlash(w, r, "Registration request approved successfully.");
  } else if (action == kRegistrationReject) {
    cookiesession::AddFlash(w, r, "Registration request rejected successfully.");
  } else if (action == kRegistrationDelete) {
    cookiesession::AddFlash(w, r, "Registration request deleted successfully.");
  }
  // Back to the page the action was chosen on, when it is one of this site.
  auto id = Uuid::Parse(r.Param("championshipID"));
  // The path given here is the fallback for when the referring page can't be used: the
  // championship's registrations, or the list of championships if the ID does not parse.
  cookiesession::RedirectToReferer(w, r, id ? "/championship/" + id->String() + "/registrations" : "/championships");
}

}  // namespace orvalo::championships
