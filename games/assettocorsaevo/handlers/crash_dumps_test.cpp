/*
 * Runs the crash dump list and download against a fleet of three servers with real files on disk.
 * The tests place dumps, links and oddly named files in the server folders, then call the handler
 * directly or send requests through the router as an account with the crash dump key. The last
 * test stands apart from the fixture: it builds the handler through NewCrashDumpsHandler and runs
 * the task registered there.
 */
#include "games/assettocorsaevo/handlers/crash_dumps.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "games/assettocorsaevo/crashdumps/fixture_test.h"
#include "games/assettocorsaevo/handlers/fixture_test.h"
#include "games/assettocorsaevo/handlers/permission_keys.h"

namespace orvalo::assettocorsaevo {
namespace {

namespace fs = std::filesystem;
using fixture::Has;

class CrashDumpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = std::make_shared<CrashDumpsHandler>(CrashDumpsHandler::Deps{
        testing::Pages(*fleet.Store()), fleet.Fleet()});
    CrashDumpsRoutes(site.Router(), site.Access(), handler);
  }
  httprouter::Recorder Get(const std::string& target) { return site.Serve(viewer, "GET", target); }

  // Three servers with the ids 0, 1 and 2. A server has no dump folder until a test puts something
  // there, which the tests for missing folders rely on.
  crashdumps::testing::DumpFleet fleet{{0, 1, 2}};
  std::shared_ptr<CrashDumpsHandler> handler;
  testing::Site site;
  Account viewer = testing::AccountWith({PermissionCrashDumpsView});
};

TEST_F(CrashDumpsTest, ListsEveryServersDumpsNewestFirst) {
  fleet.Dump(0, "AssettoCorsaEVOServer-2025-03-01-18-45-12.dmp");
  fleet.Dump(0, "AssettoCorsaEVOServer-2025-03-03-08-00-00");
  fleet.Dump(0, "notes.txt");
  fleet.Dump(2, "AssettoCorsaEVOServer-2025-03-02-10-00-00.dmp");
  // The link has a valid name and the latest date, so it would head the list if links were
  // followed. The text file above is left out for another reason: its name holds no date.
  fs::create_symlink("/etc/hostname", fleet.Path(2, "AssettoCorsaEVOServer-2025-03-04-10-00-00.dmp"));
  // Server 1 has no folder.

  auto dumps = handler->ListCrashDumps();
  ASSERT_TRUE(dumps);
  std::vector<std::string> got;
  for (const CrashDump& d : *dumps) got.push_back(fmt::format("{} {} {} {}", d.ServerName, d.ServerID, d.Filename, d.DownloadPath));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Server 0 0 AssettoCorsaEVOServer-2025-03-03-08-00-00 "
                     "/server/0/crash-dumps/AssettoCorsaEVOServer-2025-03-03-08-00-00/download",
                     "Server 2 2 AssettoCorsaEVOServer-2025-03-02-10-00-00.dmp "
                     "/server/2/crash-dumps/AssettoCorsaEVOServer-2025-03-02-10-00-00.dmp/download",
                     "Server 0 0 AssettoCorsaEVOServer-2025-03-01-18-45-12.dmp "
                     "/server/0/crash-dumps/AssettoCorsaEVOServer-2025-03-01-18-45-12.dmp/download"}));
  // Index 2 is the oldest dump. Its date has to come from the digits in the name, read as UTC,
  // since the file itself was written just now.
  EXPECT_EQ((*dumps)[2].Date.UnixSeconds(), Time::Date(2025, 3, 1, 18, 45, 12, 0, Location::UTC()).UnixSeconds());

  auto w = Get("/crash-dumps");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(Has(w.body, "<h1>Crash Dumps</h1>"));
  EXPECT_TRUE(Has(w.body, "<td>Server 2</td>\n<td>Sunday, March 2, 2025 10:00 AM (UTC)</td>")) << w.body;
  EXPECT_TRUE(Has(w.body, R"(href="/server/0/crash-dumps/AssettoCorsaEVOServer-2025-03-01-18-45-12.dmp/download")"));
}

TEST_F(CrashDumpsTest, PageWithoutAnyFolderIsEmptyNotAnError) {
  auto w = Get("/crash-dumps");
  ASSERT_EQ(w.status, 200);
  EXPECT_TRUE(Has(w.body, "There are no crash dumps."));
}

TEST_F(CrashDumpsTest, UnreadableFolderFailsThePage) {
  fs::create_directories(fs::path(fleet.Folder(1)).parent_path());
  // A plain file stands where server 1 should have its folder, which is a different error from a
  // missing folder. That one server is enough to fail the page for the whole fleet.
  std::ofstream(fleet.Folder(1)) << "not a folder";
  auto w = Get("/crash-dumps");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Internal Server Error");
}

TEST_F(CrashDumpsTest, NamesNeedingEscapesLinkToTheirDownload) {
  // Unescaped, the "#" would start a fragment, the "?" a query, and the "%" an escape of its own.
  const std::string name = "crash #1 ?50%-2025-03-01-18-45-12.dmp";
  fleet.Dump(0, name, "bytes");
  auto dumps = handler->ListCrashDumps();
  ASSERT_TRUE(dumps && dumps->size() == 1);
  EXPECT_EQ((*dumps)[0].DownloadPath, "/server/0/crash-dumps/crash%20%231%20%3F50%25-2025-03-01-18-45-12.dmp/download");
  // Requests the link exactly as the list gave it, so the escaping here and the decoding in the
  // router have to agree.
  auto w = Get((*dumps)[0].DownloadPath);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "bytes");
}

TEST_F(CrashDumpsTest, DownloadServesOnlyListedRegularFiles) {
  const std::string dump = "AssettoCorsaEVOServer-2025-03-01-18-45-12.dmp";
  // The length is given because the bytes include a zero: 4 letters and 4 more bytes make 8, while
  // the literal alone would stop after "MDMP".
  const std::string bytes("MDMP\0\x01\x02\xff", 8);
  fleet.Dump(0, dump, bytes);
  // This file and the next are regular and really present, so their 404 below comes from the check
  // on header characters, not from a missing file.
  fleet.Dump(0, "quote\"-2025-03-01-18-45-12.dmp");
  fleet.Dump(0, "line\n-2025-03-01-18-45-12.dmp");
  fs::create_symlink(fleet.Dir() + "/data/servers/server_0/serverOptions.json", fleet.Path(0, "link.dmp"));
  std::ofstream(fleet.Dir() + "/secret.txt") << "secret";

  auto w = Get("/server/0/crash-dumps/" + dump + "/download");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.body, bytes);
  EXPECT_EQ(w.headers.Get("Content-Disposition"), "attachment; filename=\"" + dump + "\"");
  EXPECT_EQ(w.headers.Get("Content-Type"), "");

  struct Case {
    std::string target;
    int status;
  };
  // A name that cannot be served gives 404, while a server that cannot be found or whose files
  // cannot be loaded gives 500. A missing folder is therefore an error for a download, although
  // the list page simply passes over it.
  for (const Case& c : std::vector<Case>{
           {"/server/0/crash-dumps/../download", 404},
           {"/server/0/crash-dumps/%2E%2E/download", 404},
           {"/server/0/crash-dumps/..%2F..%2F..%2Fsecret.txt/download", 404},
           {"/server/0/crash-dumps/%2Fetc%2Fhostname/download", 404},
           {"/server/0/crash-dumps/unlisted-2025-03-01-18-45-12.dmp/download", 404},
           {"/server/0/crash-dumps/link.dmp/download", 404},
           {"/server/0/crash-dumps/quote%22-2025-03-01-18-45-12.dmp/download", 404},
           {"/server/0/crash-dumps/line%0A-2025-03-01-18-45-12.dmp/download", 404},
           {"/server/1/crash-dumps/" + dump + "/download", 500},   // no folder
           {"/server/7/crash-dumps/" + dump + "/download", 500},   // no such server
           {"/server/x/crash-dumps/" + dump + "/download", 500},
       }) {
    SCOPED_TRACE(c.target);
    auto got = Get(c.target);
    EXPECT_EQ(got.status, c.status);
    EXPECT_FALSE(Has(got.body, "secret"));
    // The header is set only after the file has been opened, so a refused request must not carry
    // it.
    EXPECT_EQ(got.headers.Get("Content-Disposition"), "");
    if (c.status == 404) {
      // Searching backwards from position 0 can only match at the start, so this tests the
      // beginning of the body.
      EXPECT_EQ(got.body.rfind("404 page not found", 0), 0u);
    }
  }
}

TEST_F(CrashDumpsTest, BothRoutesNeedTheKey) {
  fleet.Dump(0, "AssettoCorsaEVOServer-2025-03-01-18-45-12.dmp");
  // The other account holds a key of the same game, so its redirect shows that just any key is not
  // enough.
  Account other = testing::AccountWith({PermissionCarListView});
  for (std::string target : {"/crash-dumps", "/server/0/crash-dumps/AssettoCorsaEVOServer-2025-03-01-18-45-12.dmp/download"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(site.Serve(other, "GET", target).status, 302);
    EXPECT_EQ(site.Serve(viewer, "GET", target).status, 200);
  }
}

TEST(NewCrashDumpsHandler, RegistersTheCleanUpTask) {
  crashdumps::testing::DumpFleet fleet({0});
  janitor::Janitor tasks(Location::UTC());
  // No page is rendered in this test, so the base handler can do without a renderer.
  auto h = NewCrashDumpsHandler(NewBaseHandler(nullptr), fleet.Fleet(), tasks);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(tasks.Tasks().size(), 1u);
  EXPECT_EQ(tasks.Tasks()[0]->Name(), "Clean Up Crash Dumps");
  // The task reaches the fleet's servers.
  fleet.Dump(0, "old-2020-01-01-00-00-00.dmp");
  // The task reaches the servers through a weak pointer, so the fleet declared above has to
  // outlive this call. The dump from 2020 is old enough to be removed.
  EXPECT_TRUE(tasks.Tasks()[0]->RunCtx(Context::Background()));
  EXPECT_FALSE(fleet.Exists(0, "old-2020-01-01-00-00-00.dmp"));
}

}  // namespace
}  // namespace orvalo::assettocorsaevo
