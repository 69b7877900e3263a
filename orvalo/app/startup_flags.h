#pragma once
// The command line: single-dash flags ("-config x", "-config=x", "-install").

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace orvalo {

struct Flags {
  std::string Config = "config.yml";
  std::string Log = "gridwarden.log";
  bool Install = false;
};

struct FlagParse {
  Flags flags;
  std::optional<int> exit_code;  // set when the program must end at once (2: bad flag, 0: help)
};

// Parses the arguments after the program name. A flag the program does not
// define, or a text flag without its value, prints the message and the flags'
// usage to err and gives exit code 2.
FlagParse ParseFlags(const std::string& program, const std::vector<std::string>& args, std::FILE* err = stderr);

}  // namespace orvalo
