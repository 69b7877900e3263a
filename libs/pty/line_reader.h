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

  // emit receives each completed line followed by "\n".
  explicit LineReader(std::function<void(std::string_view)> emit) : emit_(std::move(emit)) {}

  void Feed(std::string_view bytes);

 private:
  void Byte(unsigned char b);
  void Char(char32_t c);
  void EscapeEnd(char32_t final_char);
  void Complete();
  void Insert(char32_t c);

  std::function<void(std::string_view)> emit_;
  std::vector<char32_t> line_;
  size_t cursor_ = 0;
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
