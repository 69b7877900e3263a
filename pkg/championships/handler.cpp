/*
 * Wires the championship pages to the router: which path and method reach which handler method,
 * and which permission key stands in front. The handler is built first from shared services and
 * then passed to Router, which decides while mounting whether the sign-up paths exist at all.
 * Routes with a common key share a group, while those with a key of their own go through gate.
 * Small helpers for the endpoints load the championship named by the path, word a failure as one
 * answer and supply the conditions under which form fields show.
 */
#include "pkg/championships/handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "libs/cookiesession/cookiesession.h"
#include "orvalo/base_install.h"
#include "orvalo/pages/pages.h"
#include "orvalo/permission_keys.h"
#include "orvalo/registrar.h"
#include "pkg/championships/permission_keys.h"
#include "pkg/summernote/summernote.h"
#include "pkg/summernote/upload.h"

namespace orvalo::championships {

// The leaderboard store reads deps_, not the moved-from parameter. That works because deps_ is
// declared before leaderboards_ in the class, and members are initialised in declaration order;
// swapping the two fields would read deps_ before it exists.
ChampionshipHandler::ChampionshipHandler(Deps deps)
    : deps_(std::move(deps)), leaderboards_(std::make_shared<results::LeaderboardStore>(deps_.manager_store)) {}

std::shared_ptr<ChampionshipHandler> BuildChampionshipHandler(
    std::shared_ptr<GameDetails> game, std::shared_ptr<Store> store, std::shared_ptr<MultiGridwarden> fleet,
    std::shared_ptr<BaseHandler> base, std::shared_ptr<PresetManager> presets, std::shared_ptr<PresetBridge> bridge,
    std::shared_ptr<ManagerStore> manager_store, std::shared_ptr<const results::ContentNamer> content_namer,
    std::shared_ptr<results::Database> db, std::shared_ptr<ChampionshipManager> manager) {
  // Designated initialisers must follow the field order of Deps, which differs from the parameter
  // order above. The Steam sign-in starts out empty here, as there is no parameter for it.
  return std::make_shared<ChampionshipHandler>(ChampionshipHandler::Deps{
      .base = std::move(base),
      .game = std::move(game),
      .store = std::move(store),
      .bridge = std::move(bridge),
      .fleet = std::move(fleet),
      .content_namer = std::move(content_namer),
      .manager_store = std::move(manager_store),
      .db = std::move(db),
      .presets = std::move(presets),
      .manager = std::move(manager),
      .steam = {},
  });
}

// The action is a view held by value, so cutting its prefix moves only this local view and leaves
// the caller's text as it was.
void ChampionshipHandler::HandleError(httpd::ResponseWriter& w, httpd::Request& r, const Error& err,
                                      std::string_view action) const {
  // Some actions already read "Could not ..."; the answer says it once.
  constexpr std::string_view kPrefix = "could not ";
  // The length test has to come first: std::equal is given no end for the action and would read
  // ten characters from it regardless. Only the action's side is lowered, so the prefix constant
  // must stay in lower case. The cast matters because std::tolower is undefined for negative char
  // values.
  if (action.size() >= kPrefix.size() &&
      std::equal(kPrefix.begin(), kPrefix.end(), action.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    action.remove_prefix(kPrefix.size());
  }
  // Both "Could not save event" and "save event" come out as "could not save event".
  pages::ServerError(w, r, err, fmt::format("could not {}", action));
}

Expected<Championship> ChampionshipHandler::FindChampionship(const httpd::Request& r) const {
  // Not a UUID: the store answers not found without touching a path.
  return deps_.store->FindChampionshipByID(r.Param("championshipID"));
}

ExtraShowConditions ChampionshipHandler::ShowConditions() const {
  // The bridge is asked once per call and the answer captured by value, so that condition needs
  // neither the handler nor the bridge later on. CanMultiClass is instead evaluated each time its
  // condition is tested.
  const bool registrations = deps_.bridge->CanRegisterEntrants();
  return {{"championships.can-multiclass", [](const formulate::StructField&) { return CanMultiClass(); }},
          {"championships.CanRegisterEntrants", [registrations](const formulate::StructField&) { return registrations; }}};
}

void Router(httprouter::Router& r, permissions::PermissionAccessHandler& access,
            const std::shared_ptr<ChampionshipHandler>& h, apiutil::FixedWindowOptions api_limit) {
  using H = ChampionshipHandler;
  // Puts one key in front of one handler, for routes that do not share a key with a whole group.
  // It captures access by reference, so it is for use during mounting and must not be stored in a
  // route.
  auto gate = [&](const permissions::Permission& key, httpd::Handler fn) { return access.MustHave(key, std::move(fn)); };
  // Fixed here: a later change of the base installation does not move the images.
  const std::string images = summernote::ImageFolder(BaseServerInstallPath());
  // Shared because the upload route's lambda takes its own reference, which keeps the uploader
  // alive after Router returns.
  auto uploads = std::make_shared<summernote::ImageUploadHandler>(images, std::string(summernote::kImageURLPrefix));
  r.Group(
      [&](httprouter::Router& g) {
        g.Get("/championships", Endpoint(h, &H::Index));
        g.Get("/championship/{championshipID}", Endpoint(h, &H::View));
      },
      {access.MustHaveGroup(PermissionChampionshipView)});
  r.Group(
      [&](httprouter::Router& g) {
        // One endpoint serves both methods: GET shows the form and POST saves it.
        for (const char* method : {"GET", "POST"}) {
          g.Handle(method, "/championship/new", Endpoint(h, &H::CreateOrEdit));
          g.Handle(method, "/championship/{championshipID}/edit", Endpoint(h, &H::CreateOrEdit));
        }
        // The event form is shown with or without an event ID in the path, but saving is a
        // separate handler whose path carries the ID.
        g.Get("/championship/{championshipID}/event", Endpoint(h, &H::CreateOrEditEvent));
        g.Get("/championship/{championshipID}/event/{eventID}/edit", Endpoint(h, &H::CreateOrEditEvent));
        g.Post("/championship/{championshipID}/event/{eventID}/edit", Endpoint(h, &H::UpdateEvent));
        // kChanges goes with GET routes that act rather than show, here by making a copy. The POST
        // routes are mounted without it.
        g.Get("/championship/{championshipID}/duplicate", Endpoint(h, &H::Duplicate), kChanges);
        g.Any("/championship/{championshipID}/import-event", Endpoint(h, &H::ImportEvent));
        g.Any("/championship/{championshipID}/import-leaderboard", Endpoint(h, &H::ImportLeaderboard));
        g.Post("/championship/{championshipID}/reorder-events", Endpoint(h, &H::ReorderEvents));
        for (const char* method : {"GET", "POST"}) {
          g.Handle(method, "/championship/{championshipID}/event/{eventID}/import-results", Endpoint(h, &H::ImportResults));
        }
        g.Get("/championship/{championshipID}/event/{eventID}/clear-results", Endpoint(h, &H::ClearResults), kChanges);
        g.Post("/api/summernote/image-upload", [uploads](httpd::ResponseWriter& w, httpd::Request& req) {
          uploads->Upload(w, req);
        });
      },
      {access.MustHaveGroup(PermissionChampionshipEdit)});
  r.Group(
      [&](httprouter::Router& g) {
        for (const char* method : {"GET", "POST"}) {
          g.Handle(method, "/championship/import", Endpoint(h, &H::ImportChampionship));
        }
      },
      {access.MustHaveGroup(PermissionChampionshipImport)});
  r.Group(
      [&](httprouter::Router& g) {
        g.Post("/championship/{championshipID}/penalty", Endpoint(h, &H::ApplyPenalty));
        // Here the event ID follows the championship ID directly, with no "event" segment between
        // them as in the other event paths.
        g.Post("/championship/{championshipID}/{eventID}/penalty", Endpoint(h, &H::ApplyEventPenalty));
        g.Post("/championship/{championshipID}/time-penalty/{eventID}/{sessionType}/{sessionIndex}/{driverUUID}",
               Endpoint(h, &H::ApplyTimePenalty));
      },
      {access.MustHaveGroup(PermissionChampionshipManagePenalties)});
  r.Group(
      [&](httprouter::Router& g) {
        g.Get("/server/{serverID}/championship/{championshipID}/event/{eventID}/start", Endpoint(h, &H::StartEvent),
              kChanges);
        g.Get("/server/{serverID}/championship/{championshipID}/event/{eventID}/practice",
              Endpoint(h, &H::StartPracticeEvent), kChanges);
        g.Get("/server/{serverID}/championship/{championshipID}/event/{eventID}/start-inverse-grid",
              Endpoint(h, &H::StartInverseGridEvent), kChanges);
        // Unlike the starts above, restart and cancel get no server ID from the path, only the
        // championship and the event.
        g.Get("/championship/{championshipID}/event/{eventID}/restart", Endpoint(h, &H::RestartEvent), kChanges);
        g.Get("/championship/{championshipID}/event/{eventID}/cancel", Endpoint(h, &H::CancelEvent), kChanges);
      },
      {access.MustHaveGroup(PermissionServerProcessManage)});
  // These routes are gated one by one because their keys differ: removing an event or a
  // leaderboard round needs the edit key, while removing the whole championship needs the delete
  // key.
  r.Get("/championship/{championshipID}/export", gate(PermissionChampionshipExport, Endpoint(h, &H::Export)));
  r.Get("/championship/{championshipID}/event/{eventID}/delete", gate(PermissionChampionshipEdit, Endpoint(h, &H::DeleteEvent)),
        kChanges);
  r.Get("/championship/{championshipID}/leaderboard/{leaderboardID}/delete",
        gate(PermissionChampionshipEdit, Endpoint(h, &H::DeleteLeaderboard)), kChanges);
  r.Get("/championship/{championshipID}/delete", gate(PermissionChampionshipDelete, Endpoint(h, &H::DeleteChampionship)),
        kChanges);
  // Takes the same folder and URL prefix as the uploader above; the two must stay in step for an
  // uploaded image to be found at its address.
  summernote::ServeImages(r, summernote::kImageURLPrefix, images);
  // Counted before the key is tested, so refused calls count too. The
  // handlers outlive the router's building, so they keep the limiter.
  auto limiter = std::make_shared<apiutil::FixedWindowLimiter>(std::move(api_limit));
  // The handler is wrapped once, when its route is mounted, and each request then runs only inner.
  // Both API routes draw on this one limiter, so a client's calls to the list and to the standings
  // add up.
  httpd::Middleware limited = [limiter](httpd::Handler next) -> httpd::Handler {
    return [limiter, inner = limiter->Middleware()(std::move(next))](httpd::ResponseWriter& w, httpd::Request& req) {
      inner(w, req);
    };
  };
  // The limiter is the group's middleware and gate sits inside it, which gives the order of count
  // first, key second.
  r.Group(
      [&](httprouter::Router& g) {
        g.Get("/api/championship/list.json", gate(PermissionChampionshipAPIList, Endpoint(h, &H::ChampionshipListAPI)));
        g.Get("/api/championship/{championshipID}/standings.json",
              gate(PermissionChampionshipAPIStandings, Endpoint(h, &H::StandingsAPI)));
      },
      {limited});
  // Without sign-ups these paths are unknown.
  if (!h || !h->SignUpAvailable()) return;
  // Keep the sign-up groups last: the return above ends Router when there is no handler or the
  // bridge takes no entrants, so any route added below it would vanish in those cases too.
  r.Group(
      [&](httprouter::Router& g) {
        g.Any("/championship/{championshipID}/register", Endpoint(h, &H::Register));
        g.Get("/championship/{championshipID}/de-register", Endpoint(h, &H::DeRegister), kChanges);
        g.Get("/championship/{championshipID}/register/steam", Endpoint(h, &H::RegisterWithSteam));
      },
      {access.MustHaveGroup(PermissionChampionshipRegister)});
  r.Group(
      [&](httprouter::Router& g) {
        g.Get("/championship/{championshipID}/registrations", Endpoint(h, &H::ViewRegistrations));
        g.Get("/championship/{championshipID}/registrations.csv", Endpoint(h, &H::DownloadRegistrationsCSV));
        g.Get("/championship/{championshipID}/registration/{registrationID}", Endpoint(h, &H::ManageRegistration),
              kChanges);
      },
      {access.MustHaveGroup(PermissionChampionshipManageRegistrations)});
}

std::vector<std::shared_ptr<MenuItem>> Navigation() {
  // The entry names the same view key that guards the page it links to, so the two should change
  // together.
  return {std::make_shared<NavigationItem>("/championships", "Championships", "fa-flag-checkered",
                                           std::vector<std::string>{PermissionChampionshipView.String()}, 0)};
}

}  // namespace orvalo::championships
