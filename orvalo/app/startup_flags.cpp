/*
 * Turns the command-line arguments into a set of flags, or into an exit code when the program must
 * end. ParseFlags starts from the defaults in Flags and walks the arguments from left to right,
 * with Usage and ParseBool as helpers. Nothing here ends the process, so a caller has to look at
 * exit_code before it uses the flags.
 */
#include "orvalo/app/startup_flags.h"

#include <fmt/format.h>

namespace orvalo {
namespace {

void Usage(const std::string& program, std::FILE* err) {
  fmt::print(err,
             "Usage of {}:\n"
             "  -config string\n"
             "    \tthe path to the configuration yaml file. (default \"config.yml\")\n"
             "  -install\n"
             "    \tinstall the game server and quit (requires valid steam configuration in config.yml)\n"
             "  -log string\n"
             "    \tpath to the file the Manager will log to (default \"gridwarden.log\")\n",
             program);
}

std::optional<bool> ParseBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

FlagParse ParseFlags(const std::string& program, const std::vector<std::string>& args, std::FILE* err) {
  FlagParse out;
  // Works on out by reference and returns a copy, so an error is printed and returned in one
  // expression. Flags read before the bad one stay set in the result.
  auto fail = [&](const std::string& msg) {
    fmt::print(err, "{}\n", msg);
    Usage(program, err);
    out.exit_code = 2;
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag ends the flags
    if (a == "--") break;
    // Strips one or two dashes, so "-log" and "--log" both give "log", while "---x" leaves "-x"
    // and is refused below.
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(fmt::format("bad flag syntax: {}", a));
    std::string name = body, value;
    bool has_value = false;
    // Splits at the first '=' only: "-config=a=b" gives "a=b", and "-config=" gives an empty value
    // that still counts as present.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    if (name == "help" || name == "h") {
      Usage(program, err);
      out.exit_code = 0;
      return out;
    }
    if (name == "install") {
      // A bare -install does not take the next argument: "-install false" sets true, then parsing
      // ends at "false".
      if (!has_value) {
        out.flags.Install = true;
        continue;
      }
      auto b = ParseBool(value);
      if (!b) return fail(fmt::format("invalid boolean value \"{}\" for -install: parse error", value));
      out.flags.Install = *b;
      continue;
    }
    if (name == "config" || name == "log") {
      if (!has_value) {
        if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
        // Takes the next argument even if it starts with a dash, and steps i past it so the loop
        // does not read it as a flag.
        value = args[++i];
      }
      (name == "config" ? out.flags.Config : out.flags.Log) = value;
      continue;
    }
    return fail(fmt::format("flag provided but not defined: -{}", name));
  }
  return out;
}

}  // namespace orvalo
