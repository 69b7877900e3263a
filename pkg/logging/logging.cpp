/*
 * Turns log entries into key=value lines and hands each one to the registered sinks, or to
 * standard error when there are none. An entry gathers fields by copying, then is checked against
 * the global level, formatted, and delivered under one mutex. Raw text shares the delivery but
 * skips the level check and the formatting. Sinks run with that mutex held, so a sink must not log
 * or change the sinks itself.
 */
#include "pkg/logging/logging.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "libs/core/time.h"

namespace orvalo::logging {
namespace {

std::atomic<Level> g_level{Level::kInfo};
std::mutex g_mu;  // guards the sinks and keeps lines whole
// Built on first use, so logging also works during static initialization elsewhere. Callers hold
// g_mu.
std::vector<Sink>& Sinks() {
  static std::vector<Sink> sinks;
  return sinks;
}

bool Plain(std::string_view v) {
  // An empty value is not plain, so it is written as a pair of quotes.
  if (v.empty()) return false;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void AppendValue(std::string& out, std::string_view v) {
  if (Plain(v)) {
    out += v;
    return;
  }
  out += '"';
  for (char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarn: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
  }
  return "info";
}

void SetLevel(Level l) { g_level = l; }

Level LevelFromEnvironment() {
  const char* d = std::getenv("DEBUG");
  return d != nullptr && std::string_view(d) == "true" ? Level::kDebug : Level::kInfo;
}

void WriteRaw(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::lock_guard lock(g_mu);
  if (Sinks().empty()) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return;
  }
  for (const auto& s : Sinks()) s(Level::kError, text);
}
Level GetLevel() { return g_level; }

void SetSinks(std::vector<Sink> sinks) {
  std::lock_guard lock(g_mu);
  Sinks() = std::move(sinks);
}

void AddSink(Sink sink) {
  std::lock_guard lock(g_mu);
  Sinks().push_back(std::move(sink));
}

// Works on a copy, so a shared base entry keeps its own fields.
Entry Entry::WithField(std::string key, std::string value) const {
  Entry e = *this;
  e.fields_.push_back({std::move(key), std::move(value)});
  return e;
}

Entry Entry::WithError(const Error& err) const { return WithField("error", err.Message()); }

void Entry::Log(Level l, std::string msg) const {
  // A higher value is more verbose: at kInfo (3), kDebug (4) is dropped, while kFatal (0) passes
  // at every level.
  if (l > GetLevel()) return;
  std::string line = "time=";
  AppendValue(line, Time::Now().RFC3339());
  line += " level=";
  line += LevelName(l);
  line += " msg=";
  AppendValue(line, msg);
  for (const auto& f : fields_) {
    line += ' ';
    line += f.key;
    line += '=';
    AppendValue(line, f.value);
  }
  std::lock_guard lock(g_mu);
  if (Sinks().empty()) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return;
  }
  for (const auto& s : Sinks()) s(l, line);
}

void Entry::Exit() { std::exit(1); }

}  // namespace orvalo::logging
