/*
 * Keeps form fields as an ordered list of pairs and converts between that list and its encoded
 * text. Lookups scan the list from the front, so the first of several equal names wins. Names are
 * compared exactly, and ParseForm and Encode both keep the order of the pairs.
 */
#include "libs/httpclient/form.h"

#include <algorithm>

#include "libs/core/strings.h"

namespace orvalo::httpclient {

void Form::Set(std::string name, std::string value) {
  auto it = std::find_if(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.first == name; });
  if (it == pairs_.end()) {
    Add(std::move(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  // Starts after the kept pair, so only later duplicates go: a=1, b=2, a=3 with a set to 9 becomes
  // a=9, b=2. name is still intact here, as it is moved only in the branch that returns.
  auto tail = std::remove_if(std::next(it), pairs_.end(), [&](const Pair& p) { return p.first == name; });
  pairs_.erase(tail, pairs_.end());
}

void Form::Del(std::string_view name) {
  pairs_.erase(std::remove_if(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.first == name; }),
               pairs_.end());
}

// Returns a copy, and unlike Get tells an absent name from an empty value.
std::optional<std::string> Form::Find(std::string_view name) const {
  for (const auto& [k, v] : pairs_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string Form::Get(std::string_view name) const { return Find(name).value_or(std::string()); }

std::vector<std::string> Form::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

std::string Form::Encode() const {
  std::string out;
  for (const auto& [k, v] : pairs_) {
    // Works even for an empty name, since the first pair has written at least "=".
    if (!out.empty()) out += '&';
    AppendQueryEscaped(out, k);
    out += '=';
    AppendQueryEscaped(out, v);
  }
  return out;
}

Form ParseForm(std::string_view text) {
  Form form;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Splitting comes before decoding, so an escaped separator stays data: "k%3D=v%26w" gives the
    // name "k=" and the value "v&w". Only the first "=" splits, so "a==b" has the value "=b".
    auto name = QueryUnescape(piece.substr(0, eq));
    auto value = eq == std::string_view::npos ? Expected<std::string>(std::string()) : QueryUnescape(piece.substr(eq + 1));
    if (!name || !value) continue;
    form.Add(std::move(*name), std::move(*value));
  }
  return form;
}

}  // namespace orvalo::httpclient
