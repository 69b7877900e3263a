#pragma once
// The encoder of the dedicated server's configuration files.

#include <string>

#include "libs/core/expected.h"
#include "libs/record/record.h"
#include "orvalo/game.h"

namespace orvalo::assettocorsaevo::config {

// A file record as JSON: two spaces per level, "<", ">" and "&" inside texts
// escaped as \u003c, \u003e and \u0026, a line feed at the end. The empty keys
// of season_definition.json's "game_config" are left out.
Expected<std::string> EncodeFile(record::Ref value);

// The ConfigFile encoder of the three files: data is a described record.
Status Encoder(const ConfigData& data, std::string& out);

}  // namespace orvalo::assettocorsaevo::config
