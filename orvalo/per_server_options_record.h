#pragma once
// One server's own options (perServerOptions.json).

#include <set>
#include <string>

#include "libs/record/record.h"

namespace orvalo {

struct PerServerNameOptions {
  bool UseServerNameTemplate = false;
  std::string ServerNameTemplate;
};
ORVALO_RECORD(PerServerNameOptions,
              ORVALO_FIELD(UseServerNameTemplate).Json("UseServerNameTemplate").Tag(R"(help:"When ON, the server name template below will be displayed in the game lobby. When off the main server name will be used instead.")"),
              ORVALO_FIELD(ServerNameTemplate).Json("ServerNameTemplate").Tag(R"(validators:"template_syntax,server_name_template" help:"The name displayed in the game lobby. You can use {{ .ServerName }}, {{ .EventName }} and {{ .ChampionshipName }} as placeholders. Only used when Use Server Name Template is ON.")"));

struct PerServerProcessOptions {
  int ServerProcessPriority = 0;          // 0 "OS Specific" .. 6 "Real Time"
  std::set<int> ServerProcessCPUAffinity;  // CPU numbers; empty means no affinity
};
ORVALO_RECORD(PerServerProcessOptions, ORVALO_FIELD(ServerProcessPriority).Tag(R"(show:"windows")"),
              ORVALO_FIELD(ServerProcessCPUAffinity));

struct PerServerOptions {
  PerServerNameOptions ServerName;
  PerServerProcessOptions ProcessManagement;
};
ORVALO_RECORD(PerServerOptions, ORVALO_FIELD(ServerName),
              ORVALO_FIELD(ProcessManagement).Tag(R"(show:"adminOnly")"));

}  // namespace orvalo
