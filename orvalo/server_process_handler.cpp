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
#include "pkg/logging/logging.h"

namespace orvalo {

namespace {

struct ServerLogsConfigFile {
  std::string Name;
  std::string Text;
};

struct ServerLogsTemplateVars : BaseTemplateVars {
  std::vector<ServerLogsConfigFile> ConfigFiles;
  int RequestServerID = -1;
  views::Map Fields() const override {
    auto m = BaseTemplateVars::Fields();
    views::List files;
    for (const auto& f : ConfigFiles) files.push_back(views::Dict({{"Name", f.Name}, {"Text", f.Text}}));
    m.insert_or_assign(views::MapKey("ConfigFiles"), views::Value(std::move(files)));
    // The per-server routes carry the ID in the request, not in a path parameter.
    if (ServerID < 0) m.insert_or_assign(views::MapKey("ServerID"), RequestServerID);
    return m;
  }
};

struct QuickPresetTemplateVars : BaseTemplateVars {
  std::string Form;  // built by the form engine, escaped there
  views::Map Fields() const override {
    auto m = BaseTemplateVars::Fields();
    m.insert_or_assign(views::MapKey("Form"), views::Value::Trusted(views::Trust::kHTML, Form));
    return m;
  }
};

const Error ErrQuickOptionsNotARecord = Error::New("orvalo: the game's quick event options are not a form record");

std::string ServerLogsPage(const httpd::Request& r) { return fmt::format("/server/{}/logs", ServerIDFromRequest(r)); }

// After a start: the server's log page for those who may read it, else home.
std::string AfterStart(const httpd::Request& r) {
  return AccountFromRequest(r)->HasPermission(PermissionServerLogsView) ? ServerLogsPage(r) : "/";
}

// A redirect to an empty target resolves against the request's own folder.
std::string OwnFolder(const httpd::Request& r) {
  auto slash = r.path.rfind('/');
  return slash == std::string::npos ? "/" : r.path.substr(0, slash + 1);
}

// A refused start: the updater's refusal back home, any other back to the start page.
void AnswerStartFailure(httpd::ResponseWriter& w, httpd::Request& r, const Error& err, const std::string& flash,
                        std::string_view back) {
  if (err.Is(ErrServerIsUpdating)) {
    cookiesession::AddErrorFlash(w, r, "Couldn't start server - server is updating.");
    pages::Redirect(w, "/");
    return;
  }
  cookiesession::AddErrorFlash(w, r, flash);
  pages::Redirect(w, back);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

ServerProcessHandler::ServerProcessHandler(std::shared_ptr<BaseHandler> base, std::shared_ptr<GameServer> game,
                                           std::shared_ptr<ManagerStore> store,
                                           std::shared_ptr<ServerProcess> process,
                                           std::shared_ptr<NotificationManager> notifications,
                                           std::string install_path)
    : base_(std::move(base)),
      game_(std::move(game)),
      store_(std::move(store)),
      process_(std::move(process)),
      notifications_(std::move(notifications)),
      install_path_(std::move(install_path)) {}

void ServerProcessHandler::startPreset(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id_text = r.Param("id");
  // The ID names a file: only a UUID reaches the store.
  auto id = Uuid::Parse(id_text);
  Expected<Preset> preset = id ? store_->FindPresetByID(id->String()) : Expected<Preset>(Unexpected(ErrPresetNotFound));
  if (!preset) {
    logging::WithError(preset.error()).Errorf("Couldn't find preset by ID ({})", id_text);
    pages::Answer(w, 500, pages::Body::Line("couldn't find preset by ID"));
    return;
  }
  if (auto st = process_->Start(r.ctx, *preset); !st) {
    logging::WithError(st.error()).Errorf("Couldn't start server process with preset ({})", id_text);
    AnswerStartFailure(w, r, st.error(), "Couldn't start server with preset configuration", "/presets");
    return;
  }
  if (auto st = notifications_ ? notifications_->OnPresetStart(*preset) : Ok(); !st) {
    logging::WithError(st.error()).Errorf("Failed to send preset start notifications");
  }
  cookiesession::AddFlashf(w, r, "Preset '{}' successfully started!", preset->Name);
  pages::Redirect(w, AfterStart(r));
}

void ServerProcessHandler::startQuickEvent(httpd::ResponseWriter& w, httpd::Request& r) {
  ConfigFile quick = game_->QuickOptions();
  auto* options = dynamic_cast<RecordConfigData*>(quick.Data.get());
  Expected<FormulateOutput> form =
      options ? Formulate(r, w, options->Record()) : Expected<FormulateOutput>(Unexpected(ErrQuickOptionsNotARecord));
  if (!form) {
    logging::WithError(form.error()).Errorf("Couldn't decode quick preset data");
    cookiesession::AddErrorFlash(w, r, "Couldn't start server with quick preset configuration");
    pages::Redirect(w, "/quick");
    return;
  }
  if (!form->passed) {
    if (r.method == "POST") {
      cookiesession::AddErrorFlash(
          w, r, "There were some errors in the Quick Preset data you entered. Please correct the errors and try again.");
    }
    QuickPresetTemplateVars vars;
    vars.Form = std::move(form->html);
    base_->ViewRenderer->MustLoadTemplate(w, r, "presets/quick.html", &vars);
    return;
  }
  // Not stored among the presets: the runner keeps it as the server's last preset.
  Preset preset = NewPreset("Quick Preset");
  preset.Data = options->ToAny();
  if (auto st = process_->Start(r.ctx, preset); !st) {
    logging::WithError(st.error()).Errorf("Couldn't start server process with quick preset");
    AnswerStartFailure(w, r, st.error(), "Couldn't start server with quick preset configuration", "/quick");
    return;
  }
  if (auto st = notifications_ ? notifications_->OnQuickEventStart(preset) : Ok(); !st) {
    logging::WithError(st.error()).Errorf("Failed to send quick preset start notifications");
  }
  cookiesession::AddFlash(w, r, "Quick Preset successfully started!");
  pages::Redirect(w, AfterStart(r));
}

void ServerProcessHandler::restart(httpd::ResponseWriter& w, httpd::Request& r) {
  if (auto st = process_->Restart(r.ctx); !st) {
    logging::WithError(st.error()).Errorf("Couldn't restart server process");
    pages::Answer(w, 500, pages::Body::Line("couldn't restart server process"));
    return;
  }
  cookiesession::AddFlash(w, r, "Server process restarted!");
  pages::Redirect(w, ServerLogsPage(r));
}

void ServerProcessHandler::stop(httpd::ResponseWriter& w, httpd::Request& r) {
  // Not restarted when the program starts again.
  if (auto st = process_->Stop(r.ctx, true); !st) {
    logging::WithError(st.error()).Errorf("Couldn't stop server process");
    pages::Answer(w, 500, pages::Body::Line("couldn't stop server process"));
    return;
  }
  cookiesession::AddFlash(w, r, "Server process stopped!");
  std::string to = r.headers.Get("Referer");
  pages::Redirect(w, to.empty() ? OwnFolder(r) : to);
}

void ServerProcessHandler::logs(httpd::ResponseWriter& w, httpd::Request& r) {
  ServerLogsTemplateVars vars;
  for (const std::string& name : game_->AllCurrentConfigFilePaths()) {
    // Files not written yet (a server never started) are left out.
    if (auto text = ReadWholeFile(install_path_ + "/" + name)) vars.ConfigFiles.push_back({name, std::move(*text)});
  }
  vars.WideContainer = true;
  vars.RequestServerID = ServerIDFromRequest(r);
  base_->ViewRenderer->MustLoadTemplate(w, r, "server/logs.html", &vars);
}

}  // namespace orvalo
