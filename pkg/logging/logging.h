#pragma once
// Levelled logging with key-value fields. Entries go to every registered sink
// (standard output, the log file, the manager's log viewer).

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/core/error.h"

namespace orvalo::logging {

enum class Level { kFatal = 0, kError, kWarn, kInfo, kDebug };

std::string_view LevelName(Level l);  // "fatal", "error", "warning"-style names as the line format gives

struct Field {
  std::string key;
  std::string value;
};

// A formatted line without its line feed is handed to every sink.
using Sink = std::function<void(Level, std::string_view line)>;

void SetLevel(Level l);
Level GetLevel();
// debug when the environment variable DEBUG is exactly "true", else info.
Level LevelFromEnvironment();
// Replaces every sink. With none, lines go to standard error.
void SetSinks(std::vector<Sink> sinks);
void AddSink(Sink sink);
// Hands text that is not an entry (a panic report and its stack) to every sink as
// is; one trailing line feed is left for the sinks to add.
void WriteRaw(std::string_view text);

class Entry {
 public:
  Entry() = default;
  Entry WithField(std::string key, std::string value) const;
  template <typename T>
  Entry WithField(std::string key, const T& value) const {
    return WithField(std::move(key), fmt::format("{}", value));
  }
  Entry WithError(const Error& err) const;  // the field "error"

  void Log(Level l, std::string msg) const;
  template <typename... A> void Debugf(fmt::format_string<A...> f, A&&... a) const { LogIf(Level::kDebug, f, std::forward<A>(a)...); }
  template <typename... A> void Infof(fmt::format_string<A...> f, A&&... a) const { LogIf(Level::kInfo, f, std::forward<A>(a)...); }
  template <typename... A> void Warnf(fmt::format_string<A...> f, A&&... a) const { LogIf(Level::kWarn, f, std::forward<A>(a)...); }
  template <typename... A> void Errorf(fmt::format_string<A...> f, A&&... a) const { LogIf(Level::kError, f, std::forward<A>(a)...); }
  // Writes the entry, then ends the program with status 1.
  template <typename... A> [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    Log(Level::kFatal, fmt::format(f, std::forward<A>(a)...));
    Exit();
  }

  const std::vector<Field>& Fields() const { return fields_; }

 private:
  template <typename... A>
  void LogIf(Level l, fmt::format_string<A...> f, A&&... a) const {
    if (l <= GetLevel()) Log(l, fmt::format(f, std::forward<A>(a)...));
  }
  [[noreturn]] static void Exit();
  std::vector<Field> fields_;
};

inline Entry WithField(std::string key, std::string value) { return Entry().WithField(std::move(key), std::move(value)); }
template <typename T>
Entry WithField(std::string key, const T& value) { return Entry().WithField(std::move(key), value); }
inline Entry WithError(const Error& err) { return Entry().WithError(err); }
template <typename... A> void Debugf(fmt::format_string<A...> f, A&&... a) { Entry().Debugf(f, std::forward<A>(a)...); }
template <typename... A> void Infof(fmt::format_string<A...> f, A&&... a) { Entry().Infof(f, std::forward<A>(a)...); }
template <typename... A> void Warnf(fmt::format_string<A...> f, A&&... a) { Entry().Warnf(f, std::forward<A>(a)...); }
template <typename... A> void Errorf(fmt::format_string<A...> f, A&&... a) { Entry().Errorf(f, std::forward<A>(a)...); }
template <typename... A> [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) { Entry().Fatalf(f, std::forward<A>(a)...); }

// Lets the results database's schema-migration runner log here: one trailing
// line feed of the format is dropped, then Printf logs at info and Fatalf at fatal.
class GooseLogger {
 public:
  template <typename... A>
  void Printf(std::string_view format, A&&... a) const {
    Infof("{}", fmt::vformat(Trim(format), fmt::make_format_args(a...)));
  }
  template <typename... A>
  [[noreturn]] void Fatalf(std::string_view format, A&&... a) const {
    logging::Fatalf("{}", fmt::vformat(Trim(format), fmt::make_format_args(a...)));
  }

 private:
  static std::string_view Trim(std::string_view f) {
    if (!f.empty() && f.back() == '\n') f.remove_suffix(1);
    return f;
  }
};
inline GooseLogger NewGooseLogger() { return GooseLogger(); }

}  // namespace orvalo::logging
