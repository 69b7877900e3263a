/*
 * Turns raw log output into bounded in-memory text and a live stream of events. Data enters
 * LogModifierWriter, which cuts it into lines and runs the modifiers, then reaches the writer
 * picked by Sink, which broadcasts escaped lines if there is a broadcaster, and ends as plain text
 * in a LogBuffer. LogViewer keeps one such chain per filled slot and escapes stored text only when
 * it builds initial events. LogBuffer and the slots have their own locks, so reading may overlap
 * writing, but the line splitter has none and needs one writer at a time.
 */
#include "libs/logview/logview.h"
#include "libs/core/html.h"

#include <nlohmann/json.hpp>

namespace orvalo::logview {
namespace {

class FuncModifier : public LineModifier {
 public:
  explicit FuncModifier(std::function<std::string(const std::string&)> fn) : fn_(std::move(fn)) {}
  std::string ModifyLine(const std::string& line) override { return fn_(line); }

 private:
  std::function<std::string(const std::string&)> fn_;
};

// Decodes one UTF-8 sequence at s[i]; invalid bytes come out as themselves.
char32_t DecodeRune(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  // With too few bytes left for the sequence only the lead byte is consumed; i advances on every
  // path, so Blank's loop ends.
  if (extra == 0 || i + extra >= s.size()) {
    ++i;
    return c;
  }
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 1, 2 or 3 more bytes. C2
  // A0 gives 0x02, then (0x02 << 6) | 0x20 = 0xA0, a no-break space.
  char32_t r = c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return c;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  i += extra + 1;
  return r;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Empty text counts as blank, so a modifier can drop a line by returning an empty string.
bool Blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (!IsSpace(DecodeRune(s, i))) return false;
  }
  return true;
}

}  // namespace

LineModifierPtr LineModifierFunc(std::function<std::string(const std::string&)> fn) {
  return std::make_shared<FuncModifier>(std::move(fn));
}

std::string LogTypeString(int t) {
  switch (t) {
    case 0: return "manager";
    case 1: return "server";
    case 2: return "plugins";
    default: return "log";
  }
}

Expected<size_t> LogBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Trimming only moves start_; the dead prefix is erased once it outgrows the
  // kept text, so each byte is moved a bounded number of times.
  const size_t live = buf_.size() - start_;
  // With limit 4 and "abcdefghij" held, start_ becomes 6, and as 6 > 4 the prefix is erased,
  // leaving "ghij". The new data is not counted yet, so Len() can exceed size_ by the length of
  // the last write.
  if (live > size_) start_ += live - size_;
  if (start_ > buf_.size() - start_) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(data);
  return data.size();
}

std::string LogBuffer::String() const {
  std::lock_guard lock(mu_);
  const std::string_view kept = std::string_view(buf_).substr(start_);
  std::string out;
  out.reserve(kept.size());
  size_t from = 0;
  for (size_t nl = kept.find("\n\n"); nl != std::string_view::npos; nl = kept.find("\n\n", from)) {
    // Copies the first line feed of the pair and skips the second, so "a\n\n\nb" becomes "a\n"
    // plus "\nb".
    out.append(kept.substr(from, nl + 1 - from));
    from = nl + 2;
  }
  out.append(kept.substr(from));
  return out;
}

size_t LogBuffer::Len() const {
  std::lock_guard lock(mu_);
  return buf_.size() - start_;
}

bool LogModifierWriter::Modify(std::string_view line, std::string& out) {
  // Tested before the modifiers as well, since one that adds a prefix would make a blank line
  // non-blank.
  if (Blank(line)) return false;
  if (modifiers_.empty()) {
    out.append(line);
    return true;
  }
  std::string modified(line);
  for (const auto& m : modifiers_) modified = m->ModifyLine(modified);
  if (Blank(modified)) return false;
  out.append(modified);
  return true;
}

Expected<size_t> LogModifierWriter::Write(std::string_view data) {
  // Lines left from a failed write are discarded here, not sent again.
  lines_.clear();
  size_t start = 0;
  for (size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n', start)) {
    std::string_view piece = data.substr(start, nl + 1 - start);
    start = nl + 1;
    if (remaining_line_.empty()) {
      Modify(piece, lines_);
    } else {
      std::string line = std::move(remaining_line_);
      // A moved-from string has an unspecified value, so it is emptied before a new tail is
      // stored.
      remaining_line_.clear();
      line.append(piece);
      Modify(line, lines_);
    }
  }
  remaining_line_.append(data.substr(start));
  if (!lines_.empty()) {
    auto r = w_->Write(lines_);
    if (!r) return r;
  }
  // Counts the input taken, even when lines were dropped, lengthened or left waiting.
  return data.size();
}

namespace {

// Broadcasts each line written, escaped, then keeps them all in the buffer.
class BroadcastingBuffer : public Writer {
 public:
  BroadcastingBuffer(std::shared_ptr<LogBuffer> buffer, std::shared_ptr<Broadcaster> broadcaster, int type)
      : buffer_(std::move(buffer)), broadcaster_(std::move(broadcaster)), type_(type) {}
  Expected<size_t> Write(std::string_view lines) override {
    std::vector<LogEvent> events;
    for (size_t start = 0; start < lines.size();) {
      size_t end = lines.find('\n', start);
      // npos is handled first because npos + 1 would wrap to 0.
      end = end == std::string_view::npos ? lines.size() : end + 1;
      events.push_back(LogEvent{type_, HTMLEscape(lines.substr(start, end - start))});
      start = end;
    }
    broadcaster_->BroadcastAll(std::move(events));
    return buffer_->Write(lines);
  }

 private:
  std::shared_ptr<LogBuffer> buffer_;
  std::shared_ptr<Broadcaster> broadcaster_;
  int type_;
};

std::shared_ptr<Writer> Sink(const std::shared_ptr<LogBuffer>& buffer, std::shared_ptr<Broadcaster> broadcaster,
                             int type) {
  if (!broadcaster) return buffer;
  return std::make_shared<BroadcastingBuffer>(buffer, std::move(broadcaster), type);
}

}  // namespace

// buffer_ must stay declared before writer_: members are initialised in that order, and Sink reads
// buffer_.
LogModifierBuffer::LogModifierBuffer(size_t size, std::vector<LineModifierPtr> modifiers,
                                     std::shared_ptr<Broadcaster> broadcaster, int type)
    : buffer_(std::make_shared<LogBuffer>(size)),
      writer_(Sink(buffer_, std::move(broadcaster), type), std::move(modifiers)) {}

std::string LogEvent::JSON() const {
  nlohmann::ordered_json j;
  j["Type"] = Type;
  j["Lines"] = Lines;
  // dump throws on broken UTF-8 by default; replace writes U+FFFD there instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Without the qualifier the call would pick this function and recurse.
std::string HTMLEscape(std::string_view s) { return orvalo::HTMLEscape(s); }

LogViewer::LogViewer(std::shared_ptr<Broadcaster> broadcaster) : broadcaster_(std::move(broadcaster)) {}

std::shared_ptr<LogModifierBuffer> LogViewer::NewBuffer(LogType t, std::vector<LineModifierPtr> modifiers) {
  int type = static_cast<int>(t);
  auto buf = std::make_shared<LogModifierBuffer>(kBufferSize, std::move(modifiers), broadcaster_, type);
  std::lock_guard lock(mu_);
  // at() throws for a value outside the slots. Holders of a replaced buffer can still write to it,
  // but GetLogs reads the new one.
  buffers_.at(type) = buf;
  return buf;
}

std::shared_ptr<LogModifierBuffer> LogViewer::Buffer(LogType t) const {
  std::lock_guard lock(mu_);
  return buffers_.at(static_cast<int>(t));
}

std::string LogViewer::GetLogs(LogType t) const {
  // Buffer releases mu_ before the text is copied, so a long copy does not block access to the
  // slots.
  auto b = Buffer(t);
  return b ? b->String() : std::string();
}

void LogViewer::Close() { broadcaster_->Close(); }

std::vector<LogEvent> LogViewer::InitialEvents() const {
  std::vector<LogEvent> out;
  for (int t = 0; t < kNumLogTypes; ++t) {
    auto b = Buffer(static_cast<LogType>(t));
    if (b) out.push_back(LogEvent{t, HTMLEscape(b->String())});
  }
  return out;
}

ClientChannel LogViewer::Subscribe(size_t capacity, std::function<void()> on_ready) {
  auto c = std::make_shared<broadcast::Channel<LogEvent>>(capacity, std::move(on_ready));
  broadcaster_->Register(c);
  return c;
}

void LogViewer::Unsubscribe(const ClientChannel& c) { broadcaster_->Deregister(c); }

}  // namespace orvalo::logview
