#pragma once
// The crash dumps the dedicated server writes into its "serverConfig/crashdumps"
// folder, and the daily task that deletes those older than four weeks. A dump is
// a regular file whose name ends in its UTC date and time, "2025-03-01-18-45-12",
// optionally followed by ".dmp".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "libs/janitor/janitor.h"
#include "orvalo/multiserver.h"

namespace orvalo::assettocorsaevo::crashdumps {

// Given for a server without a crash-dump folder.
extern const Error ErrNoCrashDumpFolder;  // "crashdumps: no crash dump folder"

// <install>/serverConfig/crashdumps
std::string CrashDumpFolder(const std::string& install_path);

// The date a name carries, in UTC; none when the name is not a crash dump's.
std::optional<Time> CrashDumpDate(std::string_view name);

struct DumpFile {
  std::string Name;  // the whole file name
  bool Regular = false;  // links, folders and devices are never dumps
};

// The entries of the server's crash-dump folder in name order; ErrNoCrashDumpFolder when it is missing.
Expected<std::vector<DumpFile>> LoadCrashDumpFiles(const Server& server);
Expected<std::vector<DumpFile>> LoadCrashDumpFiles(const std::string& install_path);

// "Clean Up Crash Dumps", daily at 05:00.
class CrashDumpsCleanUpMaintenanceTask : public janitor::MaintenanceTask {
 public:
  using ServerList = std::function<Servers()>;
  using Clock = std::function<Time()>;
  explicit CrashDumpsCleanUpMaintenanceTask(ServerList servers, Clock now = Time::Now)
      : servers_(std::move(servers)), now_(std::move(now)) {}

  std::string CronSpec() const override { return "00 05 * * *"; }
  std::string Name() const override { return "Clean Up Crash Dumps"; }
  std::string Description() const override {
    return "This task deletes any server crash dumps that are more than four weeks old.";
  }
  Status Run(const Context& ctx) override;

 protected:
  // Deletes one dump; a failure is logged and the run goes on.
  virtual Status RemoveFile(const std::string& path);

 private:
  ServerList servers_;
  Clock now_;
};

}  // namespace orvalo::assettocorsaevo::crashdumps
