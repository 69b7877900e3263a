#pragma once
// The championship manager runs championship events on the game servers. Its
// hook runs before every start of every server's process: a start of a preset
// that belongs to a championship (from a page, the scheduler, a restart, the
// program's start, a crash restart) stamps the event and starts a results
// watcher, which collects the results the server stores and completes the
// event. The operations of the championship and event pages sit here too.
//
// Championships have no lock: every operation loads the whole record, changes
// it and saves it whole, so the last save wins.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/results/leaderboard_store.h"
#include "libs/core/context.h"
#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "orvalo/game.h"
#include "orvalo/multiserver.h"
#include "orvalo/presets.h"
#include "orvalo/server_process.h"
#include "pkg/championships/bridge.h"
#include "pkg/championships/championship.h"
#include "pkg/championships/store.h"
#include "pkg/paniccapture/paniccapture.h"

namespace orvalo::httpd {
struct Request;
class ResponseWriter;
}  // namespace orvalo::httpd

namespace orvalo::championships {

extern const Error ErrEventHasNoPreset;              // "championships: event has no preset"
extern const Error ErrEventNotInverseGridCapable;    // "championships: event is not capable of running inverse grid races"
extern const Error ErrEventMustBeComplete;           // "championships: event must be complete in order to start inverse grid event"
extern const Error ErrCouldNotFindExistingResult;    // "championships: could not find existing result"
extern const Error ErrSessionHasNoResult;            // "championships: session has no result"
extern const Error ErrInvalidPenaltyValue;           // "championships: invalid penalty value"
extern const Error ErrEventListedTwice;              // "championships: event listed more than once"
extern const Error ErrInvalidWatcherTick;            // "championships: the results watchers' tick must be a positive duration"

// The variable with which tests shorten the results watchers' tick; production leaves it unset.
inline constexpr char kWatcherTickVariable[] = "ORVALO_TEST_CHAMPIONSHIP_TICK";

// "set" or "remove".
using PenaltyAction = std::string;
inline constexpr std::string_view kPenaltySet = "set";
inline constexpr std::string_view kPenaltyRemove = "remove";

// Which stored result a session takes: that server's result of that session
// date. A zero date removes the session.
struct ResultsImportData {
  Time Date;
  int ServerID = 0;
};

struct SessionKeyLess {
  bool operator()(const SessionTypeWithIndex& a, const SessionTypeWithIndex& b) const {
    return std::pair(a.SessionType, a.Index) < std::pair(b.SessionType, b.Index);
  }
};
using ResultsImport = std::map<SessionTypeWithIndex, ResultsImportData, SessionKeyLess>;

class ChampionshipManager : public std::enable_shared_from_this<ChampionshipManager> {
 public:
  struct Deps {
    std::shared_ptr<GameDetails> game;
    std::shared_ptr<Store> store;
    std::shared_ptr<PresetManager> presets;
    std::shared_ptr<MultiGridwarden> fleet;
    std::shared_ptr<PresetBridge> bridge;
    // How often a watcher looks for results.
    Duration tick = Duration::Seconds(60);
  };

  explicit ChampionshipManager(Deps deps);
  // Ends and joins every watcher.
  ~ChampionshipManager();
  ChampionshipManager(const ChampionshipManager&) = delete;
  ChampionshipManager& operator=(const ChampionshipManager&) = delete;

  // The hook for one server's process: catches starts of championship events.
  BeforeStartFunc BeforePresetStart(const ServerPtr& server);

  // ---- Event lifecycle ----
  Status StartEvent(const Context& ctx, int server_id, std::string_view championship_id, std::string_view event_id,
                    bool practice);
  Status StartPracticeEvent(const Context& ctx, int server_id, std::string_view championship_id,
                            std::string_view event_id) {
    return StartEvent(ctx, server_id, championship_id, event_id, true);
  }
  Status StartInverseGridEvent(const Context& ctx, int server_id, std::string_view championship_id,
                               std::string_view event_id);
  // Fills the sessions without a result from results, by position.
  Status CompleteEvent(const Context& ctx, const ServerPtr& server, std::string_view championship_id,
                       std::string_view event_id, std::vector<results::SessionResult> results);
  struct Cancelled {
    int server_id = 0;
    bool inverse_grid_removed = false;
  };
  Expected<Cancelled> CancelEvent(const Context& ctx, std::string_view championship_id, std::string_view event_id);
  // The server the event ran on, or the error with it.
  std::pair<int, Status> RestartEvent(const Context& ctx, std::string_view championship_id,
                                      std::string_view event_id);
  // The championship (with its presets) and a copy of one of its events.
  Expected<std::pair<Championship, ChampionshipEvent>> LoadChampionshipAndEvent(std::string_view championship_id,
                                                                              std::string_view event_id) const;

  // ---- Results by hand and penalties ----
  // The stored results of the event's track and layout, by server, newest first.
  Expected<std::map<int, std::vector<results::File>>> GetAvailableResultsForEvent(const Context& ctx,
                                                                                 const ChampionshipEvent& e);
  // Attaches the chosen results to c's event e (an event of c), then saves c.
  Status ImportResultsToEvent(const Context& ctx, Championship& c, ChampionshipEvent& e, const ResultsImport& import,
                              bool rebuild_teams, bool keep_classes);
  // Attaches every completed session's result again, event by event.
  Status ReimportChampionshipResults(const Context& ctx, Championship& c);
  // An empty event ID addresses the championship's own table.
  Status ApplyPenalty(const Context& ctx, std::string_view championship_id, std::string_view event_id,
                      const std::string& driver_guid, const std::string& reason, std::string_view action,
                      double points);
  Status ApplyTimePenalty(const Context& ctx, std::string_view championship_id, std::string_view event_id,
                          std::string_view place_id, std::string_view action, results::SessionType type, int index,
                          double seconds);

  // ---- Housekeeping ----
  Status DeleteChampionshipByID(const Context& ctx, std::string_view championship_id);
  Status DeleteChampionshipEventByID(const Context& ctx, std::string_view championship_id,
                                     std::string_view event_id);
  Status DeleteChampionshipLeaderboardByID(const Context& ctx, std::string_view championship_id,
                                           std::string_view leaderboard_id);
  // Saves the event's preset from the posted event form; an unknown event ID
  // makes a new event.
  Expected<std::pair<Championship, ChampionshipEvent>> HandleChampionshipEventCreateOrEdit(
      httpd::Request& r, httpd::ResponseWriter& w, std::string_view championship_id, std::string_view event_id);
  Status ReorderChampionshipEvents(const Context& ctx, std::string_view championship_id,
                                   const std::vector<std::string>& event_ids);
  // "Presets" for the presets of no championship, else the championship's name.
  Expected<std::map<std::string, std::vector<Preset>>> ListPresetsForEventImport() const;
  Expected<std::vector<Preset>> ListPresets() const;
  Expected<Preset> FindPresetByID(std::string_view id) const;
  Expected<std::vector<results::LeaderboardFilters>> ListLeaderboardFilters() const;
  Expected<results::LeaderboardFilters> FindLeaderboardFilterByID(std::string_view id) const;
  // A copy with new IDs, its events not started and without results.
  Expected<Championship> DuplicateChampionshipByID(const Context& ctx, std::string_view championship_id);
  // Stores the championship of an export file with its event presets, keeping
  // the IDs of the file; nothing is stored unless the whole file reads and
  // every preset ID is free or already this championship's (exchange.cpp).
  Expected<Championship> ImportChampionship(const Context& ctx, std::string_view file);

  // ---- Sign-up (registration.cpp) ----
  // Stores the visitor's request (replacing the stored one of its Steam ID,
  // which only the driver signed in with that ID may do), then sends the
  // sign-up message. Submissions are applied one at a time.
  Status HandleRegistrationRequest(const Context& ctx, std::string_view championship_id, record::Any form,
                                   std::string_view signed_in_steam_id);
  // "accept", "reject" or "delete" one request; any other action changes nothing.
  Status ManageRegistrationRequest(const Context& ctx, std::string_view championship_id,
                                   std::string_view request_id, std::string_view action);

  Store& GetStore() const { return *deps_.store; }
  PresetManager& Presets() const { return *deps_.presets; }
  PresetBridge& Bridge() const { return *deps_.bridge; }
  const std::shared_ptr<GameDetails>& Game() const { return deps_.game; }
  results::LeaderboardStore& Leaderboards() { return leaderboards_; }
  // Serialises sign-up submissions.
  std::mutex& SignUpMutex() { return signup_mu_; }

  // The watchers still looking for results.
  int NumWatchers() const;
  // Ends every watcher without a last collection and joins them; later
  // detected starts start none.
  void Close();

 private:
  friend std::shared_ptr<ChampionshipManager> NewChampionshipManager(Deps deps);
  class Watcher;

  Status OnBeforeStart(const ServerPtr& server, const Context& run_ctx, Preset& preset);
  // Ends the server's watcher as after a stop, and joins the watchers that ended.
  void SupersedeWatcher(int server_id);
  void StartWatcher(const ServerPtr& server, const Context& run_ctx, Championship c, ChampionshipEvent e,
                    const Preset& started);
  void Watch(Watcher& w);
  void CompleteFromWatcher(Watcher& w, const Context& ctx, std::vector<results::SessionResult> found);
  void AutomaticStop(Watcher& w);
  // Team names of the entry list's drivers.
  void RebuildTeams(const Championship& c, ChampionshipEvent& e) const;
  void NotifyStart(const ServerPtr& server, const Championship& c, bool practice, const Preset& p) const;
  // The first server whose options select sign-up messages sends it.
  void NotifySignUp(const Championship& c, const RegistrationForm& f, bool rejected) const;

  Deps deps_;
  results::LeaderboardStore leaderboards_;
  std::mutex signup_mu_;

  // Guards the watchers' table and list.
  mutable std::mutex watchers_mu_;
  bool closed_ = false;
  std::map<int, std::shared_ptr<Watcher>> current_;  // the live watcher of each server
  std::vector<std::pair<std::shared_ptr<Watcher>, paniccapture::Task>> watchers_;
};

// The event form's points multiplier; 0 for text that is not a finite number.
double ParsePointsMultiplier(std::string_view text);

// The watchers' tick from the text of kWatcherTickVariable: unset or empty keeps
// the default; anything but a positive duration ("2s", "500ms") is refused.
Expected<Duration> WatcherTickFromSetting(const char* text);

// Builds the manager and puts its hook on every server's process, now and on
// every server created later.
std::shared_ptr<ChampionshipManager> NewChampionshipManager(ChampionshipManager::Deps deps);

}  // namespace orvalo::championships
