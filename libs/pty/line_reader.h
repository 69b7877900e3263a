#pragma once
// Turns a terminal's output stream into plain lines, the way a line-editing
// terminal reader sees typed input: a carriage return completes the line, line
// feeds, tabs and other control characters vanish, escape sequences never reach
// the line (cursor keys edit it), invalid UTF-8 is dropped, and a line keeps at
// most kMaxLineChars characters. Bytes may arrive in any chunking.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalo::pty {

class LineReader {
 public:
  static constexpr size_t kMaxLineChars = 4096;

  // emit receives, once per Feed that completes any, the completed lines, each
  // followed by "\n".
  explicit LineReader(std::function<void(std::string_view)> emit) : emit_(std::move(emit)) {}

  void Feed(std::string_view bytes);

 private:
  void Byte(unsigned char b);
  void Char(char32_t c);
  void EscapeEnd(char32_t final_char);
  void Complete();
  void Insert(char32_t c);
  void InsertBytes(std::string_view utf8, size_t chars);
  // Byte offsets of the character boundaries before and after the cursor.
  size_t Prev(size_t at) const;
  size_t Next(size_t at) const;
  // Removes bytes [from, to) of the line, whole characters.
  void Erase(size_t from, size_t to);

  std::function<void(std::string_view)> emit_;
  std::string line_;   // UTF-8
  size_t chars_ = 0;   // characters in line_
  size_t cursor_ = 0;  // byte offset, at a character boundary
  // UTF-8 decoding state.
  char32_t pending_ = 0;
  int need_ = 0;
  char32_t min_ = 0;
  // Escape sequence state: inside one, and its parameter bytes so far.
  bool in_escape_ = false;
  std::string escape_;
  bool last_was_cr_ = false;
  std::string out_;
};

}  // namespace orvalo::pty
