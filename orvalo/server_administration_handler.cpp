/*
 * Serves one server's options page: it loads three sets of options, builds a single form over them
 * and, when a posted form passed, writes the three sets back before rendering the page in the same
 * answer. A failure to load, build, convert or save ends the request with an error answer before
 * the template is reached. The route takes every method and sits behind the permission for editing
 * server options.
 */
#include "orvalo/server_administration_handler.h"

#include "libs/cookiesession/cookiesession.h"
#include "orvalo/permission_keys.h"
#include "orvalo/registrar.h"
#include "orvalo/server_options_form.h"

namespace orvalo {
Expected<ConfigFile> ServerAdministrationHandler::LoadServerOptionsOrDefaults() const {
  return orvalo::LoadServerOptionsOrDefaults(*deps_.game, *deps_.store);
}

void ServerAdministrationHandler::Options(httpd::ResponseWriter& w, httpd::Request& r) {
  auto options = LoadServerOptionsOrDefaults();
  if (!options) return pages::ServerError(w, r, options.error(), "Could not load server options", kOptionsAnswer);
  auto notifications = deps_.store->GetNotificationOptions();
  if (!notifications) {
    return pages::ServerError(w, r, notifications.error(), "Could not load notification options", kOptionsAnswer);
  }
  auto per_server = deps_.store->LoadPerServerOptions();
  if (!per_server) {
    return pages::ServerError(w, r, per_server.error(), "Could not load per server options", kOptionsAnswer);
  }
  auto game_form = ServerOptionsFormValue(*options, *deps_.game);
  if (!game_form) {
    return pages::ServerError(w, r, game_form.error(), kEncodeFailure, kEncodeAnswer);
  }

  // The form takes over the loaded per-server and notification options, so after BuildForm it
  // holds the posted edits. The game's part reaches options only through ApplyServerOptionsForm
  // below.
  ServerOptionsForm form{std::move(*game_form), std::move(*per_server), std::move(*notifications)};
  BuiltForm built = BuildForm(r, w, record::Ref::Of(form), false);
  if (!built.status) {
    return AnswerSaveFailure(w, r, built.status.error(), "Could not save server options");
  }

  // Three separate saves with no rollback: when the second fails, the server options are already
  // stored and the per-server options stay untouched.
  if (built.passed) {
    if (auto st = ApplyServerOptionsForm(*options, form.ServerOptions); !st) {
      return pages::ServerError(w, r, st.error(), kEncodeFailure, kEncodeAnswer);
    }
    if (auto st = SaveServerOptions(r.ctx, *deps_.store, *options); !st) {
      return pages::ServerError(w, r, st.error(), "Could not save server options", kOptionsAnswer);
    }
    if (auto st = deps_.store->SetNotificationOptions(r.ctx, form.DiscordNotifications); !st) {
      return pages::ServerError(w, r, st.error(), "Could not save notification options", kOptionsAnswer);
    }
    if (auto st = deps_.store->UpsertPerServerOptions(r.ctx, form.PerServerOptions); !st) {
      return pages::ServerError(w, r, st.error(), "Could not save per server options", kOptionsAnswer);
    }
    cookiesession::AddFlash(w, r, "Server options successfully saved!");
  } else if (r.method == "POST") {
    // A plain GET does not set passed either, so the method check keeps this message to posts.
    cookiesession::AddErrorFlash(
        w, r, "There were some errors in the Server Options data you entered. Please correct the errors and try again.");
  }

  BaseTemplateVars vars;
  vars.ScrollspyLinks = std::move(built.links);
  // Appended after the form's own links, which puts the save entry last in the sidebar.
  vars.ScrollspyLinks.push_back({"save-server-options", "Save Server Options", false});
  vars.ScrollspySidebar = true;
  // By now options carries an applied post, so the name shown is the new one after a save and
  // still the stored one after a failed validation.
  vars.SetHTML("Form", std::move(built.html))
      .Set("CurrentServerName", deps_.game->ServerName(*options))
      .Set("OptionsServerID", deps_.store->ServerID());
  deps_.base->MustLoadTemplate(w, r, "server/options.html", &vars);
}

void ServerAdministrationRoutes(httprouter::Router& r, permissions::PermissionAccessHandler& access,
                                const std::shared_ptr<ServerAdministrationHandler>& h) {
  r.Group([&](httprouter::Router& g) { g.Any("/options", Endpoint(h, &ServerAdministrationHandler::Options)); },
          {access.MustHaveGroup(PermissionServerOptionsEdit)});
}

}  // namespace orvalo
