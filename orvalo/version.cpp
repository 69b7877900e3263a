/*
 * Defines the version text; a build can supply its own.
 */
#include "orvalo/version.h"

#ifndef ORVALO_BUILD_VERSION
#define ORVALO_BUILD_VERSION "v1.6.1"
#endif

namespace orvalo {

const char* const BuildVersion = ORVALO_BUILD_VERSION;

}  // namespace orvalo
