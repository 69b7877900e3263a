/*
 * Lists the crash dumps of the fleet's servers and serves a single one for download, both behind
 * one permission key. The list keeps regular files whose name yields a date and gives each an
 * escaped link. A download follows that link back: it finds the server, loads its files again and
 * matches the requested name against them before opening anything. Building the handler through
 * NewCrashDumpsHandler also registers the clean-up task.
 */
#include "games/assettocorsaevo/handlers/crash_dumps.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include <fmt/format.h>

#include "games/assettocorsaevo/crashdumps/crashdumps.h"
#include "games/assettocorsaevo/handlers/menu.h"
#include "games/assettocorsaevo/handlers/permission_keys.h"
#include "orvalo/pages/pages.h"
#include "orvalo/registrar.h"
#include "orvalo/server_options_form.h"
#include "pkg/logging/logging.h"

namespace orvalo::assettocorsaevo {

namespace {

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes, and "#1 ?"
// becomes "%231%20%3F". The unsigned type keeps bytes above 0x7F within the range std::isalnum
// accepts and makes each escape exactly two hex digits.
std::string PathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A name that cannot be put in the Content-Disposition header as it is.
bool UnsafeHeaderValue(std::string_view name) {
  // A quote would end the quoted filename early, and a line break would end the header line. With
  // a signed char, bytes from 0x80 up would be negative and count as below 0x20, refusing UTF-8
  // names.
  return std::any_of(name.begin(), name.end(), [](unsigned char c) { return c == '"' || c < 0x20 || c == 0x7f; });
}

}  // namespace

Expected<std::vector<CrashDump>> CrashDumpsHandler::ListCrashDumps() const {
  std::vector<CrashDump> out;
  for (const ServerPtr& server : deps_.fleet->GetServers()) {
    auto files = crashdumps::LoadCrashDumpFiles(*server);
    if (!files) {
      // Only a missing folder is passed over. Another error ends the whole listing, so the caller
      // gets either the full list or the error, not a part of it.
      if (files.error().Is(crashdumps::ErrNoCrashDumpFolder)) continue;
      return Unexpected(files.error());
    }
    // The options serve only to name the server, so when they cannot be loaded the default
    // configuration is used and its dumps are still listed.
    auto options = LoadServerOptionsOrDefaults(*server->GetGameDetails(), *server->GetStore());
    std::string name = server->GetGame()->ServerName(options ? *options : server->GetGameDetails()->DefaultServerConfig());
    for (const crashdumps::DumpFile& f : *files) {
      if (!f.Regular) continue;
      std::optional<Time> date = crashdumps::CrashDumpDate(f.Name);
      if (!date) continue;
      out.push_back({name, server->GetID(), *date, f.Name,
                     fmt::format("/server/{}/crash-dumps/{}/download", server->GetID(), PathSegment(f.Name))});
    }
  }
  // The swapped comparison puts the latest date first. Dumps with equal dates stay in the order
  // they were collected, by server and then by file.
  std::stable_sort(out.begin(), out.end(), [](const CrashDump& a, const CrashDump& b) { return b.Date < a.Date; });
  return out;
}

void CrashDumpsHandler::List(httpd::ResponseWriter& w, httpd::Request& r) {
  auto dumps = ListCrashDumps();
  if (!dumps) return pages::ServerError(w, r, dumps.error(), "Could not list crash dumps", pages::Body::Reason());
  BaseTemplateVars vars;
  vars.SetRecord("CrashDumps", std::move(*dumps));
  deps_.base->MustLoadTemplate(w, r, "assetto-corsa-evo/crash-dumps/list.html", &vars);
}

void CrashDumpsHandler::Download(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string filename = r.Param("filename");
  auto server = deps_.fleet->FindServerByID(ServerIDFromURLParam(r));
  if (!server) return pages::ServerError(w, r, server.error(), "Could not download crash dump", pages::Body::Reason());
  auto files = crashdumps::LoadCrashDumpFiles(**server);
  if (!files) return pages::ServerError(w, r, files.error(), "Could not download crash dump", pages::Body::Reason());

  // Only a regular file the listing named is opened, so no request reaches outside the folder.
  auto listed = std::find_if(files->begin(), files->end(),
                             [&](const crashdumps::DumpFile& f) { return f.Regular && f.Name == filename; });
  // Both refusals come before the file is opened and before the header is set, and they give the
  // same answer as a name that does not exist.
  if (listed == files->end() || UnsafeHeaderValue(filename)) return pages::NotFound(w, r);
  std::ifstream in(crashdumps::CrashDumpFolder((*server)->GetInstallPath()) + "/" + listed->Name, std::ios::binary);
  if (!in) return pages::NotFound(w, r);

  w.Header().Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", listed->Name));
  char buf[64 * 1024];
  bool started = false;
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and puts the stream in a failed state although it
    // delivered bytes, so the count decides, not the state. A file of 100000 bytes is written as
    // 65536 and then 34464.
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    w.Write(std::string_view(buf, static_cast<size_t>(n)));
    started = true;
  }
  if (in.bad()) {
    logging::WithError(Error::New("read failed")).Errorf("Unable to download {}", listed->Name);
    // An error status can only be given while no part of the body has been written. After that the
    // answer just ends early.
    if (!started) pages::Answer(w, 500);
    return;
  }
  // An empty dump never reaches Write, so its status is sent here.
  if (!started) w.WriteHeader(200);
}

std::shared_ptr<CrashDumpsHandler> NewCrashDumpsHandler(std::shared_ptr<BaseHandler> base,
                                                        std::shared_ptr<MultiGridwarden> fleet,
                                                        janitor::Janitor& tasks) {
  // The task holds the fleet weakly so that its registration does not keep the fleet alive. Once
  // the fleet is gone, the task sees an empty list of servers.
  std::weak_ptr<MultiGridwarden> weak = fleet;
  tasks.MustRegisterTask(std::make_shared<crashdumps::CrashDumpsCleanUpMaintenanceTask>([weak] {
    auto f = weak.lock();
    return f ? f->GetServers() : Servers{};
  }));
  return std::make_shared<CrashDumpsHandler>(CrashDumpsHandler::Deps{std::move(base), std::move(fleet)});
}

void CrashDumpsRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access,
                      const std::shared_ptr<CrashDumpsHandler>& h) {
  router.Group(
      [&](httprouter::Router& g) {
        g.Get("/crash-dumps", Endpoint(h, &CrashDumpsHandler::List));
        g.Any("/server/{serverID}/crash-dumps/{filename}/download", Endpoint(h, &CrashDumpsHandler::Download));
      },
      {access.MustHaveGroup(PermissionCrashDumpsView)});
}

std::shared_ptr<MenuItem> CrashDumpsNavigation() {
  return ServerMenuEntry("/crash-dumps", "Crash Dumps", "fa-bug", PermissionCrashDumpsView, 1000);
}

ORVALO_RECORD_DEFINE(CrashDump);

}  // namespace orvalo::assettocorsaevo
