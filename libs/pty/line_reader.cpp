#include "libs/pty/line_reader.h"

namespace orvalo::pty {

void LineReader::Feed(std::string_view bytes) {
  for (char c : bytes) Byte(static_cast<unsigned char>(c));
}

void LineReader::Byte(unsigned char b) {
  if (need_ > 0) {
    if ((b & 0xC0) == 0x80) {
      pending_ = (pending_ << 6) | (b & 0x3F);
      if (--need_ == 0) {
        // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
        if (pending_ >= min_ && pending_ <= 0x10FFFF && (pending_ < 0xD800 || pending_ > 0xDFFF)) {
          Char(pending_);
        }
      }
      return;
    }
    // A broken sequence: drop what was gathered and read b afresh.
    need_ = 0;
  }
  if (b < 0x80) {
    Char(b);
  } else if ((b & 0xE0) == 0xC0) {
    pending_ = b & 0x1F, need_ = 1, min_ = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    pending_ = b & 0x0F, need_ = 2, min_ = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    pending_ = b & 0x07, need_ = 3, min_ = 0x10000;
  }
  // Stray continuation bytes and 0xF8..0xFF are dropped.
}

void LineReader::Char(char32_t c) {
  if (in_escape_) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (letter || c == '~') {
      in_escape_ = false;
      EscapeEnd(c);
    } else if (escape_.size() < 64 && c < 0x80) {
      escape_.push_back(static_cast<char>(c));
    }
    return;
  }
  bool cr = c == '\r';
  // The terminal turns a program's "\r\n" into "\r\r\n": two carriage returns in
  // a row complete one line, so each printed line arrives once.
  if (cr) {
    if (!last_was_cr_) Complete();
    last_was_cr_ = true;
    return;
  }
  last_was_cr_ = false;
  switch (c) {
    case 0x1B:
      in_escape_ = true;
      escape_.clear();
      return;
    case 0x7F:  // backspace keys
    case 0x08:
      if (cursor_ > 0) line_.erase(line_.begin() + static_cast<std::ptrdiff_t>(--cursor_));
      return;
    case 0x01: cursor_ = 0; return;                  // ^A
    case 0x05: cursor_ = line_.size(); return;       // ^E
    case 0x02: if (cursor_ > 0) --cursor_; return;   // ^B
    case 0x06: if (cursor_ < line_.size()) ++cursor_; return;  // ^F
    case 0x0B: line_.resize(cursor_); return;        // ^K
    case 0x15:                                       // ^U
      line_.erase(line_.begin(), line_.begin() + static_cast<std::ptrdiff_t>(cursor_));
      cursor_ = 0;
      return;
    default:
      break;
  }
  // Line feeds, tabs and other C0 and C1 control characters never reach a line.
  if (c < 0x20 || (c >= 0x80 && c < 0xA0)) return;
  Insert(c);
}

void LineReader::EscapeEnd(char32_t f) {
  // Only the cursor and editing keys act; every other sequence (colours, screen
  // control, ...) just disappears.
  if (escape_ == "[" || escape_ == "O") {
    switch (f) {
      case 'C': if (cursor_ < line_.size()) ++cursor_; return;
      case 'D': if (cursor_ > 0) --cursor_; return;
      case 'H': cursor_ = 0; return;
      case 'F': cursor_ = line_.size(); return;
      default: return;
    }
  }
  if (f == '~') {
    if (escape_ == "[1" || escape_ == "[7") cursor_ = 0;
    if (escape_ == "[4" || escape_ == "[8") cursor_ = line_.size();
    if (escape_ == "[3" && cursor_ < line_.size()) {
      line_.erase(line_.begin() + static_cast<std::ptrdiff_t>(cursor_));
    }
  }
}

void LineReader::Insert(char32_t c) {
  if (line_.size() >= kMaxLineChars) return;
  line_.insert(line_.begin() + static_cast<std::ptrdiff_t>(cursor_), c);
  ++cursor_;
}

void LineReader::Complete() {
  out_.clear();
  for (char32_t c : line_) {
    if (c < 0x80) {
      out_.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out_.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out_.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out_.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out_.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out_.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out_.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  out_.push_back('\n');
  line_.clear();
  cursor_ = 0;
  emit_(out_);
}

}  // namespace orvalo::pty
