#pragma once
// Where the test doubles are. Link orvalo_test_doubles to get the definitions;
// without them the paths follow ORVALO_BINARY_DIR (set for every test).

#include <cstdlib>
#include <string>

namespace orvalo::testdoubles {

inline std::string BinaryDir() {
  const char* d = std::getenv("ORVALO_BINARY_DIR");
  return d ? d : ".";
}

// The fake dedicated server program.
inline std::string FakeServerPath() {
#ifdef ORVALO_FAKESERVER_PATH
  return ORVALO_FAKESERVER_PATH;
#else
  return BinaryDir() + "/tests/fakeserver/fakeserver";
#endif
}

// The folder holding only the fake "wine"; put it first on PATH.
inline std::string FakeWineDir() {
#ifdef ORVALO_FAKEWINE_DIR
  return ORVALO_FAKEWINE_DIR;
#else
  return BinaryDir() + "/tests/fakewine/bin";
#endif
}

// The folder holding only the fake "steamcmd"; put it first on PATH.
inline std::string FakeSteamCmdDir() {
#ifdef ORVALO_FAKESTEAMCMD_DIR
  return ORVALO_FAKESTEAMCMD_DIR;
#else
  return BinaryDir() + "/tests/fakesteamcmd/bin";
#endif
}

}  // namespace orvalo::testdoubles
