#pragma once
// Where the test doubles are. Link orvalo_test_doubles to get the definitions;
// without them the paths follow ORVALO_BINARY_DIR (set for every test).

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The dedicated server's content lists (cars.json and the two events files)
// that the fake steamcmd installs with the server.
inline std::string ContentFixtureDir() {
#ifdef ORVALO_CONTENT_FIXTURES_DIR
  return ORVALO_CONTENT_FIXTURES_DIR;
#else
  const char* d = std::getenv("ORVALO_SOURCE_DIR");
  return std::string(d ? d : ".") + "/tests/fixtures/content";
#endif
}

// A base installation's content lists, as the fake steamcmd installs them
// beside the server: the game loads them at start-up.
inline void CopyContentFixtures(const std::filesystem::path& dir) {
  for (const char* f : {"cars.json", "events_practice.json", "events_race_weekend.json"}) {
    std::filesystem::copy_file(std::filesystem::path(ContentFixtureDir()) / f, dir / f,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// A base installation as the fake steamcmd leaves it: the executable the fake
// wine checks and the content lists the game loads at start-up.
inline void InstallFakeServer(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "AssettoCorsaEVOServer.exe") << "installed";
  CopyContentFixtures(dir);
}

}  // namespace orvalo::testdoubles
