/*
 * Brings the result files in the servers' folders into the results database. A watcher thread
 * notes changed files in a map of pending imports, waits until each is complete or quiet, and then
 * loads it, adds the server's start time if the file has none, and stores it unless it is already
 * known. Rebuild runs the files already on disk through the same import without sending notices.
 * Init must come before Close, which stops the thread before it drops the watcher; mu_ guards the
 * pending map, which the thread shares with the fleet's hooks.
 */
#include "games/assettocorsaevo/results/importer.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "games/assettocorsaevo/data/event.h"
#include "pkg/logging/logging.h"

namespace orvalo::assettocorsaevo::results {

namespace fs = std::filesystem;
namespace model = orvalo::results;

// Marks a fault of one file, which lets Rebuild skip it and go on.
const Error ErrResultFileUnreadable = Error::New("assettocorsaevo: result file cannot be read");
const Error ErrFilesSkipped = Error::New("assettocorsaevo: result files skipped");

std::string ResultsFolder(const Server& server) { return (fs::path(server.GetInstallPath()) / "results").string(); }

namespace {

// Stands in for the preset's id when no preset is running.
constexpr const char* kNilUuid = "00000000-0000-0000-0000-000000000000";

// Names come from the folder listing and the watcher; anything else stays out of paths.
bool PlainName(const std::string& name) {
  // A NUL character would end the path early once it is passed on as a C string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A folder that already exists is no error. The mode is set separately because the umask can take
// bits away when the folder is created.
Status MakeFolder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Unexpected(Error::Format("assettocorsaevo: create {}: {}", folder, ec.message()));
  ::chmod(folder.c_str(), 0755);
  return Ok();
}

// Names and teams from the running event's enabled entry list.
void ApplyEntryList(model::SessionResult& result, const Preset* preset) {
  if (preset == nullptr) return;
  const auto* event = preset->Data.Get<data::Event>();
  if (event == nullptr || !event->EntryList.Enabled) return;
  for (auto& place : model::Fill(result.Places)) {
    for (const auto& entrant : event->EntryList.Entrants) {
      // An empty id would match a driver whose GUID is empty as well.
      if (entrant.SteamID.empty()) continue;
      auto& drivers = model::Fill(place.Drivers);
      auto driver = std::find_if(drivers.begin(), drivers.end(),
                                 [&](const model::PlaceDriver& d) { return d.GUID == entrant.SteamID; });
      if (driver == drivers.end()) continue;
      // The team is taken over even when it is empty, but the name only if the entry asks for it
      // and has one.
      place.Team = entrant.Team;
      if (entrant.OverwriteNameInResultsFiles && !entrant.Name.empty()) driver->Name = entrant.Name;
      // The first entrant found among the drivers decides for the place; later ones are not looked
      // at.
      break;
    }
  }
}

// These errors concern a single file. Others, such as a database error, would meet the next file
// too and end the rebuild.
bool Skippable(const Error& e) {
  return e.Is(ErrResultFileUnreadable) || e.Is(ErrBadResultFile) || e.Is(ErrUnexpectedEnd);
}

}  // namespace

// The watcher thread works on this object through a plain pointer, so it has to be joined first.
Manager::~Manager() { Close(); }

Expected<ServerPtr> Manager::Find(int server_id) const { return deps_.fleet->FindServerByID(server_id); }

Expected<Result> Manager::LoadResult(const std::string& file_name, int server_id) {
  auto server = Find(server_id);
  if (!server) return Unexpected(server.error());
  if (!PlainName(file_name)) return Unexpected(ErrResultFileUnreadable.Wrap(file_name));
  std::string path = (fs::path(ResultsFolder(**server)) / file_name).string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(ErrResultFileUnreadable.Wrap(fmt::format("open {}: {}", path, std::strerror(errno))));
  // Read straight into the text, without a string stream's copy of it.
  std::string text;
  // A short last block makes read fail although it delivered data, so the loop also looks at
  // gcount. A file of 70000 bytes comes as 65536 and then 4464.
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) text.append(chunk, static_cast<size_t>(in.gcount()));
  // Reaching the end sets only eof and fail; bad means a real read error.
  if (in.bad()) return Unexpected(ErrResultFileUnreadable.Wrap("read " + path));
  return ParseResult(text);
}

Status Manager::UpsertResult(const Result& r, const std::string& file_name, int server_id) {
  auto server = Find(server_id);
  if (!server) return Unexpected(server.error());
  if (!PlainName(file_name)) return Unexpected(ErrResultFileUnreadable.Wrap(file_name));
  // The temporary file sits beside the results folder, where no watch sees it.
  return WriteFileAtomically((fs::path(ResultsFolder(**server)) / file_name).string(), (*server)->GetInstallPath(),
                             StampedText(r, r.ServerStartTime));
}

Expected<std::vector<std::string>> Manager::ListResultsForServer(int server_id) {
  auto server = Find(server_id);
  if (!server) return Unexpected(server.error());
  std::vector<std::pair<Time, std::string>> files;
  std::error_code ec;
  fs::directory_iterator it(ResultsFolder(**server), ec);
  // A server without a results folder has no results, which is not an error.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
  if (ec) return Unexpected(Error::Format("assettocorsaevo: list results of server {}: {}", server_id, ec.message()));
  for (const auto& entry : it) {
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    // The order comes from the date in the name, not from the file's modification time.
    files.emplace_back(GetResultDate(name), name);
  }
  // The swapped operands put the newest first, and files of the same date keep their listing
  // order.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return b.first < a.first; });
  std::vector<std::string> names;
  for (auto& f : files) names.push_back(std::move(f.second));
  return names;
}

// Succeeds without storing or notifying when the result is already in the database, so the same
// file can be imported repeatedly.
Status Manager::SaveResultToResultsDatabase(int server_id, const std::string& file_name, bool notify) {
  auto loaded = LoadResult(file_name, server_id);
  if (!loaded) return Unexpected(loaded.error());
  auto server = Find(server_id);
  if (!server) return Unexpected(server.error());
  RunningEvent running;
  // A supplied lookup takes precedence over the server's process as the source of preset and start
  // time.
  if (deps_.running) {
    running = deps_.running(**server);
  } else {
    running = {(*server)->GetProcess()->GetCurrentPreset(), (*server)->GetProcess()->GetLastStartedTime()};
  }
  const std::shared_ptr<const Preset>& preset = running.preset;
  const Time& started = running.started;

  // Without a start of its own the process has no time to record: the file
  // stays as the game wrote it.
  if (loaded->ServerStartTime.IsZero() && !started.IsZero()) {
    // The file is rewritten only while it has no start time, so the change this causes in the
    // watched folder does not lead to another rewrite.
    loaded->ServerStartTime = started;
    ORVALO_TRY(UpsertResult(*loaded, file_name, server_id));
  }
  model::SessionResult result =
      SessionResultFromResult(*loaded, file_name, server_id, preset ? preset->ID.String() : kNilUuid);
  ApplyEntryList(result, preset.get());

  // A name without a date is dated now, so it is known by its name instead.
  bool dated = ResultFileDate(file_name).has_value();
  bool stored = false;
  Context ctx = Context::Background();
  // The count and the insert share a transaction, so the check and the new row belong together.
  ORVALO_TRY(deps_.db->DoTx(ctx, [&](sqlite::Tx& tx) -> Status {
    auto n = dated ? deps_.db->CountResultsByDateSessionType(tx, ctx, -1, result.Date, result.Type)
                   : deps_.db->CountResultsByFileName(tx, ctx, server_id, file_name);
    if (!n) return Unexpected(n.error());
    if (*n > 0) return Ok();
    logging::Infof("Adding session result: {} to database", result.URLKey());
    ORVALO_TRY(deps_.db->CreateSessionResult(&tx, ctx, result));
    stored = true;
    return Ok();
  }));
  // Sent after the transaction, so nobody is told of a row that was rolled back. An error from the
  // notice is returned, but the row stays.
  if (stored && notify && deps_.notify) return deps_.notify(result);
  return Ok();
}

// Files that cannot be read are gathered and reported together at the end, after the others are
// in. Cancelling takes effect between two files, and what was stored until then remains.
Status Manager::Rebuild(const Context& ctx) {
  std::vector<std::string> skipped;
  for (const auto& server : deps_.fleet->GetServers()) {
    auto names = ListResultsForServer(server->GetID());
    if (!names) return Unexpected(names.error());
    for (const auto& name : *names) {
      if (ctx.Err()) return Unexpected(ctx.Err());
      auto st = SaveResultToResultsDatabase(server->GetID(), name, false);
      if (st) continue;
      if (!Skippable(st.error())) return st;
      logging::WithError(st.error()).Errorf("Rebuild Results Database skipped result file: {} (server {})", name,
                                            server->GetID());
      skipped.push_back(fmt::format("server {}: {}", server->GetID(), name));
    }
  }
  if (!skipped.empty()) return Unexpected(ErrFilesSkipped.Wrap(fmt::format("{}", fmt::join(skipped, ", "))));
  return Ok();
}

Status Manager::Init() {
  auto w = inotify::Watcher::New();
  if (!w) return Unexpected(w.error());
  watcher_ = std::move(*w);
  for (const auto& server : deps_.fleet->GetServers()) {
    std::string folder = ResultsFolder(*server);
    // The folder must exist before a watch can be placed on it.
    ORVALO_TRY(MakeFolder(folder));
    ORVALO_TRY(watcher_->Add(folder));
  }
  // The fleet may outlive the importer; its hooks reach it only while it lives.
  std::weak_ptr<Manager> self = weak_from_this();
  deps_.fleet->OnServerCreate([self](const ServerPtr& server) -> Status {
    auto m = self.lock();
    if (!m) return Ok();
    std::string folder = ResultsFolder(*server);
    ORVALO_TRY(MakeFolder(folder));
    std::lock_guard lock(m->mu_);
    // After Close there is no watcher, and the hook has nothing to do.
    return m->watcher_ ? m->watcher_->Add(folder) : Status();
  });
  deps_.fleet->OnServerDelete([self](const ServerPtr& server) -> Status {
    auto m = self.lock();
    if (!m) return Ok();
    std::lock_guard lock(m->mu_);
    // Drops imports still waiting for this server, which would otherwise look for it after it is
    // gone.
    std::erase_if(m->pending_, [&](const auto& p) { return p.second.server_id == server->GetID(); });
    return m->watcher_ ? m->watcher_->Remove(ResultsFolder(*server)) : Status();
  });
  // Started last, because the loop uses watcher_ from its first step.
  task_ = paniccapture::Go("results watcher", [this] { Loop(); });
  return Ok();
}

// Can be called again or without Init: with no watcher it returns at once.
void Manager::Close() {
  {
    std::lock_guard lock(mu_);
    if (!watcher_) return;
    // Makes the loop's Read return ErrClosed, which is what ends the thread.
    watcher_->Close();
  }
  // Joined without the lock, because the loop takes mu_ itself and would otherwise never finish.
  task_.Join();
  std::lock_guard lock(mu_);
  watcher_.reset();
  pending_.clear();
}

std::vector<std::string> Manager::WatchedFolders() const {
  std::lock_guard lock(mu_);
  return watcher_ ? watcher_->Folders() : std::vector<std::string>{};
}

void Manager::Loop() {
  // Minus one means that nothing is pending, so Read waits for events alone.
  Duration wait(-1);
  for (;;) {
    auto events = watcher_->Read(wait);
    if (!events && events.error().Is(inotify::ErrClosed)) {
      logging::Infof("Results watcher shutting down.");
      return;
    }
    // Other read errors are logged and the loop goes on, so files already pending are still
    // imported.
    if (!events) {
      logging::WithError(events.error()).Errorf("Results watcher errored");
    } else {
      for (const auto& e : *events) Handle(e);
    }
    for (const auto& p : TakeDue(wait)) Import(p);
  }
}

void Manager::Handle(const inotify::Event& e) {
  if (!e.Has(inotify::kCreate) && !e.Has(inotify::kWrite) && !e.Has(inotify::kRemove) &&
      !e.Has(inotify::kCloseWrite)) {
    return;
  }
  std::string name = fs::path(e.path).filename().string();
  logging::Debugf("Results watcher caught results file change: {}", name);
  auto id = GetServerIDFromPath(e.path);
  if (!id) {
    logging::Errorf("Results watcher caught file change but could not process paths: {} ({})", e.path,
                    id.error().Message());
    return;
  }
  // A file is complete once closed after writing, moved in whole, or gone;
  // otherwise it is taken once it has been quiet for a while.
  bool complete = e.Has(inotify::kCloseWrite) || e.Has(inotify::kMovedIn) || e.Has(inotify::kRemove);
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  // The path is the key, so a new event replaces the old entry and moves its time. With a quiet
  // time of 5 seconds, writes at 0 and 3 seconds make the file due at 8, while a close makes it
  // due at once.
  pending_[e.path] = Pending{*id, name, complete ? now : now + std::chrono::nanoseconds(deps_.quiet.Count())};
}

// Returns the entries that are due and sets wait to the time until the next one. With one entry
// overdue and another due in 3 seconds, the first is returned and wait is 3 seconds. The imports
// run after the lock is released, so a slow one does not hold up the fleet's hooks.
std::vector<Manager::Pending> Manager::TakeDue(Duration& wait) {
  auto now = Clock::now();
  std::vector<Pending> due;
  std::optional<Clock::time_point> next;
  std::lock_guard lock(mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.due <= now) {
      due.push_back(std::move(it->second));
      it = pending_.erase(it);
      continue;
    }
    if (!next || it->second.due < *next) next = it->second.due;
    ++it;
  }
  wait = next ? Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(*next - now).count()) : Duration(-1);
  return due;
}

void Manager::Import(const Pending& p) {
  auto st = SaveResultToResultsDatabase(p.server_id, p.name, true);
  // A file that ends too early is probably still being written; its next change queues it again,
  // so this is not logged.
  if (st || st.error().Is(ErrUnexpectedEnd)) return;
  logging::WithError(st.error())
      .Errorf("Results watcher caught file change but could not update index (file: {}), please rebuild search "
              "indices manually.",
              p.name);
}

std::string RebuildResultsDatabaseMaintenanceTask::Description() const {
  return "This task rebuilds the results database from the underlying disk storage. In general, you should not "
         "need to run this task. We strongly recommend that you do not delete the results database, and that you "
         "perform a backup of it before attempting this task. Note that results files must be deleted from the "
         "results listing page, or this task will not change any data in the database.";
}

// The manager has to be owned by a shared_ptr, since Init takes a weak pointer to itself. Watching
// does not start here but with Init.
Expected<std::shared_ptr<Manager>> NewManager(Manager::Deps deps, janitor::Janitor& runner) {
  auto manager = std::make_shared<Manager>(std::move(deps));
  auto registered = runner.RegisterTask(std::make_shared<RebuildResultsDatabaseMaintenanceTask>(manager));
  if (!registered) return Unexpected(registered.error());
  return manager;
}

}  // namespace orvalo::assettocorsaevo::results
