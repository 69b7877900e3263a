#include "libs/csv/csv.h"

#include <fmt/format.h>

namespace orvalo::csv {

namespace {

// What spreadsheets read as the start of a formula (or a command, for the
// characters that begin a DDE call).
bool StartsFormula(std::string_view f) {
  if (f.empty()) return false;
  switch (f.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

bool BeginsWithSpace(std::string_view f) {
  unsigned char c = static_cast<unsigned char>(f[0]);
  if (c == ' ' || c == '\t' || c == '\v' || c == '\f') return true;
  // Unicode spaces, in UTF-8.
  for (std::string_view sp : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                              "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    if (f.substr(0, sp.size()) == sp) return true;
  }
  return f.size() >= 3 && f.substr(0, 2) == "\xE2\x80" && static_cast<unsigned char>(f[2]) >= 0x80 &&
         static_cast<unsigned char>(f[2]) <= 0x8A;
}

bool NeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return BeginsWithSpace(f);
}

void AppendText(std::string& out, std::string_view text) {
  std::string safe;
  if (StartsFormula(text)) {
    safe.reserve(text.size() + 1);
    safe.push_back('\'');
    safe.append(text);
    text = safe;
  }
  if (!NeedsQuotes(text)) {
    out += text;
    return;
  }
  out.push_back('"');
  for (char c : text) {
    if (c == '"') {
      out += "\"\"";
    } else if (c == '\r') {
      continue;  // line ends inside a field are written as CRLF
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

template <typename Cells>
void AppendCells(std::string& out, const Cells& row) {
  bool first = true;
  for (const Cell& c : row) {
    if (!first) out.push_back(',');
    first = false;
    c.AppendTo(out);
  }
  out += "\r\n";
}

}  // namespace

void Cell::AppendTo(std::string& out) const {
  if (const auto* text = std::get_if<std::string_view>(&value_)) {
    AppendText(out, *text);
  } else if (const auto* n = std::get_if<int64_t>(&value_)) {
    fmt::format_to(std::back_inserter(out), "{}", *n);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", std::get<double>(value_));
  }
}

std::string Field(std::string_view text) {
  std::string out;
  AppendText(out, text);
  return out;
}

void AppendRow(std::string& out, std::initializer_list<Cell> row) { AppendCells(out, row); }
void AppendRow(std::string& out, const std::vector<Cell>& row) { AppendCells(out, row); }

}  // namespace orvalo::csv
