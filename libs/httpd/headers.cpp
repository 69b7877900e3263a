/*
 * Looks up and edits an ordered list of header fields by scanning it, with names compared
 * regardless of case. Adding keeps earlier fields of the same name, while setting removes them
 * first.
 */
#include <strings.h>

#include "libs/httpd/http.h"

namespace orvalo::httpd {
namespace {
bool Same(std::string_view a, std::string_view b) {
  // The sizes must match first: strncasecmp gets one length for both, and a string_view need not
  // end in NUL.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (Same(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (Same(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (Same(k, name)) return true;
  }
  return false;
}

void Headers::Set(std::string name, std::string value) {
  // Del has to run before name is moved from. A replaced field ends up last in the list.
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return Same(f.first, name); });
}

}  // namespace orvalo::httpd
