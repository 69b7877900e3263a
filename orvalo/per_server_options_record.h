/*
 * Declares the options of a single server as plain structs and describes their fields to the
 * record library. PerServerOptions nests a name part and a process part, so both are defined
 * before it. The tags carry help texts, validator names and display conditions as strings beside
 * each field.
 */
#pragma once
// One server's own options (perServerOptions.json).

#include <string>

#include "libs/record/record.h"
#include "orvalo/process_options.h"

namespace orvalo {

// The switch starts off, so a template may be stored without being used.
struct PerServerNameOptions {
  bool UseServerNameTemplate = false;
  std::string ServerNameTemplate;
};
// Raw literals let the tags hold quoted values without escapes; a closing parenthesis directly
// followed by a double quote inside a help text would end the literal early.
ORVALO_RECORD_EXTERN(PerServerNameOptions,
              ORVALO_FIELD(UseServerNameTemplate).Json("UseServerNameTemplate").Tag(R"(help:"When ON, the server name template below will be displayed in the game lobby. When off the main server name will be used instead.")"),
              ORVALO_FIELD(ServerNameTemplate).Json("ServerNameTemplate").Tag(R"(validators:"template_syntax,server_name_template" help:"The name displayed in the game lobby. You can use {{ .ServerName }}, {{ .EventName }} and {{ .ChampionshipName }} as placeholders. Only used when Use Server Name Template is ON.")"));

struct PerServerProcessOptions {
  orvalo::ProcessPriority ServerProcessPriority;    // 0 "OS Specific" .. 6 "Real Time"
  orvalo::CPUAffinity ServerProcessCPUAffinity;     // empty means no affinity
};
// Only the priority is tagged for Windows; the affinity carries a validator instead.
ORVALO_RECORD_EXTERN(PerServerProcessOptions,
              ORVALO_FIELD(ServerProcessPriority).Tag(R"(show:"windows" help:"This option allows you to choose the priority that the operating system assigns to the server process. Higher priority processes can receive more CPU time, but this is not a guarantee (especially on an overloaded system).")"),
              ORVALO_FIELD(ServerProcessCPUAffinity).Tag(R"(validators:"cpu_affinity" help:"Manually allocate the server process to specific core(s) in the operating system. Please note this should be considered an advanced option. Leave all CPUs unselected to disable this behaviour. May not function correctly if the system has more than 64 cores.")"));

struct PerServerOptions {
  PerServerNameOptions ServerName;
  PerServerProcessOptions ProcessManagement;
};
// The adminOnly tag sits on the whole process part, while the name part has none.
ORVALO_RECORD_EXTERN(PerServerOptions, ORVALO_FIELD(ServerName),
              ORVALO_FIELD(ProcessManagement).Tag(R"(show:"adminOnly")"));

}  // namespace orvalo
