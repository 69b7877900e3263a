#include "orvalo/server_administration_handler.h"

#include "libs/cookiesession/cookiesession.h"
#include "orvalo/server_options_form.h"
#include "pkg/logging/logging.h"

namespace orvalo {
namespace {

struct ServerOptionsTemplateVars : BaseTemplateVars {
  std::string Form;  // trusted HTML
  std::string CurrentServerName;
  int OptionsServerID = 0;

  views::Map Fields() const override {
    auto m = BaseTemplateVars::Fields();
    m.insert_or_assign(views::MapKey("Form"), views::Value::Trusted(views::Trust::kHTML, Form));
    m.insert_or_assign(views::MapKey("CurrentServerName"), CurrentServerName);
    m.insert_or_assign(views::MapKey("OptionsServerID"), OptionsServerID);
    return m;
  }
};

}  // namespace

ServerAdministrationHandler::ServerAdministrationHandler(std::shared_ptr<BaseHandler> base,
                                                         std::shared_ptr<NotificationManager> notifications,
                                                         std::shared_ptr<GameServer> game,
                                                         std::shared_ptr<ServerStore> store, std::string install_path)
    : base_(std::move(base)),
      notifications_(std::move(notifications)),
      game_(std::move(game)),
      store_(std::move(store)),
      install_path_(std::move(install_path)) {}

Expected<ConfigFile> ServerAdministrationHandler::loadServerOptionsOrDefaults() const {
  return LoadServerOptionsOrDefaults(*game_, *store_);
}

void ServerAdministrationHandler::options(httpd::ResponseWriter& w, httpd::Request& r) {
  auto options = loadServerOptionsOrDefaults();
  if (!options) return AnswerError(w, options.error(), "Could not load server options");
  auto notifications = store_->GetNotificationOptions();
  if (!notifications) return AnswerError(w, notifications.error(), "Could not load notification options");
  auto per_server = store_->LoadPerServerOptions();
  if (!per_server) return AnswerError(w, per_server.error(), "Could not load per server options");
  auto game_form = ServerOptionsFormValue(*options, *game_);
  if (!game_form) {
    return AnswerError(w, game_form.error(), "Couldn't encode server options data (encodable)",
                "Couldn't encode server options data");
  }

  ServerOptionsForm form{std::move(*game_form), std::move(*per_server), std::move(*notifications)};
  BuiltForm built = BuildForm(r, w, record::Ref::Of(form), false);
  if (!built.status) return AnswerError(w, built.status.error(), "Could not save server options");

  if (built.passed) {
    if (auto st = ApplyServerOptionsForm(*options, form.ServerOptions); !st) {
      return AnswerError(w, st.error(), "Couldn't encode server options data (encodable)",
                  "Couldn't encode server options data");
    }
    if (auto st = SaveServerOptions(r.ctx, *store_, *options); !st) {
      return AnswerError(w, st.error(), "Could not save server options");
    }
    if (auto st = store_->SetNotificationOptions(r.ctx, form.DiscordNotifications); !st) {
      return AnswerError(w, st.error(), "Could not save notification options");
    }
    if (auto st = store_->UpsertPerServerOptions(r.ctx, form.PerServerOptions); !st) {
      return AnswerError(w, st.error(), "Could not save per server options");
    }
    cookiesession::AddFlash(w, r, "Server options successfully saved!");
  } else if (r.method == "POST") {
    cookiesession::AddErrorFlash(
        w, r, "There were some errors in the Server Options data you entered. Please correct the errors and try again.");
  }

  ServerOptionsTemplateVars vars;
  vars.Form = std::move(built.html);
  vars.CurrentServerName = game_->ServerName(*options);
  vars.OptionsServerID = store_->ServerID();
  vars.ScrollspyLinks = std::move(built.links);
  vars.ScrollspyLinks.push_back({"save-server-options", "Save Server Options", false});
  vars.ScrollspySidebar = true;
  base_->ViewRenderer->MustLoadTemplate(w, r, "server/options.html", &vars);
}

}  // namespace orvalo
