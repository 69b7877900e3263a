/*
 * Turns page requests into calls on the server's process and answers with a redirect, an error
 * page or a rendered template. A start from a stored preset and one from the quick form take the
 * same path: build a Preset, hand it to the process, notify, then redirect with a flash message.
 * Notifications go out after a successful start, and their failure is logged without changing the
 * answer. The log page reads the game's config files from the install folder instead of touching
 * the process. The routes at the end tie each handler to its path and permission.
 */
#include "orvalo/server_process_handler.h"

#include <fstream>
#include <sstream>

#include "libs/cookiesession/cookiesession.h"
#include "orvalo/accounts.h"
#include "orvalo/config_record.h"
#include "orvalo/formulate.h"
#include "orvalo/multiserver.h"
#include "orvalo/pages/pages.h"
#include "orvalo/permission_keys.h"
#include "orvalo/registrar.h"
#include "orvalo/server_options_form.h"
#include "pkg/logging/logging.h"

namespace orvalo {

namespace {

// Reported when the cast in StartQuickEvent yields null, so the form code never gets a record that
// isn't there.
const Error ErrQuickOptionsNotARecord = Error::New("orvalo: the game's quick event options are not a form record");

std::string ServerLogsPage(const httpd::Request& r) { return fmt::format("/server/{}/logs", ServerIDFromRequest(r)); }

// After a start: the server's log page for those who may read it, else home.
std::string AfterStart(const httpd::Request& r) {
  // The same permission guards /logs in ServerProcessRoutes, so a user who may start the server
  // but not read its logs isn't sent to a page that refuses them.
  return AccountFromRequest(r)->HasPermission(PermissionServerLogsView) ? ServerLogsPage(r) : "/";
}

// A redirect to an empty target resolves against the request's own folder.
std::string OwnFolder(const httpd::Request& r) {
  // The slash itself is kept: "/a/b" gives "/a/", and a path without any slash gives "/".
  auto slash = r.path.rfind('/');
  return slash == std::string::npos ? "/" : r.path.substr(0, slash + 1);
}

// A refused start, logged as message: the updater's refusal back home, any
// other back to the start page.
void AnswerStartFailure(httpd::ResponseWriter& w, httpd::Request& r, const Error& err, std::string_view message,
                        std::string_view flash, std::string_view back) {
  logging::WithError(err).Errorf("{}", message);
  // Tested with Is before the general case, because trying again from the start page would be
  // refused for as long as the update lasts.
  if (err.Is(ErrServerIsUpdating)) {
    return pages::RedirectWithError(w, r, "/", "Couldn't start server - server is updating.");
  }
  pages::RedirectWithError(w, r, back, flash);
}

// An empty file gives an empty string, not nullopt: inserting no characters sets the fail bit on
// ss, while the file's own stream stays good.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

void ServerProcessHandler::StartPreset(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id_text = r.Param("id");
  // The ID names a file: only a UUID reaches the store.
  auto id = Uuid::Parse(id_text);
  // Text that doesn't parse takes the same error path as an ID the store doesn't know. The
  // Expected is spelled out so that both branches of the conditional have one type.
  Expected<Preset> preset =
      id ? deps_.store->FindPresetByID(id->String()) : Expected<Preset>(Unexpected(ErrPresetNotFound));
  if (!preset) {
    return pages::ServerError(w, r, preset.error(), fmt::format("Couldn't find preset by ID ({})", id_text),
                              pages::Body::Line("couldn't find preset by ID"));
  }
  // The before-start hooks may change the preset in place, so the notification and the flash below
  // use it as they left it.
  if (auto st = deps_.process->Start(r.ctx, *preset); !st) {
    return AnswerStartFailure(w, r, st.error(), fmt::format("Couldn't start server process with preset ({})", id_text),
                              "Couldn't start server with preset configuration", "/presets");
  }
  // Without a notifications object Ok() stands in, and nothing is logged.
  if (auto st = deps_.notifications ? deps_.notifications->OnPresetStart(*preset) : Ok(); !st) {
    logging::WithError(st.error()).Errorf("Failed to send preset start notifications");
  }
  pages::RedirectWithFlash(w, r, AfterStart(r), fmt::format("Preset '{}' successfully started!", preset->Name));
}

void ServerProcessHandler::StartQuickEvent(httpd::ResponseWriter& w, httpd::Request& r) {
  ConfigFile quick = deps_.game->QuickOptions();
  // A borrowed pointer: quick owns the data and must stay alive until ToAny has been called below.
  auto* options = dynamic_cast<RecordConfigData*>(quick.Data.get());
  Expected<FormulateOutput> form =
      options ? Formulate(r, w, options->Record()) : Expected<FormulateOutput>(Unexpected(ErrQuickOptionsNotARecord));
  if (!form) {
    pages::ErrorFlash(w, r, form.error(), "Couldn't decode quick preset data",
                      "Couldn't start server with quick preset configuration");
    return pages::Redirect(w, "/quick");
  }
  if (!form->passed) {
    // A form that was merely opened has not passed either; the complaint is kept for one that was
    // submitted.
    if (r.method == "POST") {
      cookiesession::AddErrorFlash(
          w, r, "There were some errors in the Quick Preset data you entered. Please correct the errors and try again.");
    }
    BaseTemplateVars vars;
    vars.SetHTML("Form", std::move(form->html));
    return deps_.base->MustLoadTemplate(w, r, "presets/quick.html", &vars);
  }
  // Not stored among the presets: the runner keeps it as the server's last preset.
  Preset preset = NewPreset("Quick Preset");
  // Taken from the same options object whose record was handed to Formulate, so this has to come
  // after the form has passed.
  preset.Data = options->ToAny();
  if (auto st = deps_.process->Start(r.ctx, preset); !st) {
    return AnswerStartFailure(w, r, st.error(), "Couldn't start server process with quick preset",
                              "Couldn't start server with quick preset configuration", "/quick");
  }
  if (auto st = deps_.notifications ? deps_.notifications->OnQuickEventStart(preset) : Ok(); !st) {
    logging::WithError(st.error()).Errorf("Failed to send quick preset start notifications");
  }
  pages::RedirectWithFlash(w, r, AfterStart(r), "Quick Preset successfully started!");
}

void ServerProcessHandler::Restart(httpd::ResponseWriter& w, httpd::Request& r) {
  // Unlike the two start handlers, this one shows the error page for any failure, including a
  // refusal during an update.
  if (auto st = deps_.process->Restart(r.ctx); !st) {
    return pages::ServerError(w, r, st.error(), "Couldn't restart server process",
                              pages::Body::Line("couldn't restart server process"));
  }
  pages::RedirectWithFlash(w, r, ServerLogsPage(r), "Server process restarted!");
}

// With nothing running the process reports success at once, so the user still gets the "stopped"
// message. A process that outlives the kill ends on the error page.
void ServerProcessHandler::Stop(httpd::ResponseWriter& w, httpd::Request& r) {
  // Not restarted when the program starts again.
  if (auto st = deps_.process->Stop(r.ctx, true); !st) {
    return pages::ServerError(w, r, st.error(), "Couldn't stop server process",
                              pages::Body::Line("couldn't stop server process"));
  }
  std::string to = r.headers.Get("Referer");
  pages::RedirectWithFlash(w, r, to.empty() ? OwnFolder(r) : to, "Server process stopped!");
}

void ServerProcessHandler::Logs(httpd::ResponseWriter& w, httpd::Request& r) {
  views::List files;
  // The names are relative to the install folder and are shown as they are, without that folder.
  for (const std::string& name : deps_.game->AllCurrentConfigFilePaths()) {
    // Files not written yet (a server never started) are left out.
    if (auto text = ReadWholeFile(deps_.install_path + "/" + name)) {
      files.push_back(views::Dict({{"Name", name}, {"Text", std::move(*text)}}));
    }
  }
  BaseTemplateVars vars;
  vars.WideContainer = true;
  // The per-server routes carry the ID in the request, not in a path parameter.
  const int id = ServerIDFromRequest(r);
  // Unreadable options name the server as the status menu does.
  auto options = LoadServerOptionsOrDefaults(*deps_.game, *NewServerStore(deps_.store, id));
  // For example, server 2 with unreadable options is shown as "Server 2".
  std::string server_name = options ? deps_.game->ServerName(*options) : fmt::format("Server {}", id);
  // ServerName is the manager's own.
  vars.Set("ConfigFiles", std::move(files)).Set("ServerID", id).Set("CurrentServerName", std::move(server_name));
  deps_.base->MustLoadTemplate(w, r, "server/logs.html", &vars);
}

// The group's check covers the preset start, restart and stop together. The quick start and the
// logs carry their own permissions, so neither needs the right to manage the process.
void ServerProcessRoutes(httprouter::Router& r, permissions::PermissionAccessHandler& access,
                         const std::shared_ptr<ServerProcessHandler>& h) {
  using Process = ServerProcessHandler;
  r.Post("/quick", access.MustHave(PermissionQuickEventCreate, Endpoint(h, &Process::StartQuickEvent)), kChanges);
  r.Group(
      [&](httprouter::Router& g) {
        g.Get("/presets/start/{id}", Endpoint(h, &Process::StartPreset), kChanges);
        g.Get("/process/restart", Endpoint(h, &Process::Restart), kChanges);
        g.Get("/process/stop", Endpoint(h, &Process::Stop), kChanges);
      },
      {access.MustHaveGroup(PermissionServerProcessManage)});
  r.Get("/logs", access.MustHave(PermissionServerLogsView, Endpoint(h, &Process::Logs)));
}

}  // namespace orvalo
