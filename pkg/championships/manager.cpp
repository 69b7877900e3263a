// The championship manager: its hook on every server, the results watchers and
// the operations that start, complete, cancel and restart an event.

#include "pkg/championships/manager.h"

#include <condition_variable>

#include "libs/audit/audit.h"
#include "pkg/championships/manager_internal.h"
#include "pkg/logging/logging.h"

namespace orvalo::championships {

// Ties stored championship events to the runs of the server processes. A hook matches the preset
// about to start to its event, stamps and saves that event, and starts a watcher for the run. The
// watcher polls the bridge and hands what it finds to CompleteEvent, which fills the sessions.
// Starting, cancelling and completing load the record through LoadEvent, change it in memory and
// save it whole, so a save must come before any process start whose hook reads the record again.
// watchers_mu_ guards the watchers' bookkeeping, not the records.
const Error ErrEventHasNoPreset = Error::New("championships: event has no preset");
const Error ErrEventNotInverseGridCapable =
    Error::New("championships: event is not capable of running inverse grid races");
const Error ErrEventMustBeComplete = Error::New("championships: event must be complete in order to start inverse grid event");
const Error ErrCouldNotFindExistingResult = Error::New("championships: could not find existing result");
const Error ErrSessionHasNoResult = Error::New("championships: session has no result");
const Error ErrInvalidPenaltyValue = Error::New("championships: invalid penalty value");
const Error ErrEventListedTwice = Error::New("championships: event listed more than once");
const Error ErrInvalidWatcherTick =
    Error::New("championships: the results watchers' tick must be a positive duration");

namespace {

using results::SessionType;

}  // namespace

// ---- Loading ----

Expected<LoadedEvent> LoadEvent(const Store& store, std::string_view championship_id, std::string_view event_id,
                                bool need_preset) {
  auto c = store.FindChampionshipByID(championship_id);
  if (!c) return Unexpected(c.error());
  // An ID that does not parse matches no event, so it ends as ErrEventNotFound like an unknown
  // one.
  auto canonical = Uuid::Parse(event_id);
  auto& events = Fill(c->Events);
  for (size_t i = 0; i < events.size(); i++) {
    if (!canonical || events[i].ID != *canonical) continue;
    // Callers that go on to dereference e.Preset pass need_preset as true; the others must allow
    // for an event without one.
    if (need_preset && !events[i].Preset) return Unexpected(ErrEventHasNoPreset);
    // The championship moves out together with the event's index, so changes made through event()
    // land in the record that the caller saves.
    return LoadedEvent{std::move(*c), i};
  }
  return Unexpected(ErrEventNotFound);
}

Expected<std::pair<Championship, ChampionshipEvent>> ChampionshipManager::LoadChampionshipAndEvent(
    std::string_view championship_id, std::string_view event_id) const {
  auto l = LoadEvent(*deps_.store, championship_id, event_id, false);
  if (!l) return Unexpected(l.error());
  // The event is copied before the championship is moved from; the other way round it would be
  // read from an emptied record.
  ChampionshipEvent e = l->event();
  return std::pair(std::move(l->championship), std::move(e));
}

// ---- Construction ----

Expected<Duration> WatcherTickFromSetting(const char* text) {
  if (!text || !*text) return ChampionshipManager::Deps{}.tick;
  auto d = ParseDuration(text);
  // "0s" parses but is refused like "-2s": with no time to wait, WaitFor would return at once and
  // Watch would poll without pause.
  if (!d || d->Count() <= 0) return Unexpected(ErrInvalidWatcherTick.Wrapf("{}={:?}", kWatcherTickVariable, text));
  return *d;
}

// The leaderboard store's pointer aims at the store's Manager() but shares ownership of the whole
// Store, which therefore stays alive as long as it is used. It reads deps_, so deps_ must stay
// declared before leaderboards_.
ChampionshipManager::ChampionshipManager(Deps deps)
    : deps_(std::move(deps)), leaderboards_(std::shared_ptr<ManagerStore>(deps_.store, &deps_.store->Manager())) {}

// The watcher tasks hold a plain this pointer, so they have to be joined before the members are
// destroyed.
ChampionshipManager::~ChampionshipManager() { Close(); }

// The hooks need weak pointers to the manager, and those exist only once a shared_ptr owns it, so
// they are installed here and not in the constructor.
std::shared_ptr<ChampionshipManager> NewChampionshipManager(ChampionshipManager::Deps deps) {
  auto m = std::make_shared<ChampionshipManager>(std::move(deps));
  // Under the fleet's lock: the hook only adds to the new server's own list.
  m->deps_.fleet->OnServerCreate([weak = std::weak_ptr(m)](const ServerPtr& server) -> Status {
    if (auto m = weak.lock()) server->GetProcess()->OnBeforeStart(m->BeforePresetStart(server));
    return Ok();
  });
  for (const ServerPtr& server : m->deps_.fleet->GetServers()) {
    server->GetProcess()->OnBeforeStart(m->BeforePresetStart(server));
  }
  return m;
}

BeforeStartFunc ChampionshipManager::BeforePresetStart(const ServerPtr& server) {
  // Weak both ways: the server's process holds the hook, and the manager may go first.
  return [weak = weak_from_this(), weak_server = std::weak_ptr(server)](const Context& ctx, Preset& preset) -> Status {
    auto m = weak.lock();
    auto server = weak_server.lock();
    // With the manager or the server object gone there is nothing to record, and the hook raises
    // no objection to the start.
    if (!m || !server) return Ok();
    return m->OnBeforeStart(server, ctx, preset);
  };
}

// ---- The hook ----

void ChampionshipManager::RebuildTeams(const Championship& c, ChampionshipEvent& e) const {
  // The map is emptied before the early returns, so the teams of an earlier run do not linger when
  // there is no usable entry list.
  auto& teams = e.Teams.emplace();
  if (!deps_.bridge->CanEntryList()) return;
  const auto* list = PartAs<EntryList>(c.EntryList);
  if (!list) return;
  for (const Entrant& entrant : list->ChampionshipEntrants()) {
    // All drivers of one entrant get its team; a GUID listed under two entrants ends up with the
    // team of the later one.
    for (const Driver& d : entrant.Drivers) teams[d.GUID] = entrant.Team;
  }
}

Status ChampionshipManager::OnBeforeStart(const ServerPtr& server, const Context& run_ctx, Preset& preset) {
  // Whatever starts now, the last run on this server is over, crashed or not.
  SupersedeWatcher(server->GetID());
  // Pre-championship practice leaves here as well, since StartEvent clears its ChampionshipID: it
  // is neither stamped on the event nor watched.
  if (preset.ChampionshipID.IsNil()) return Ok();

  auto loaded = LoadEvent(*deps_.store, preset.ChampionshipID.String(), preset.ID.String(), true);
  if (!loaded) return Unexpected(loaded.error());
  Championship& c = loaded->championship;
  ChampionshipEvent& e = loaded->event();
  // Overrides and bridge preparation work on the freshly loaded record; an error from either
  // returns before anything is stamped or saved.
  ORVALO_TRY(deps_.bridge->ApplyChampionshipEventOverrides(c, e));
  ORVALO_TRY(deps_.bridge->BeforeStart(run_ctx, server->GetID(), c, e));

  e.Preset->ChampionshipName = c.Name;
  // The caller's preset is replaced, so the process receives the version with the overrides and
  // the championship name.
  preset = *e.Preset;
  e.StartedTime = Time::Now();
  // CancelEvent later uses this ID to find the process to stop, and RestartEvent to choose the
  // server.
  e.StartedOnServerID = server->GetID();
  RebuildTeams(c, e);
  // StartInverseGridEvent saved this flag just before starting the process. Clearing it makes the
  // next start an ordinary one again.
  if (e.InverseGridRaceStarting) {
    e.InverseGridRaceStarting = false;
    // The stored preset goes back, not the one the overrides changed.
    auto stored = deps_.presets->FindPresetByID(preset.ID.String());
    if (!stored) return Unexpected(stored.error());
    e.Preset = std::move(*stored);
  }
  // The save precedes the watcher because CompleteEvent loads the event from the store and must
  // find this run's stamp there.
  ORVALO_TRY(deps_.store->UpsertChampionship(run_ctx, c));

  std::string name = preset.Name;
  StartWatcher(server, run_ctx, c, e, preset);
  logging::Infof("Detected start of Championship Event: {} - {} ({}/{})", name, c.Name, e.ID.String(),
                 c.ID.String());
  return Ok();
}

// ---- Watchers ----

class ChampionshipManager::Watcher {
 public:
  // kTick means the time ran out and it is time to look; kStopped asks for one last collection;
  // kQuit ends the watcher without one.
  enum class Wake { kTick, kStopped, kQuit };

  Watcher(ServerPtr server, Context run_ctx, Championship c, ChampionshipEvent e, Preset started)
      : server(std::move(server)),
        run_ctx(std::move(run_ctx)),
        championship(std::move(c)),
        event(std::move(e)),
        started(std::move(started)) {}

  // A stop of the run, or a newer start on the server: one last collection.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // The manager's end: no last collection.
  void Quit() {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  Wake WaitFor(Duration tick) {
    std::unique_lock lock(mu_);
    // The condition is checked before sleeping too, so a Stop or Quit that arrives while results
    // are being collected is not lost and the next wait returns at once.
    cv_.wait_for(lock, std::chrono::nanoseconds(tick.Count()), [&] { return stopped_ || quit_; });
    // Quit wins over stop: once the manager is closing, a run that has also stopped gets no last
    // collection.
    if (quit_) return Wake::kQuit;
    return stopped_ ? Wake::kStopped : Wake::kTick;
  }
  // Marks the task as about to return, so that SupersedeWatcher can join it without a long wait.
  void Finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  bool Finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

  // These are copies from the moment of the start and never change, so the task reads them without
  // a lock. They can be older than the store, which is why completion and automatic stop load the
  // event again.
  const ServerPtr server;
  const Context run_ctx;
  const Championship championship;
  const ChampionshipEvent event;
  const Preset started;
  // Registration of the run's end callback, needed to remove it when the watcher is done.
  uint64_t on_done = 0;

 private:
  // Guards the three flags below. Where both locks are held, watchers_mu_ is taken first and this
  // one second.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool quit_ = false;
  bool finished_ = false;
};

// Only watchers that have already finished are joined; the one just stopped does its last
// collection in the background and is joined by a later call or by Close. Waiting for it here
// could block forever, because a watcher's own task can start the next practice through
// CompleteEvent and so reach this method.
void ChampionshipManager::SupersedeWatcher(int server_id) {
  std::vector<std::pair<std::shared_ptr<Watcher>, paniccapture::Task>> done;
  {
    std::lock_guard lock(watchers_mu_);
    if (auto it = current_.find(server_id); it != current_.end()) {
      it->second->Stop();
      current_.erase(it);
    }
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      if (it->first->Finished()) {
        done.push_back(std::move(*it));
        it = watchers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joining happens after watchers_mu_ is released, so other users of the table are not held up.
  for (auto& [w, task] : done) task.Join();
}

void ChampionshipManager::StartWatcher(const ServerPtr& server, const Context& run_ctx, Championship c,
                                       ChampionshipEvent e, const Preset& started) {
  auto w = std::make_shared<Watcher>(server, run_ctx, std::move(c), std::move(e), started);
  std::lock_guard lock(watchers_mu_);
  // Close sets closed_ under the same lock, so a watcher is either in the list that Close joins or
  // is never started.
  if (closed_) return;
  // Registered before the task starts, because the task reads on_done when it ends. The callback
  // holds the watcher weakly: the watcher owns run_ctx, and a strong pointer back could keep both
  // alive.
  w->on_done = run_ctx.OnDone([weak = std::weak_ptr(w)] {
    if (auto w = weak.lock()) w->Stop();
  });
  current_[server->GetID()] = w;
  auto task = paniccapture::Go(fmt::format("championship watcher server {}", server->GetID()), [this, w] {
    // A panic is reported; the watcher still counts as ended.
    paniccapture::RunWithRecover("championship watcher", [&] { Watch(*w); });
    // Runs after a panic as well, so no callback stays behind and the entry can still be cleared
    // away.
    w->run_ctx.RemoveOnDone(w->on_done);
    w->Finish();
  });
  watchers_.emplace_back(w, std::move(task));
}

void ChampionshipManager::Watch(Watcher& w) {
  const std::string event_id = w.event.ID.String();
  const std::string championship_id = w.championship.ID.String();
  const int server_id = w.server->GetID();
  for (;;) {
    // The wait comes first, so with the default tick the first look at the results is 60 seconds
    // after the start.
    Watcher::Wake wake = w.WaitFor(deps_.tick);
    if (wake == Watcher::Wake::kQuit) break;
    // The run's values (its actor) but not its end: a stop must not refuse the
    // completion, nor the next practice that it may start on this server.
    const Context ctx = w.run_ctx.Detached();
    if (wake == Watcher::Wake::kStopped) {
      logging::Infof("Championship Event: {}/{} stopped. Looking for results files", event_id, championship_id);
      // The lookup uses a background context because the run's own context may already have ended
      // at this point.
      auto found = deps_.bridge->Results(Context::Background(), server_id, w.championship, w.event);
      // No count check here: a run stopped early hands over what it has, and CompleteEvent leaves
      // the remaining sessions open.
      if (found) CompleteFromWatcher(w, ctx, std::move(*found));
      break;
    }
    auto found = deps_.bridge->Results(Context::Background(), server_id, w.championship, w.event);
    // An error does not end the watcher; it looks again at the next tick until the run stops or
    // the manager closes.
    if (!found) {
      if (found.error().Is(ErrNoNewResultFound)) {
        logging::Debugf("Championship results check returned no new results, continuing.");
      } else {
        logging::WithError(found.error()).Errorf("Championship results check failed");
      }
      continue;
    }
    // While the run goes on, only a full set counts. For an event with Practice and Race, a single
    // result means the race is still to come, so the watcher keeps waiting.
    if (found->size() != Items(w.event.Sessions).size()) continue;
    logging::Infof("Championship event completion detected for event ID: {}, championshipID: {}", event_id,
                   championship_id);
    CompleteFromWatcher(w, ctx, std::move(*found));
    AutomaticStop(w);
    break;
  }
  logging::Infof("Stopping looking for {}/{} event results", event_id, championship_id);
}

void ChampionshipManager::CompleteFromWatcher(Watcher& w, const Context& ctx,
                                              std::vector<results::SessionResult> found) {
  const std::string event_id = w.event.ID.String();
  // A failure is logged and not retried, since Watch ends after this call either way.
  if (auto st = CompleteEvent(ctx, w.server, w.championship.ID.String(), event_id, std::move(found)); !st) {
    logging::WithError(st.error())
        .Errorf("Could not complete championship event for event ID: {}, championship ID: {}. Please try manually "
                "importing results.",
                event_id, w.championship.ID.String());
  }
}

void ChampionshipManager::AutomaticStop(Watcher& w) {
  // Loaded again to see what CompleteEvent really saved, and the current setting. If completion
  // failed or left a session without a result, the server keeps running.
  auto l = LoadEvent(*deps_.store, w.started.ChampionshipID.String(), w.event.ID.String(), false);
  if (!l || !l->championship.AutomaticallyStopServerOnEventCompletion || !l->event().Completed() ||
      !l->event().HasAllResults()) {
    return;
  }
  logging::Infof(
      "Automatically stopping server. Disable 'Automatically Stop Server On Event Completion' in the Championship "
      "settings if you do not want this to happen.");
  // No user asked for this stop, so it runs under an internal actor instead of the one who started
  // the run.
  Context ctx = audit::WithInternalActor(Context::Background(), "Scheduler");
  if (auto st = w.server->GetProcess()->Stop(ctx, true); !st) {
    logging::WithError(st.error()).Errorf("Could not automatically stop server after Championship Event completion.");
  }
}

int ChampionshipManager::NumWatchers() const {
  std::lock_guard lock(watchers_mu_);
  int n = 0;
  // Finished watchers stay in the list until someone joins them, so they have to be left out of
  // the count.
  for (const auto& [w, task] : watchers_) n += !w->Finished();
  return n;
}

// A second call finds an empty list and returns, so the destructor may follow an explicit Close.
void ChampionshipManager::Close() {
  std::vector<std::pair<std::shared_ptr<Watcher>, paniccapture::Task>> all;
  {
    std::lock_guard lock(watchers_mu_);
    closed_ = true;
    current_.clear();
    // The list is taken out and joined without the lock: a watcher in the middle of a completion
    // may start a practice, whose hook needs watchers_mu_, and joining under the lock would then
    // never end.
    all = std::move(watchers_);
    watchers_.clear();
  }
  // All are told to quit before the first join, so their endings overlap instead of adding up.
  for (auto& [w, task] : all) w->Quit();
  for (auto& [w, task] : all) task.Join();
}

// ---- Operations ----

void ChampionshipManager::NotifyStart(const ServerPtr& server, const Championship& c, bool practice,
                                      const Preset& p) const {
  // Inactive championships send no messages. For the others a failed message is only logged and
  // does not hold up the start.
  if (c.Inactive) return;
  if (auto st = server->GetNotificationManager()->OnChampionshipEventStart(c.Name, c.ID, practice, p); !st) {
    logging::WithError(st.error()).Errorf("Could not send championship event start notification");
  }
}

Status ChampionshipManager::StartEvent(const Context& ctx, int server_id, std::string_view championship_id,
                                       std::string_view event_id, bool practice) {
  auto server = deps_.fleet->FindServerByID(server_id);
  if (!server) return Unexpected(server.error());
  const auto& process = (*server)->GetProcess();
  // Stopping comes before loading, so the record read next includes whatever was saved up to the
  // end of the old run.
  if (process->IsRunning()) ORVALO_TRY(process->Stop(ctx, true));

  auto l = LoadEvent(*deps_.store, championship_id, event_id, true);
  if (!l) return Unexpected(l.error());
  Championship& c = l->championship;
  ChampionshipEvent& e = l->event();
  if (practice) {
    logging::Infof("Starting Pre Championship Practice: {} - {} ({}/{})", e.Preset->Name, c.Name, e.ID.String(),
                   c.ID.String());
    auto p = deps_.bridge->GeneratePreChampionshipPractice(c, e);
    if (!p) return Unexpected(p.error());
    // Without a championship ID the hook ignores this start. The practice returns without saving
    // the record, so the event does not count as started.
    p->ChampionshipID = Uuid();
    p->IsPreChampionshipPractice = true;
    p->ChampionshipName = c.Name;
    NotifyStart(*server, c, true, *p);
    return process->Start(ctx, *p);
  }
  NotifyStart(*server, c, false, *e.Preset);
  e.StartedTime = Time::Now();
  e.StartedOnServerID = server_id;
  // Saved before the process starts, because the hook loads the event anew and saves it again with
  // its own stamp.
  ORVALO_TRY(deps_.store->UpsertChampionship(ctx, c));
  Preset p = *e.Preset;
  return process->Start(ctx, p);
}

Status ChampionshipManager::StartInverseGridEvent(const Context& ctx, int server_id, std::string_view championship_id,
                                                  std::string_view event_id) {
  auto server = deps_.fleet->FindServerByID(server_id);
  if (!server) return Unexpected(server.error());
  auto l = LoadEvent(*deps_.store, championship_id, event_id, true);
  if (!l) return Unexpected(l.error());
  Championship& c = l->championship;
  ChampionshipEvent& e = l->event();
  const ChampionshipPreset* data = ChampionshipPresetOf(*e.Preset);
  if (!data) return Unexpected(ErrPresetNotChampionshipPreset);
  // All checks come before the message and the stamp, so a refused request leaves the event as it
  // was.
  if (!data->CanRunInverseGridRace()) return Unexpected(ErrEventNotInverseGridCapable);
  if (!e.Completed()) return Unexpected(ErrEventMustBeComplete);
  NotifyStart(*server, c, false, *e.Preset);
  e.StartedTime = Time::Now();
  e.StartedOnServerID = server_id;
  // The flag travels to the hook through the store, so it has to be saved before Start; otherwise
  // the hook would treat this as an ordinary start.
  e.InverseGridRaceStarting = true;
  ORVALO_TRY(deps_.store->UpsertChampionship(ctx, c));
  Preset p = *e.Preset;
  return (*server)->GetProcess()->Start(ctx, p);
}

Status ChampionshipManager::CompleteEvent(const Context& ctx, const ServerPtr& server, std::string_view championship_id,
                                          std::string_view event_id, std::vector<results::SessionResult> found) {
  auto l = LoadEvent(*deps_.store, championship_id, event_id, true);
  if (!l) return Unexpected(l.error());
  Championship& c = l->championship;
  ChampionshipEvent& e = l->event();
  std::map<std::string, std::string> links;
  bool all_filled = true;
  auto& sessions = Fill(e.Sessions);
  for (size_t i = 0; i < sessions.size(); i++) {
    ChampionshipSession& s = sessions[i];
    // Sessions that already have a result keep it, but they still use up their position: with
    // session 0 done, session 1 is compared with found[1].
    if (s.Completed() && s.Results) continue;
    // From here on an inverse grid race is an ordinary race, so that its type can equal that of a
    // race result.
    if (s.Type == SessionType::kInverseGridRace) s.Type = SessionType::kRace;
    // Position and type must both match. With sessions Practice, Race and only a practice result,
    // the first is filled, the second is not, and the event stays uncompleted.
    if (i < found.size() && found[i].Type == s.Type) {
      s.SetResults(server->GetID(), e, std::move(found[i]), c.Points.MultiClass, false, false);
      links[std::string(results::Name(s.Type))] = s.DetailedResultsURL();
    } else {
      all_filled = false;
    }
  }
  if (all_filled) {
    e.CompletedTime = Time::Now();
    if (c.StartNextPracticeOnEventComplete) {
      // Takes the first other event in list order that is not completed, and tries only that one
      // even if its start fails. A practice start does not save the championship, so the save at
      // the end of this method does not overwrite anything from it.
      for (const ChampionshipEvent& next : Items(c.Events)) {
        if (next.ID == e.ID || next.Completed()) continue;
        if (auto st = StartEvent(ctx, server->GetID(), c.ID.String(), next.ID.String(), true); !st) {
          logging::WithError(st.error())
              .Warnf("Could not automatically start next Championship (id: {}) practice event (id: {})",
                     c.ID.String(), next.ID.String());
        }
        break;
      }
    }
  }
  if (!c.Inactive) {
    if (auto st = server->GetNotificationManager()->OnChampionshipEventEnd(c.Name, c.ID, *e.Preset, links); !st) {
      logging::WithError(st.error()).Errorf("Could not send championship event end notification");
    }
  }
  // Reached with only some sessions filled as well, so partial results are kept and a later call
  // can fill the rest.
  return deps_.store->UpsertChampionship(ctx, c);
}

Expected<ChampionshipManager::Cancelled> ChampionshipManager::CancelEvent(const Context& ctx,
                                                                         std::string_view championship_id,
                                                                         std::string_view event_id) {
  auto l = LoadEvent(*deps_.store, championship_id, event_id, true);
  if (!l) return Unexpected(l.error());
  Championship& c = l->championship;
  ChampionshipEvent& e = l->event();
  Cancelled out;
  out.server_id = e.StartedOnServerID;

  // If the server is no longer found, there is nothing to stop and the cancellation goes on.
  if (auto server = deps_.fleet->FindServerByID(out.server_id)) {
    const auto& process = (*server)->GetProcess();
    auto current = process->GetCurrentPreset();
    // The process is stopped only while it runs this very event; another event, or a practice with
    // its empty championship ID, is left running.
    if (process->IsRunning() && current && current->ChampionshipID.String() == championship_id &&
        current->ID == e.Preset->ID) {
      logging::Infof(
          "Currently running preset is canceled championship event (championshipID: {}, eventID: {}), attempting to "
          "stop server process on server: {}.",
          c.ID.String(), e.ID.String(), out.server_id);
      if (auto st = process->Stop(ctx, true); !st) {
        logging::WithError(st.error())
            .Errorf("Could not stop running event for championshipID: {}, eventID: {}, continuing with cancellation "
                    "anyway.",
                    c.ID.String(), e.ID.String());
      }
    }
  }

  auto& sessions = Fill(e.Sessions);
  size_t before = sessions.size();
  // An inverse grid race that was not completed is dropped entirely. From a completed Race and an
  // open inverse grid race only the Race remains, so the event counts as done and the caller
  // learns of the removal.
  std::erase_if(sessions, [](const ChampionshipSession& s) {
    return s.Type == SessionType::kInverseGridRace && !s.Completed();
  });
  out.inverse_grid_removed = sessions.size() != before;
  // True for an empty list too, so an event without sessions takes the completed branch.
  bool all_done = std::all_of(sessions.begin(), sessions.end(), [](const ChampionshipSession& s) { return s.Completed(); });
  if (!all_done) {
    // Zero times make the event look as if it had never started; results of sessions already
    // completed stay in place.
    e.StartedTime = Time();
    e.CompletedTime = Time();
  } else {
    Time now = Time::Now();
    // Existing times are kept, and only missing ones are filled in.
    if (e.StartedTime.IsZero()) e.StartedTime = now;
    if (e.CompletedTime.IsZero()) e.CompletedTime = now;
  }
  ORVALO_TRY(deps_.store->UpsertChampionship(ctx, c));
  return out;
}

std::pair<int, Status> ChampionshipManager::RestartEvent(const Context& ctx, std::string_view championship_id,
                                                         std::string_view event_id) {
  auto cancelled = CancelEvent(ctx, championship_id, event_id);
  // Server 0 accompanies a failed cancellation, since no server was determined.
  if (!cancelled) return {0, Unexpected(cancelled.error())};
  int server_id = cancelled->server_id;
  // A removed inverse grid race means that race was the part being restarted, so it alone is
  // started again. That start requires a completed event, which CancelEvent has stamped if the
  // remaining sessions are done; otherwise ErrEventMustBeComplete comes back.
  if (cancelled->inverse_grid_removed) {
    return {server_id, StartInverseGridEvent(ctx, server_id, championship_id, event_id)};
  }
  return {server_id, StartEvent(ctx, server_id, championship_id, event_id, false)};
}

}  // namespace orvalo::championships
