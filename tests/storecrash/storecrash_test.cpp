/*
 * Runs a separate writer process against one directory thirty times, kills it at a varying moment,
 * and then opens the directory through the store to check that no record is empty or unreadable.
 * The directory is kept between rounds, so each writer continues on what the killed ones left
 * behind.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "orvalo/presets_record.h"
#include "orvalo/store_manager.h"

extern char** environ;

namespace orvalo {
namespace {
namespace fs = std::filesystem;

TEST(StoreCrashTest, KilledWritersNeverLeaveBrokenRecords) {
  char tmpl[] = "/tmp/orvalo-storecrash-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The fixed seed repeats the same delays on every run, though scheduling still shifts the exact
  // moment of the kill.
  std::mt19937 rng(12345);
  int killed_while_writing = 0;
  for (int round = 0; round < 30; round++) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string writer = STORECRASH_WRITER;
    char* argv[] = {writer.data(), dir.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, writer.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end closed, the read below returns 0 if the writer dies early, where
    // it would otherwise block forever.
    close(out[1]);
    char buf[6];
    ASSERT_EQ(read(out[0], buf, sizeof buf), 6) << "writer did not start";
    close(out[0]);
    // Counts from the writer's first output and lasts 0 to 14999 microseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 15000));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with " << status;
    killed_while_writing++;

    // Every record the store can see parses and is not empty.
    auto store = NewManagerStore(dir, StoreGame{}, 0);
    const auto names = store->ListFiles("presets").value();
    for (const std::string& name : names) {
      std::string key = "presets/" + name + ".json";
      EXPECT_GT(fs::file_size(dir + "/" + key), 0u) << key;
      auto p = store->FindPresetByID(name);
      EXPECT_TRUE(p.has_value()) << key << ": " << p.error().Message();
    }
    const auto keys = store->Disk().List("").value();
    for (const std::string& key : keys) {
      EXPECT_EQ(key.rfind(".temp", 0), std::string::npos) << "staging file listed: " << key;
      EXPECT_GT(fs::file_size(dir + "/" + key), 0u) << key;
    }
    auto entries = store->ListAuditEntries(-1).value().entries;
    // An entry that fails to decode would leave the list shorter than the number of files.
    EXPECT_EQ(entries.size(), store->ListFiles("audit").value().size()) << "an audit entry does not decode";
  }
  EXPECT_EQ(killed_while_writing, 30);
  auto store = NewManagerStore(dir, StoreGame{}, 0);
  // Without any records the checks in the loop would pass without testing anything.
  EXPECT_GT(store->ListFiles("presets").value().size(), 0u) << "the writers never wrote";
  EXPECT_GT(store->ListFiles("audit").value().size(), 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvalo
