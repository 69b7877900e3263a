#pragma once
// Ordered name/value pairs of a query string or a form-encoded body. A name may
// repeat; order is kept so that encoding is predictable.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvalo::httpclient {

class Form {
 public:
  using Pair = std::pair<std::string, std::string>;

  Form() = default;
  Form(std::initializer_list<Pair> pairs) : pairs_(pairs) {}

  void Add(std::string name, std::string value) { pairs_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every value of name by one value, in the place of the first.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  // The first value of name; empty when absent.
  std::string Get(std::string_view name) const;
  std::optional<std::string> Find(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }

  const std::vector<Pair>& All() const { return pairs_; }
  bool Empty() const { return pairs_.empty(); }

  // "a=1&b=x+y" in the pairs' order, as application/x-www-form-urlencoded
  // (escaped by QueryEscape of libs/core/strings.h).
  std::string Encode() const;

  bool operator==(const Form&) const = default;

 private:
  std::vector<Pair> pairs_;
};

// Parses "a=1&b=x+y" ('+' is a space, %XX is decoded). A pair with a malformed
// escape is skipped; a pair without "=" has an empty value; empty pieces are skipped.
Form ParseForm(std::string_view text);

}  // namespace orvalo::httpclient
