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
ORVALO_RECORD(PerServerNameOptions, ORVALO_FIELD(UseServerNameTemplate),
              ORVALO_FIELD(ServerNameTemplate).Tag(R"(validators:"servernametemplate")"));

struct PerServerProcessOptions {
  int ServerProcessPriority = 0;          // 0 "OS Specific" .. 6 "Real Time"
  std::set<int> ServerProcessCPUAffinity;  // CPU numbers; empty means no affinity
};
ORVALO_RECORD(PerServerProcessOptions, ORVALO_FIELD(ServerProcessPriority), ORVALO_FIELD(ServerProcessCPUAffinity));

struct PerServerOptions {
  PerServerNameOptions ServerName;
  PerServerProcessOptions ProcessManagement;
};
ORVALO_RECORD(PerServerOptions, ORVALO_FIELD(ServerName), ORVALO_FIELD(ProcessManagement));

}  // namespace orvalo
