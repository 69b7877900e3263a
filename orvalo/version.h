#pragma once

namespace orvalo {

// The program's version text: logged at start-up, the crash reporter's release,
// shown on the about page. Crash reporting stays off for "dev-" builds.
extern const char* const BuildVersion;

}  // namespace orvalo
