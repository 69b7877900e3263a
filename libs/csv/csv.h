#pragma once
// CSV for exports that people open in spreadsheets: comma-separated, CRLF line
// ends, quoting as the common readers expect, and text cells that a spreadsheet
// would take for a formula ("=", "+", "-", "@", a tab or a carriage return first)
// written with a leading apostrophe. Number cells are written as numbers.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvalo::csv {

// One cell: text (made safe on writing) or a number (written as it is).
class Cell {
 public:
  Cell(std::string_view text) : value_(text) {}  // NOLINT: cells are built from text implicitly
  Cell(const std::string& text) : value_(std::string_view(text)) {}  // NOLINT
  Cell(const char* text) : value_(std::string_view(text)) {}  // NOLINT
  Cell(int64_t n) : value_(n) {}  // NOLINT
  Cell(int n) : value_(int64_t{n}) {}  // NOLINT
  Cell(double n) : value_(n) {}  // NOLINT

  void AppendTo(std::string& out) const;

 private:
  std::variant<std::string_view, int64_t, double> value_;
};

// The text as one field: neutralised when it would start a formula, quoted when
// it holds a comma, a quote or a line end or begins with white space.
std::string Field(std::string_view text);

// Appends one row and its CRLF line end.
void AppendRow(std::string& out, std::initializer_list<Cell> row);
void AppendRow(std::string& out, const std::vector<Cell>& row);

}  // namespace orvalo::csv
