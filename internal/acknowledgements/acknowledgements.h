#pragma once
// Notices of the other parties' software in this build, shown on the about page.

#include <string>
#include <string_view>

namespace orvalo::acknowledgements {

// The libraries linked into the server program.
std::string_view ServerNotices();
// The libraries inside the browser script bundle, style sheets and fonts.
std::string_view BrowserNotices();
// Both, server first, joined by one blank line; built once.
const std::string& Text();

}  // namespace orvalo::acknowledgements
