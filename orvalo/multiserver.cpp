/*
 * Keeps a list of game servers and carries each from installation through its pages to deletion.
 * One mutex guards the list, the reserved IDs and the hooks, while lookups, status and page
 * requests copy the list and go on without the lock. A creation reserves an ID, builds and
 * installs the server unlocked, then locks again to set up ports, save the options and list it.
 * For a page request, a router made from the current list puts the server's ID into the request
 * context, where the handlers read it back before they call the fleet's operations.
 */
#include "orvalo/multiserver.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>

#include <re2/re2.h>

#include "orvalo/logs_handler.h"
#include "orvalo/pages/pages.h"
#include "orvalo/permission_keys.h"
#include "orvalo/registrar.h"
#include "orvalo/server_options_form.h"
#include "pkg/logging/logging.h"

namespace orvalo {

const Error ErrServerNotFound = Error::New("orvalo: server not found");

namespace {

const ContextKey<int> kServerIDKey{"orvalo.server-id"};

Status SaveOptions(const Context& ctx, ServerStore& store, const ConfigFile& options) {
  // Options without data are saved as an empty object, which also avoids dereferencing a null
  // Data.
  record::Json j = options.Data ? options.Data->ToJSON() : record::Json::object();
  return store.UpsertServerOptions(ctx, j);
}

}  // namespace

// With base "/srv" and ID 3 this gives "/srv/_manager/servers/server_3", a form
// GetServerIDFromPath can read the 3 back from.
std::string ServerInstallPath(const std::string& base_install_path, int id) {
  return (std::filesystem::path(base_install_path) / "_manager" / "servers" / ("server_" + std::to_string(id)))
      .string();
}

// ---- Server ----

Expected<std::shared_ptr<Server>> NewServer(int id, std::shared_ptr<GameDetails> game,
                                            std::shared_ptr<BaseHandler> base, std::shared_ptr<ManagerStore> store,
                                            const std::string& base_install_path, ServerProcessTuning tuning,
                                            NotificationManager::Seams notifications) {
  if (!game) return Unexpected(Error::New("orvalo: no game to make a server of"));
  // The constructor is private and open to this friend function, so make_shared could not call it.
  std::shared_ptr<Server> s(new Server());
  s->id_ = id;
  s->base_install_path_ = base_install_path;
  s->store_ = NewServerStore(store, id);
  s->install_path_ = ServerInstallPath(base_install_path, id);
  s->game_details_ = game;
  s->game_ = game->NewServer();
  if (!s->game_) return Unexpected(Error::Format("orvalo: the game gave no game server for server {}", id));
  s->log_viewer_ =
      std::make_shared<logview::LogViewer>(std::make_shared<logview::Broadcaster>(logview::kBroadcastQueue));
  // The order of these steps matters: the process takes the game, store, path and log viewer set
  // above, and the notification manager and handlers below take what has been built by then.
  s->process_ = NewServerProcess(s->game_, s->store_, s->install_path_, s->log_viewer_, id, std::move(tuning));
  s->notification_manager_ = std::make_shared<NotificationManager>(s->store_, s->game_, std::move(notifications));
  s->process_handler_ = std::make_shared<ServerProcessHandler>(ServerProcessHandler::Deps{
      base, s->game_, std::move(store), s->process_, s->notification_manager_, s->install_path_});
  s->logs_handler_ = std::make_shared<LogsHandler>(LogsHandler::Deps{s->log_viewer_, {}});
  s->administration_handler_ = std::make_shared<ServerAdministrationHandler>(
      ServerAdministrationHandler::Deps{base, s->notification_manager_, s->game_, s->store_, s->install_path_});
  return s;
}

Server::~Server() { Close(); }

void Server::Close() {
  // A server dropped halfway through NewServer has no process or log viewer yet, hence the null
  // checks. Close also runs again from the destructor after the fleet has called it, so both
  // closes have to bear a repeat.
  if (process_) process_->Close();
  if (log_viewer_) log_viewer_->Close();
}

Status Server::StartPreset(const Context& ctx, Preset& preset) { return process_->Start(ctx, preset); }

Status Server::Install() {
  logging::Infof("Running installation for server: {}", id_);
  auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  // An existing folder is no error here, so a load can repeat the installation of a stored server.
  // The mode of a new folder depends on the umask, which is why the chmod below sets 0755
  // explicitly.
  std::filesystem::create_directories(install_path_, ec);
  if (ec) return Unexpected(Error::Format("mkdir {}: {}", install_path_, ec.message()));
  ::chmod(install_path_.c_str(), 0755);
  ORVALO_TRY(game_->Install(base_install_path_, install_path_));
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  logging::Infof("Server: {} installation completed, took: {}", id_, Duration::Nanoseconds(took.count()).String());
  return Ok();
}

void Server::Router(httprouter::Router& r, permissions::PermissionAccessHandler& access) {
  ServerProcessRoutes(r, access, process_handler_);
  LogRoutes(r, access, logs_handler_);
  ServerAdministrationRoutes(r, access, administration_handler_);
  game_->ServerRoutes(r, access);
}

// ---- MultiGridwarden ----

MultiGridwarden::~MultiGridwarden() { Close(); }

void MultiGridwarden::Close() {
  // Works on a copy, so the mutex is free while processes stop. The servers stay listed.
  for (const ServerPtr& s : GetServers()) s->Close();
}

Status MultiGridwarden::LoadServers() {
  // Held for the whole load, installations included, so anything else that needs the list waits
  // until it ends. The list is not cleared first, so this is to be called once.
  std::lock_guard lock(mutex_);
  auto ids = deps_.store->ListServers();
  if (!ids) return Unexpected(ids.error());
  if (ids->empty()) ids->push_back(0);
  for (int id : *ids) {
    auto server = NewServer(id, deps_.game, deps_.base, deps_.store, deps_.base_install_path, deps_.tuning, deps_.notifications);
    if (!server) return Unexpected(server.error());
    if (auto st = (*server)->Install(); !st) {
      (*server)->Close();
      return st;
    }
    servers_.push_back(std::move(*server));
  }
  return Ok();
}

Expected<ServerPtr> MultiGridwarden::CreateServer(const Context& ctx, ServerPtr template_server) {
  // The ID is reserved under the lock, the installation copied outside it, so a
  // slow copy holds up no page and two creations never get the same ID.
  int id = 0;
  {
    std::lock_guard lock(mutex_);
    // Starting from -1 gives the first server of an empty fleet ID 0. With 0, 2 and 5 listed and 6
    // reserved, the new ID is 7: gaps are not filled, but the highest ID becomes free again once
    // its server is deleted.
    int highest = -1;
    for (const ServerPtr& s : servers_) highest = std::max(highest, s->GetID());
    if (!reserved_.empty()) highest = std::max(highest, *reserved_.rbegin());
    id = highest + 1;
    reserved_.insert(id);
  }
  // Takes the mutex itself, so it must not be called while the lock is held; the mutex is not
  // recursive.
  auto release = [&] {
    std::lock_guard lock(mutex_);
    reserved_.erase(id);
  };

  auto made = NewServer(id, deps_.game, deps_.base, deps_.store, deps_.base_install_path, deps_.tuning, deps_.notifications);
  if (!made) {
    release();
    return Unexpected(made.error());
  }
  ServerPtr server = std::move(*made);
  if (auto st = server->Install(); !st) {
    release();
    server->Close();
    return Unexpected(st.error());
  }

  // Reading the other servers' ports and listing this one must happen under one lock, or two
  // creations could settle on the same ports without seeing each other.
  std::unique_lock lock(mutex_);
  Status st = CompleteCreate(ctx, server, template_server);
  // Erased directly, as release would lock the mutex a second time. This comes before the check,
  // so a failed creation gives its ID back too.
  reserved_.erase(id);
  if (!st) {
    lock.unlock();
    server->Close();  // never listed: its loop must not outlive the failure
    return Unexpected(st.error());
  }
  servers_.push_back(server);
  RunHooks(on_create_, server, "Failed to run server create callbacks - you may need to restart the Gridwarden");
  return server;
}

// Under the lock: the steps from Init to the saved options.
Status MultiGridwarden::CompleteCreate(const Context& ctx, const ServerPtr& server, const ServerPtr& template_server) {
  GameServer& game = *server->GetGame();
  ORVALO_TRY(game.Init(*server));
  ORVALO_TRY(game.OnStart());

  ServerStore& store = *server->GetStore();
  // A copy takes the template's options, a fresh server whatever its store holds.
  auto options = LoadServerOptionsOrDefaults(*deps_.game, template_server ? *template_server->GetStore() : store);
  if (!options) return Unexpected(options.error());
  // A template also hands over its per-server and notification options. A fresh server skips this
  // and keeps what its store has.
  if (template_server) {
    auto per_server = template_server->GetStore()->LoadPerServerOptions();
    if (!per_server) return Unexpected(per_server.error());
    ORVALO_TRY(store.UpsertPerServerOptions(ctx, *per_server));
    auto notifications = template_server->GetNotificationManager()->GetNotificationOptions();
    if (!notifications) return Unexpected(notifications.error());
    ORVALO_TRY(server->GetNotificationManager()->SetNotificationOptions(ctx, *notifications));
  }

  // Collects the ports of the listed servers. The new one is not listed yet, so its own ports do
  // not count as taken.
  std::set<uint16_t> used;
  for (const ServerPtr& s : servers_) {
    auto theirs = LoadServerOptionsOrDefaults(*deps_.game, *s->GetStore());
    if (!theirs) return Unexpected(theirs.error());
    for (const auto& [name, port] : s->GetGame()->PortsToOpen(*theirs).second) used.insert(port);
  }
  // Comes before the save, so that the ports it settles in the options are stored with them.
  ORVALO_TRY(game.SetupPorts(*options, used));
  return SaveOptions(ctx, store, *options);
}

void MultiGridwarden::RunHooks(const std::vector<ServerHook>& hooks, const ServerPtr& server, const char* message) {
  for (const ServerHook& hook : hooks) {
    // A failing hook is logged, and the next one still runs. The creation or deletion it follows
    // is not undone.
    if (auto st = hook(server); !st) logging::WithError(st.error()).Errorf("{}", message);
  }
}

Expected<ServerPtr> MultiGridwarden::CreateServerFromTemplate(const Context& ctx, int id) {
  // The lookup has released the mutex by the time CreateServer takes it. The shared pointer keeps
  // the template alive if it is deleted in between.
  auto found = FindServerByID(id);
  if (!found) return Unexpected(found.error());
  return CreateServer(ctx, *found);
}

Status MultiGridwarden::DeleteServer(const Context& ctx, int id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(servers_.begin(), servers_.end(), [id](const ServerPtr& s) { return s->GetID() == id; });
  // Server 0, the last remaining server and an unknown ID are refused with the same error. Testing
  // for the end here also makes the dereference below valid.
  if (id == 0 || servers_.size() == 1 || it == servers_.end()) return Unexpected(ErrServerNotFound);
  // A copy of the pointer, because the erase below invalidates the iterator and the hooks still
  // need the server.
  ServerPtr server = *it;
  logging::Infof("Deleting server ID: {}", id);
  server->Close();
  // An error returns before the erase, so the server stays listed and its deletion can be asked
  // for again.
  ORVALO_TRY(server->GetStore()->DeleteSelf(ctx));
  servers_.erase(it);
  RunHooks(on_delete_, server, "Failed to run server delete callbacks - you may need to restart the Gridwarden");
  return Ok();
}

Expected<ServerPtr> MultiGridwarden::FindServerByID(int id) const {
  for (const ServerPtr& s : GetServers()) {
    if (s->GetID() == id) return s;
  }
  return Unexpected(ErrServerNotFound);
}

Servers MultiGridwarden::GetServers() const {
  std::lock_guard lock(mutex_);
  return servers_;
}

// The namespace is needed because the member function ServerStatuses hides the type of that name
// inside the class.
orvalo::ServerStatuses MultiGridwarden::GetServerStatus() const {
  orvalo::ServerStatuses out;
  for (const ServerPtr& s : GetServers()) out[s->GetID()] = BuildServerStatus(*s);
  return out;
}

void MultiGridwarden::OnServerCreate(ServerHook hook) {
  std::lock_guard lock(mutex_);
  on_create_.push_back(std::move(hook));
}

void MultiGridwarden::OnServerDelete(ServerHook hook) {
  std::lock_guard lock(mutex_);
  on_delete_.push_back(std::move(hook));
}

views::Value MultiGridwarden::ServerStatuses() const { return ServerStatusesValue(GetServerStatus()); }

size_t MultiGridwarden::NumServers() const {
  std::lock_guard lock(mutex_);
  return servers_.size();
}

httpd::Handler MultiGridwarden::Handler(std::shared_ptr<permissions::PermissionAccessHandler> access) {
  // Built afresh per request, so servers created or deleted a moment ago answer at
  // once. The copy of the list keeps every routed server alive for the request.
  return [this, access = std::move(access)](httpd::ResponseWriter& w, httpd::Request& r) {
    // The fleet itself is captured as a plain pointer, so it must outlive this handler.
    Servers servers = GetServers();
    httprouter::Router sub;
    for (const ServerPtr& s : servers) {
      // Server 3 answers under "/3", which the mount in FleetRoutes turns into "/server/3". The
      // middleware at the end of the group supplies the ID that the delete and template handlers
      // read.
      sub.Route("/" + std::to_string(s->GetID()), [&](httprouter::Router& one) {
        one.Group(
            [&](httprouter::Router& g) {
              s->Router(g, *access);
              g.Get("/delete",
                    access->MustHave(PermissionDeleteServers,
                                     [this](httpd::ResponseWriter& w2, httpd::Request& r2) { DeleteServerHandler(w2, r2); }),
                    kChanges);
              g.Get("/use-as-template",
                    access->MustHave(PermissionAddServers,
                                     [this](httpd::ResponseWriter& w2, httpd::Request& r2) {
                                       CreateServerFromTemplateHandler(w2, r2);
                                     }),
                    kChanges);
            },
            {AttachServerIDToRequest(s->GetID())});
      });
    }
    sub.ServeHTTP(w, r);
  };
}

namespace {

// Both creation pages answer alike: to the new server's options, or an error flash.
void AnswerCreation(httpd::ResponseWriter& w, httpd::Request& r, const Expected<ServerPtr>& server,
                    const char* failure) {
  if (!server) {
    return pages::ErrorFlash(
        w, r, server.error(), failure,
        "An error occurred during server creation. Please check the Manager Logs for more details.");
  }
  pages::RedirectWithFlash(w, r, "/server/" + std::to_string((*server)->GetID()) + "/options",
                           "Server created successfully. Please check the Server Options before continuing.", 307);
}

}  // namespace

void MultiGridwarden::CreateServerHandler(httpd::ResponseWriter& w, httpd::Request& r) {
  AnswerCreation(w, r, CreateServer(r.ctx, nullptr), "Could not create new server");
}

void MultiGridwarden::CreateServerFromTemplateHandler(httpd::ResponseWriter& w, httpd::Request& r) {
  AnswerCreation(w, r, CreateServerFromTemplate(r.ctx, ServerIDFromRequest(r)),
                 "Could not find existing server to use as template");
}

void MultiGridwarden::DeleteServerHandler(httpd::ResponseWriter& w, httpd::Request& r) {
  int id = ServerIDFromRequest(r);
  if (auto st = DeleteServer(r.ctx, id); !st) {
    return pages::ErrorFlash(
        w, r, st.error(), fmt::format("Could not delete server: {}", id),
        "An error occurred during server deletion. Please check the Manager Logs for more details.");
  }
  pages::RedirectWithFlash(w, r, "/manager-options#servers", fmt::format("Server {} deleted successfully.", id), 307);
}

void FleetRoutes(Registrar& reg, const std::shared_ptr<MultiGridwarden>& fleet) {
  // Without a fleet nothing is mounted under "/server", but "/servers/new" is still registered and
  // Endpoint deals with the null pointer.
  if (fleet) reg.Pages().Mount("/server", fleet->Handler(reg.SharedAccess()));
  reg.Pages().Get("/servers/new",
                  reg.Access().MustHave(PermissionAddServers, Endpoint(fleet, &MultiGridwarden::CreateServerHandler)),
                  kChanges);
}

// ---- Request helpers ----

httpd::Middleware AttachServerIDToRequest(int id) {
  return [id](httpd::Handler next) -> httpd::Handler {
    // The ID is captured by value, so the handler does not depend on the server or the list. It
    // must be in the context before next runs.
    return [id, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
      r.ctx = r.ctx.With(kServerIDKey, id);
      next(w, r);
    };
  };
}

int ServerIDFromRequest(const httpd::Request& r) {
  const int* id = r.ctx.Value(kServerIDKey);
  return id ? *id : -1;
}

namespace {

// The whole text as a decimal int, else nothing.
std::optional<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so "12x" fails the end test, while a
  // number too large for an int sets ec.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

int ServerIDFromURLParam(const httpd::Request& r) {
  std::string text = r.Param("serverID");
  std::string_view s = text;
  // from_chars takes a minus but no plus, so "+7" is cut to "7". "+-7" keeps its plus and fails,
  // where cutting it would have given -7.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);  // a sign is part of a decimal integer
  auto v = ParseInt(s);
  return v ? *v : -1;
}

Expected<int> GetServerIDFromPath(std::string_view path) {
  static const re2::RE2 pattern("server_(\\d+)");
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // The last part has no slash after it and runs to the end of the path. An empty path still
    // gives one empty part, which matches nothing.
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Walks from the end, so "server_1/servers/server_4/cfg" gives 4. The match may sit anywhere in
  // a part: "old_server_12_x" gives 12.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    std::string digits;
    if (!re2::RE2::PartialMatch(*it, pattern, &digits)) continue;
    auto v = ParseInt(digits);
    // Digits that do not fit an int end the search with an error; earlier parts are not tried.
    if (!v) return Unexpected(Error::Format("orvalo: server number {} is out of range", digits));
    return *v;
  }
  return Unexpected(ErrServerNotFound);
}

}  // namespace orvalo
