/*
 * Runs a small line editor over a byte stream. Feed sends runs of printable ASCII straight to
 * InsertBytes and everything else through Byte, which decodes UTF-8, and Char, which handles
 * escapes, control keys and text. Complete moves a finished line to out_, which Feed emits at its
 * end. Decoder, escape and line state persist between calls, so input may be cut anywhere. Each
 * edit must keep chars_ equal to the characters in line_ and cursor_ on a character boundary.
 */
#include "libs/pty/line_reader.h"

#include <algorithm>

namespace orvalo::pty {
namespace {

bool Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Characters in a run of UTF-8.
size_t CountChars(std::string_view s) {
  // Each character has exactly one byte that is not a continuation, so "a\xc3\xa9" counts as 2.
  size_t n = 0;
  for (char c : s) n += !Continuation(static_cast<unsigned char>(c));
  return n;
}

bool PlainAscii(unsigned char b) { return b >= 0x20 && b < 0x7F; }

}  // namespace

void LineReader::Feed(std::string_view bytes) {
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    // Only valid outside a multi-byte character or escape sequence, since those give the same
    // bytes another meaning.
    if (PlainAscii(b) && need_ == 0 && !in_escape_) {
      size_t j = i + 1;
      while (j < n && PlainAscii(static_cast<unsigned char>(bytes[j]))) ++j;
      // The run bypasses Char, which would otherwise clear this flag.
      last_was_cr_ = false;
      // One byte is one character here. With 4090 characters held, a run of 20 adds 6 and the rest
      // is skipped by i = j. The inner min keeps the unsigned subtraction from wrapping.
      size_t take = std::min(j - i, kMaxLineChars - std::min(chars_, kMaxLineChars));
      InsertBytes(bytes.substr(i, take), take);
      i = j;
      continue;
    }
    Byte(b);
    ++i;
  }
  if (!out_.empty()) {
    emit_(out_);
    out_.clear();
  }
}

void LineReader::Byte(unsigned char b) {
  if (need_ > 0) {
    if (Continuation(b)) {
      // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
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
    // min_ is the smallest code point that needs this length; C0 AF decodes to 0x2F, below 0x80,
    // and is dropped.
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
  // A line feed also clears the flag, so "a\r\r\n\r\r\n" yields "a" and then a blank line.
  last_was_cr_ = false;
  switch (c) {
    case 0x1B:
      in_escape_ = true;
      escape_.clear();
      return;
    case 0x7F:  // backspace keys
    case 0x08:
      if (cursor_ > 0) Erase(Prev(cursor_), cursor_);
      return;
    case 0x01: cursor_ = 0; return;                              // ^A
    case 0x05: cursor_ = line_.size(); return;                   // ^E
    case 0x02: cursor_ = Prev(cursor_); return;                  // ^B
    case 0x06: cursor_ = Next(cursor_); return;                  // ^F
    case 0x0B: Erase(cursor_, line_.size()); return;             // ^K
    case 0x15: Erase(0, cursor_); return;                        // ^U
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
      case 'C': cursor_ = Next(cursor_); return;
      case 'D': cursor_ = Prev(cursor_); return;
      case 'H': cursor_ = 0; return;
      case 'F': cursor_ = line_.size(); return;
      default: return;
    }
  }
  if (f == '~') {
    // escape_ holds what came between the escape character and the final one, so the delete key
    // arrives as "[3".
    if (escape_ == "[1" || escape_ == "[7") cursor_ = 0;
    if (escape_ == "[4" || escape_ == "[8") cursor_ = line_.size();
    if (escape_ == "[3" && cursor_ < line_.size()) Erase(cursor_, Next(cursor_));
  }
}

size_t LineReader::Prev(size_t at) const {
  if (at == 0) return 0;
  do --at;
  while (at > 0 && Continuation(static_cast<unsigned char>(line_[at])));
  return at;
}

size_t LineReader::Next(size_t at) const {
  if (at >= line_.size()) return line_.size();
  do ++at;
  while (at < line_.size() && Continuation(static_cast<unsigned char>(line_[at])));
  return at;
}

void LineReader::Erase(size_t from, size_t to) {
  if (from >= to) return;
  // Must count before the bytes are removed.
  chars_ -= CountChars(std::string_view(line_).substr(from, to - from));
  line_.erase(from, to - from);
  // Erasing [2, 5) moves a cursor at 7 to 4 and one at 3 to 2; a cursor at 1 stays.
  if (cursor_ >= to) {
    cursor_ -= to - from;
  } else if (cursor_ > from) {
    cursor_ = from;
  }
}

void LineReader::InsertBytes(std::string_view utf8, size_t chars) {
  if (utf8.empty()) return;
  if (cursor_ == line_.size()) {
    line_.append(utf8);
  } else {
    line_.insert(cursor_, utf8);
  }
  cursor_ += utf8.size();
  chars_ += chars;
}

void LineReader::Insert(char32_t c) {
  // A full line refuses new characters wherever the cursor is, until an erase makes room.
  if (chars_ >= kMaxLineChars) return;
  char buf[4];
  size_t n;
  // Encodes by range, lead byte first: 0xE9 becomes C3 A9, 0x20AC becomes E2 82 AC.
  if (c < 0x80) {
    buf[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (c >> 6));
    buf[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (c >> 12));
    buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (c >> 18));
    buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  InsertBytes(std::string_view(buf, n), 1);
}

void LineReader::Complete() {
  // Takes the whole line, wherever the cursor stands; an empty one yields just a newline.
  out_.append(line_);
  out_.push_back('\n');
  line_.clear();
  chars_ = 0;
  cursor_ = 0;
}

}  // namespace orvalo::pty
