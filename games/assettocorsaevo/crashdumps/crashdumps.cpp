/*
 * Finds the crash dumps in a server's install folder, reads their dates from the file names and
 * deletes those older than four weeks. Run goes through the servers one by one: it lists the
 * folder, skips entries that are not regular files or carry no valid date, and removes the expired
 * ones. Age comes from the name alone; file timestamps are not consulted.
 */
#include "games/assettocorsaevo/crashdumps/crashdumps.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "pkg/logging/logging.h"

namespace orvalo::assettocorsaevo::crashdumps {

namespace fs = std::filesystem;

const Error ErrNoCrashDumpFolder = Error::New("crashdumps: no crash dump folder");

namespace {

// Fourteen digits and five dashes.
constexpr size_t kDateLength = 19;  // 2006-01-02-15-04-05
constexpr Duration kMaxAge = Duration::Hours(28 * 24);

// The caller must make sure that at + len lies within s, since nothing is checked here. On false,
// out may hold the digits read so far.
bool ReadNumber(std::string_view s, size_t at, size_t len, int& out) {
  out = 0;
  for (size_t i = at; i < at + len; i++) {
    // The cast matters because isdigit is undefined for negative char values, which bytes above
    // 127 can be.
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string CrashDumpFolder(const std::string& install_path) {
  return (fs::path(install_path) / "serverConfig" / "crashdumps").string();
}

// The date is taken from the end of the name, after an optional ".dmp", and whatever precedes it
// is ignored: "x-2024-03-05-14-07-09.dmp" gives 5 March 2024, 14:07:09 UTC.
std::optional<Time> CrashDumpDate(std::string_view name) {
  constexpr std::string_view kExt = ".dmp";
  if (name.size() >= kExt.size() && name.substr(name.size() - kExt.size()) == kExt) {
    name.remove_suffix(kExt.size());
  }
  if (name.size() < kDateLength) return std::nullopt;
  std::string_view d = name.substr(name.size() - kDateLength);
  int f[6];
  const size_t at[6] = {0, 5, 8, 11, 14, 17};
  const size_t len[6] = {4, 2, 2, 2, 2, 2};
  for (int i = 0; i < 6; i++) {
    // Each field after the year has its dash just before it, at 4, 7, 10, 13 and 16.
    if (i > 0 && d[at[i] - 1] != '-') return std::nullopt;
    if (!ReadNumber(d, at[i], len[i], f[i])) return std::nullopt;
  }
  // The day has no upper limit here; 30 February passes and is caught below, when the built date
  // comes back with another day.
  if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[3] > 23 || f[4] > 59 || f[5] > 59) return std::nullopt;
  Time t = Time::Date(f[0], f[1], f[2], f[3], f[4], f[5], 0, Location::UTC());
  // A day past the month's end would roll over into the next month.
  if (t.Fields().day != f[2]) return std::nullopt;
  return t;
}

Expected<std::vector<DumpFile>> LoadCrashDumpFiles(const std::string& install_path) {
  const std::string folder = CrashDumpFolder(install_path);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A missing folder gets its own error so that Run can tell it from a folder that cannot be read.
  if (ec == std::errc::no_such_file_or_directory) return Unexpected(ErrNoCrashDumpFolder.Wrap(folder));
  if (ec) return Unexpected(Error::Format("read {}: {}", folder, ec.message()));
  std::vector<DumpFile> out;
  for (const fs::directory_entry& e : it) {
    // If the status lookup fails, the entry is still listed but with Regular false, so Run leaves
    // it alone.
    std::error_code sec;
    // symlink_status: a link is not followed out of the folder.
    out.push_back({e.path().filename().string(), fs::is_regular_file(e.symlink_status(sec))});
  }
  // Directory iteration has no specified order, so sorting makes the result repeatable.
  std::sort(out.begin(), out.end(), [](const DumpFile& a, const DumpFile& b) { return a.Name < b.Name; });
  return out;
}

Expected<std::vector<DumpFile>> LoadCrashDumpFiles(const Server& server) {
  return LoadCrashDumpFiles(server.GetInstallPath());
}

Status CrashDumpsCleanUpMaintenanceTask::RemoveFile(const std::string& path) {
  std::error_code ec;
  // fs::remove reports a missing file by returning false without setting ec, so that case needs
  // its own message.
  if (!fs::remove(path, ec) && !ec) return Unexpected(Error::Format("remove {}: no such file", path));
  if (ec) return Unexpected(Error::Format("remove {}: {}", path, ec.message()));
  return Ok();
}

Status CrashDumpsCleanUpMaintenanceTask::Run(const Context&) {
  const Time now = now_();
  int removed = 0;
  for (const ServerPtr& server : servers_()) {
    auto files = LoadCrashDumpFiles(*server);
    if (!files) {
      // A server without the folder has nothing to clean; any other listing error ends the whole
      // run.
      if (files.error().Is(ErrNoCrashDumpFolder)) continue;
      return Unexpected(files.error());
    }
    const std::string folder = CrashDumpFolder(server->GetInstallPath());
    for (const DumpFile& f : *files) {
      if (!f.Regular) continue;
      std::optional<Time> date = CrashDumpDate(f.Name);
      // Names without a date are kept, and so is a dump exactly 28 days old, as the comparison is
      // strict.
      if (!date || !date->Add(kMaxAge).Before(now)) continue;
      if (auto st = RemoveFile((fs::path(folder) / f.Name).string()); !st) {
        // A failed deletion is logged and not counted, and the run moves on to the next file.
        logging::WithError(st.error()).Errorf("Couldn't delete crash dump: {}", f.Name);
        continue;
      }
      removed++;
    }
  }
  if (removed > 0) logging::Infof("Crash Dump Clean Up removed {} crash dumps older than four weeks", removed);
  return Ok();
}

}  // namespace orvalo::assettocorsaevo::crashdumps
