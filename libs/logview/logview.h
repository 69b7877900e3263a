#pragma once
// Recent log text kept in memory and streamed live: line buffers bounded in
// bytes, a chain of line modifiers in front of them, and the LogViewer whose
// last modifier broadcasts every line (HTML-escaped) to subscribed clients.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/broadcast/broadcast.h"
#include "libs/core/expected.h"
#include "libs/httpd/http.h"

namespace orvalo::logview {

// Something text is written to; the count is of the bytes taken.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Expected<size_t> Write(std::string_view data) = 0;
};

// One line in (with its line feed), one line out. Blank output drops the line.
class LineModifier {
 public:
  virtual ~LineModifier() = default;
  virtual std::string ModifyLine(const std::string& line) = 0;
};
using LineModifierPtr = std::shared_ptr<LineModifier>;

// Adapts a plain function to a LineModifier.
LineModifierPtr LineModifierFunc(std::function<std::string(const std::string&)> fn);

enum class LogType : int { kManager = 0, kServer = 1, kPlugins = 2 };
inline constexpr int kNumLogTypes = 3;
// "manager", "server", "plugins"; any other value "log".
std::string LogTypeString(int t);
inline std::string String(LogType t) { return LogTypeString(static_cast<int>(t)); }

// The byte limit of every buffer of the program.
inline constexpr size_t kBufferSize = 1000000;

// Kept text, trimmed to the newest size bytes before each append.
class LogBuffer : public Writer {
 public:
  explicit LogBuffer(size_t size = kBufferSize) : size_(size) {}
  Expected<size_t> Write(std::string_view data) override;
  // The kept text with every "\n\n" made "\n" (one pass, pairs not overlapping).
  std::string String() const;
  size_t Len() const;

 private:
  const size_t size_;
  mutable std::mutex mu_;
  std::string buf_;   // the kept text is buf_[start_:]; what lies before is dropped
  size_t start_ = 0;
};

// Splits what is written into lines, passes each non-blank line through the
// modifiers in order and writes the non-blank results to w, in order: the lines
// of one write together, in one write of w. Text after the last line feed waits
// for a later write. Not safe for concurrent writes.
class LogModifierWriter : public Writer {
 public:
  LogModifierWriter(std::shared_ptr<Writer> w, std::vector<LineModifierPtr> modifiers)
      : w_(std::move(w)), modifiers_(std::move(modifiers)) {}
  Expected<size_t> Write(std::string_view data) override;

 private:
  // The line as the modifiers leave it; false when it is dropped.
  bool Modify(std::string_view line, std::string& out);

  std::shared_ptr<Writer> w_;
  std::vector<LineModifierPtr> modifiers_;
  std::string remaining_line_;
  std::string lines_;  // the results of the write in progress
};

struct LogEvent;

// A LogModifierWriter over its own LogBuffer; with a broadcaster, every line it
// keeps is first broadcast, escaped, as an event of the given type.
class LogModifierBuffer : public Writer {
 public:
  LogModifierBuffer(size_t size, std::vector<LineModifierPtr> modifiers,
                    std::shared_ptr<broadcast::Broadcaster<LogEvent>> broadcaster = nullptr, int type = 0);
  Expected<size_t> Write(std::string_view data) override { return writer_.Write(data); }
  std::string String() const { return buffer_->String(); }

 private:
  std::shared_ptr<LogBuffer> buffer_;
  LogModifierWriter writer_;
};

// What a live client receives: {"Type":<number>,"Lines":"<escaped text>"}.
struct LogEvent {
  int Type = 0;
  std::string Lines;
  std::string JSON() const;
  bool operator==(const LogEvent&) const = default;
};

// "&" "'" "<" ">" and the double quote as HTML entities.
std::string HTMLEscape(std::string_view s);

using Broadcaster = broadcast::Broadcaster<LogEvent>;
using ClientChannel = broadcast::ChannelPtr<LogEvent>;

// The queue length of every viewer's broadcaster and of each live client.
inline constexpr size_t kBroadcastQueue = 100;
inline constexpr size_t kClientQueue = 10;

class LogViewer {
 public:
  explicit LogViewer(std::shared_ptr<Broadcaster> broadcaster);

  // Makes the buffer of slot t (replacing one there): the modifiers, then the
  // broadcast of the escaped line, then a buffer of kBufferSize bytes.
  std::shared_ptr<LogModifierBuffer> NewBuffer(LogType t, std::vector<LineModifierPtr> modifiers = {});
  // The slot's text; empty when the slot is empty.
  std::string GetLogs(LogType t) const;
  std::shared_ptr<LogModifierBuffer> Buffer(LogType t) const;
  void Close();

  // For a live stream: one event per filled slot, in slot order, holding the
  // slot's whole text escaped (also when empty)...
  std::vector<LogEvent> InitialEvents() const;
  // ...then every line broadcast after Subscribe returns, until Unsubscribe.
  // on_ready: see broadcast::Channel.
  ClientChannel Subscribe(size_t capacity = kClientQueue, std::function<void()> on_ready = {});
  void Unsubscribe(const ClientChannel& c);
  Broadcaster& GetBroadcaster() { return *broadcaster_; }

  // GET /api/log-download/{logType}: the slot named by the path parameter
  // ("manager" when no name matches) as an attachment; 404 for an empty slot.
  void DownloadHandler(httpd::ResponseWriter& w, httpd::Request& r) const;

 private:
  std::shared_ptr<Broadcaster> broadcaster_;
  mutable std::mutex mu_;  // guards the slots
  std::array<std::shared_ptr<LogModifierBuffer>, kNumLogTypes> buffers_;
};

}  // namespace orvalo::logview
