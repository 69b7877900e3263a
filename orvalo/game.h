#pragma once
// The game contract: everything game-specific sits behind GameDetails (the game
// as a whole, one object per process) and GameServer (the game as one server
// instance sees it). Optional capabilities are separate interfaces the core tests
// for with dynamic_cast and falls back without.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/logview/logview.h"
#include "libs/record/record.h"

namespace orvalo {

// Filled by other packages; the contract only passes them by reference.
class Resolver;
class Server;
class MenuItem;
struct Preset;
struct AutoFillEntrant;
struct DecoratedPreset;
class ManagerStore;
class ViewRenderer;
class MultiGridwarden;
namespace httprouter {
class Router;
}
namespace permissions {
class PermissionAccessHandler;
}

// A typed record the core can decode stored JSON over and encode again.
class ConfigData {
 public:
  virtual ~ConfigData() = default;
  // Decodes j over this record: keys absent from j keep their current values.
  virtual Status FromJSON(const record::Json& j) = 0;
  virtual record::Json ToJSON() const = 0;
};

// Writes data in a file's own format into out.
using ConfigEncoder = std::function<Status(const ConfigData& data, std::string& out)>;

// A file to write (Location and Encoder set) or the carrier of a fresh typed record (only Data set).
struct ConfigFile {
  std::string Name;      // display name, may be empty
  std::string Location;  // relative to the folder it is written into
  std::shared_ptr<ConfigData> Data;
  ConfigEncoder Encoder;

  // Writes Data with Encoder to folder/Location, creating missing folders
  // (0777 before the umask) and the file, truncating it. The file is 0600, an
  // existing one included: configuration files hold passwords. Gives the
  // encoder's error even when the file was created.
  Status Write(const std::string& folder) const;
};

// The name under which a game's data migrations run.
struct MigrationType {
  std::string Value;
  const std::string& String() const { return Value; }
  bool operator==(const MigrationType&) const = default;
};

// A prepared command: started by the process runner with its output captured.
struct Command {
  std::string Path;               // the program
  std::vector<std::string> Args;  // without the program itself
  std::string Dir;                // working directory
  std::vector<std::string> Env;   // "K=V"; empty: the program's own environment
  Context Ctx;                    // cancelling it stops the process
};

using Ports = std::map<std::string, uint16_t>;

class GameServer;

class GameDetails {
 public:
  virtual ~GameDetails() = default;
  // True: steamcmd signs in as "anonymous"; false: the configured Steam account is needed.
  virtual bool CanInstallWithSteamAnonymousAccount() const = 0;
  virtual Status Close() = 0;
  // Each call gives a new record.
  virtual ConfigFile DefaultPreset() const = 0;
  virtual ConfigFile DefaultServerConfig() const = 0;
  // The dedicated server's executable, relative to an installation folder.
  virtual std::string ExecutablePath() const = 0;
  virtual Status InitWithResolver(Resolver& r) = 0;
  // Copies the base installation into a server instance's folder.
  virtual Status Install(const std::string& source, const std::string& target) = 0;
  virtual std::vector<std::shared_ptr<MenuItem>> ManagerNavigation() const = 0;
  virtual void ManagerRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access) = 0;
  virtual orvalo::MigrationType MigrationType() const = 0;
  virtual std::string Name() const = 0;
  virtual std::shared_ptr<GameServer> NewServer() = 0;
  virtual Status OnReady() = 0;
  virtual ConfigFile QuickOptions() const = 0;
  // The dedicated server's Steam app first; both 0: not installable through Steam.
  virtual std::pair<int64_t, int64_t> SteamAppID() const = 0;
  virtual std::string SteamForcePlatformType() const = 0;
};

class GameServer : public GameDetails {
 public:
  virtual std::vector<std::string> AllCurrentConfigFilePaths() const = 0;
  // The files of this start. It may replace the preset's data (the start's own copy,
  // published whole as the current preset afterwards).
  virtual Expected<std::vector<ConfigFile>> FinalConfigFiles(const ConfigFile& server_options, Preset& preset) = 0;
  virtual Expected<Command> GetCommand(const Context& ctx, const std::string& server_folder, const Preset& preset) = 0;
  virtual Status Init(Server& server) = 0;
  virtual Status OnStart() = 0;
  // Whether to forward the ports through UPnP at each start, and the ports in use.
  virtual std::pair<bool, Ports> PortsToOpen(const ConfigFile& server_options) const = 0;
  virtual std::string ServerName(const ConfigFile& server_options) const = 0;
  virtual void ServerRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access) = 0;
  virtual Status SetupPorts(ConfigFile& server_options, const std::set<uint16_t>& used) = 0;
};

// Optional capabilities.

// On the game object and game servers: after an installation or update.
class PostUpdater {
 public:
  virtual ~PostUpdater() = default;
  virtual Status PostUpdate() = 0;
};

class NameAbbreviation {
 public:
  virtual ~NameAbbreviation() = default;
  virtual std::string Abbreviation() const = 0;
};

class AutoFillEntrantWithGameSpecificEntrantData {
 public:
  virtual ~AutoFillEntrantWithGameSpecificEntrantData() = default;
  virtual std::shared_ptr<ConfigData> AutoFillEntrantGameSpecificEntrantData() const = 0;
};

class NumConnectedDriversReporter {
 public:
  virtual ~NumConnectedDriversReporter() = default;
  virtual int NumConnectedDrivers() = 0;
};

class CurrentSessionReporter {
 public:
  virtual ~CurrentSessionReporter() = default;
  virtual std::string CurrentSession() const = 0;
};

class LogLineModifier {
 public:
  virtual ~LogLineModifier() = default;
  virtual std::vector<logview::LineModifierPtr> LogLineModifiers() = 0;
};

// A readable stream: gives up to n bytes into buf, 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Expected<size_t> Read(char* buf, size_t n) = 0;
};

class ServerLogOverrider {
 public:
  virtual ~ServerLogOverrider() = default;
  virtual Expected<std::unique_ptr<Reader>> ServerLogOverride() = 0;
};

// On server options or event data that keep passwords as plain text rather than
// as the form engine's password type: replaces each by mask (diagnostic copies only).
class PlainTextPasswords {
 public:
  virtual ~PlainTextPasswords() = default;
  virtual void RedactPlainTextPasswords(const std::string& mask) = 0;
};

// On a preset's event data.
class PresetDescription {
 public:
  virtual ~PresetDescription() = default;
  virtual std::string GetDescription(bool flag) const = 0;
};

class PresetScheduled {
 public:
  virtual ~PresetScheduled() = default;
  virtual std::string GetDescription(bool flag) const = 0;
  virtual Duration GetDuration() const = 0;
};

class PresetNamer {
 public:
  virtual ~PresetNamer() = default;
  virtual std::string PresetName() const = 0;
};

class PresetWithEntrants {
 public:
  virtual ~PresetWithEntrants() = default;
  virtual std::vector<AutoFillEntrant> AutoFillEntrants() const = 0;
};

// On event data or server options: the record a form shows, and back. The form
// record is a described record (the form engine builds forms from descriptions);
// FromForm is handed the value ToForm gave, after the form was decoded into it.
class PresetFormOverride {
 public:
  virtual ~PresetFormOverride() = default;
  virtual Expected<record::Any> ToForm(const GameDetails& game) const = 0;
  virtual Status FromForm(const record::Any& form) = 0;
};

class PresetBuilder {
 public:
  virtual ~PresetBuilder() = default;
  virtual void InitPresetTemplate(ViewRenderer& renderer, ManagerStore& store, MultiGridwarden& fleet) = 0;
};

class PresetDecorator {
 public:
  virtual ~PresetDecorator() = default;
  virtual std::shared_ptr<DecoratedPreset> GetDecorated(const Preset& preset) const = 0;
};

class TrackNameReporter {
 public:
  virtual ~TrackNameReporter() = default;
  virtual std::string TrackName() const = 0;
};

// The registry of game objects by name, filled by the adapter before start-up
// (the championship import looks the configured game up here).
void RegisterGame(std::shared_ptr<GameDetails> game);
std::shared_ptr<GameDetails> GameByName(const std::string& name);

}  // namespace orvalo
