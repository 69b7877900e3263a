// The real program attacked and used over loopback: answers' headers, the
// cross-origin rules, login throttling, sessions ended on the server, bad form
// input, start-up's clean-up and migrations, the audit export and clean-up.
#include <mutex>
#include <regex>

#include "tests/liveprogram/live_program.h"

namespace orvalo::liveprogram {
namespace {

// The files must exist before the start, since the clean-up runs there. It goes by kind of file:
// the three .tmp files are removed and counted, while notes.txt in the same folder stays.
TEST_F(LiveProgram, StaleTemporaryFilesOfTheStoreAreRemovedAtStartUp) {
  fs::create_directories(dir / "data" / ".temp");
  for (const char* name : {"0b1c.tmp", "7f00.tmp", "9e9e.tmp"}) std::ofstream(dir / "data" / ".temp" / name) << "{\"half";
  std::ofstream(dir / "data" / ".temp" / "notes.txt") << "not ours";
  ASSERT_TRUE(Start()) << Output();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "data" / ".temp")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
  EXPECT_TRUE(Has(Output(), "Removed 3 stale temporary files")) << Output();
}

// The cases cover a page, a static file, redirects, an unknown path, a wrong method and a refused
// origin, so headers set by the page handlers alone would not pass.
TEST_F(LiveProgram, EveryAnswerCarriesTheSecurityHeaders) {
  ASSERT_TRUE(Start()) << Output();
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    long status;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/login", {}, 200},
           {"GET", "/static/css/omnigrid.css", {}, 200},
           {"GET", "/static", {}, 301},
           {"GET", "/account/settings", {}, 302},
           {"GET", "/no/such/page", {}, 404},
           {"DELETE", "/presets", {}, 405},
           {"POST", "/login", {"Origin: https://evil.example"}, 403},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = Send(base + c.path, c.method, nullptr, "", c.headers);
    EXPECT_EQ(a.status, c.status);
    // Headers gives all values of that name, so comparing with a list of one also catches a header
    // sent twice.
    EXPECT_EQ(a.Headers("X-Frame-Options"), std::vector<std::string>{"SAMEORIGIN"});
    EXPECT_EQ(a.Headers("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
    EXPECT_EQ(a.Headers("Referrer-Policy"), std::vector<std::string>{"same-origin"});
    EXPECT_TRUE(a.Headers("Content-Security-Policy").empty());
  }
}

TEST_F(LiveProgram, WithABaseURLOnlyItsOriginMayChangeState) {
  ASSERT_TRUE(Start(fmt::format("  base_url: {}\n", base))) << Output();
  const std::string rebound = fmt::format("http://rebound.example:{}", port);
  const std::vector<std::pair<std::string, std::string>> first_login = {{"Username", "admin"},
                                                                        {"Password", kInitialAdminPassword}};
  // A page on another name that resolves to this host: the browser sends its own
  // origin and host and calls the request same-origin.
  Browser attacker;
  Answer refused = Post("/login", first_login, &attacker,
                        {"Host: " + rebound.substr(7), "Origin: " + rebound, "Sec-Fetch-Site: same-origin"});
  EXPECT_EQ(refused.status, 403);
  // A refused login must not leave a session behind.
  EXPECT_TRUE(attacker.cookies.empty());

  Browser own;
  Answer from_base = Post("/login", first_login, &own, {"Origin: " + base, "Sec-Fetch-Site: same-origin"});
  EXPECT_EQ(from_base.status, 302);
  EXPECT_EQ(from_base.Header("Location"), "/account/new-password");

  // A GET marked state-changing, named by its Origin or, without one, its Referer.
  struct Case {
    std::vector<std::string> headers;
    long status;
  };
  // Without either header the request passes, as browsers may leave both out, for instance when an
  // address is typed in. The rebound Referer is refused although it names the right port.
  for (const Case& c : std::vector<Case>{
           {{"Origin: https://evil.example"}, 403},
           {{"Referer: https://evil.example/page"}, 403},
           {{"Referer: " + rebound + "/"}, 403},
           {{"Referer: " + base + "/about"}, 302},
           {{}, 302},
       }) {
    SCOPED_TRACE(c.headers.empty() ? "no source" : c.headers[0]);
    EXPECT_EQ(Get("/cookie-preference?accept=0", nullptr, c.headers).status, c.status);
  }
}

// With no base URL set, a Referer under the address the request was sent to still passes. An
// accepted request with xhr=1 is answered with 200, where the plain one in the test above gets a
// redirect.
TEST_F(LiveProgram, WithoutABaseURLStateChangingGetsFromOtherOriginsAreRefused) {
  ASSERT_TRUE(Start()) << Output();
  EXPECT_EQ(Get("/cookie-preference?accept=1&xhr=1", nullptr, {"Origin: https://evil.example"}).status, 403);
  EXPECT_EQ(Get("/cookie-preference?accept=1&xhr=1", nullptr, {"Referer: https://evil.example/"}).status, 403);
  EXPECT_EQ(Get("/cookie-preference?accept=1&xhr=1", nullptr, {"Referer: " + base + "/cookies"}).status, 200);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The sanitizer's own memory would spoil the limits checked in the login test, so they are left
// out under it. The two conditions are nested because a compiler without __has_feature could not
// parse its call on the same line.
#define ORVALO_UNDER_ASAN 1
#endif
#endif

// Resident kilobytes of the process: "VmRSS" now, "VmHWM" at its peak.
long MemoryKiB(pid_t pid, const std::string& field) {
  std::istringstream in(ReadAll(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    // For "VmRSS:    20480 kB" the text after the colon goes to stol, which skips the blanks and
    // stops before the unit, giving 20480. The colon in the match keeps longer field names out.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Sends 64 x 8 = 512 wrong passwords for one user name, eight from each address, so the guesses
// are spread over many sources. Then the owner logs in from an address not used before.
TEST_F(LiveProgram, ParallelFailedLoginsAreThrottledWhileTheRealUserGetsIn) {
  SeedAdministrator("chief", "start-123");
  // The test connects from loopback, so loopback must be a trusted proxy for X-Forwarded-For to
  // name the client.
  ASSERT_TRUE(Start("  trusted_proxies: [127.0.0.1]\n")) << Output();
  Browser setup;
  ASSERT_TRUE(FirstLogin(setup, "chief", "start-123", "Long-And-Secret-5")) << Output();
  // Taken after the first login, so that memory used by start-up and by that login is not counted
  // as growth.
  [[maybe_unused]] const long before = MemoryKiB(pid, "VmRSS");

  std::mutex mu;
  std::map<long, int> statuses;
  std::vector<std::string> retry_after;
  std::vector<std::thread> clients;
  for (int c = 0; c < 64; c++) {
    // c is copied because the loop goes on changing it while the threads run. Everything else is
    // shared by reference and outlives them, as they are joined below.
    clients.emplace_back([&, c] {
      Browser guesser;
      guesser.headers = {fmt::format("X-Forwarded-For: 10.0.{}.1", c)};
      for (int i = 0; i < 8; i++) {
        Answer a = Login(guesser, "chief", fmt::format("guess-{}-{}", c, i));
        // The lock is taken after the answer has arrived. Held around Login, it would send the
        // guesses one by one and there would be no parallel load.
        std::lock_guard lock(mu);
        statuses[a.status]++;
        if (a.status == 429 || a.status == 503) retry_after.push_back(a.Header("Retry-After"));
      }
    });
  }
  for (auto& t : clients) t.join();

  for (const auto& [status, n] : statuses) {
    // 200 is the login page shown again. A redirect would mean that a guess got in.
    EXPECT_TRUE(status == 200 || status == 429 || status == 503) << status << " x" << n;
  }
  EXPECT_GT(statuses[429], 0);
  for (const std::string& seconds : retry_after) {
    // This must stop the test, since stoi throws on an empty string.
    ASSERT_FALSE(seconds.empty());
    EXPECT_GE(std::stoi(seconds), 1);
    EXPECT_LE(std::stoi(seconds), 60);
  }
  EXPECT_TRUE(Has(Output(), "Repeated failed logins")) << Output();
#ifndef ORVALO_UNDER_ASAN
  // A few hashes at a time, their memory handed back afterwards.
  EXPECT_LT(MemoryKiB(pid, "VmHWM") - before, 80 * 1024);
  // Peak and present use have separate limits: 80 MiB of growth while the guesses ran, but no more
  // than 24 MiB still held after them.
  EXPECT_LT(MemoryKiB(pid, "VmRSS") - before, 24 * 1024);
#endif

  // The user name is under attack, but its owner's own address has not failed.
  Browser own;
  own.headers = {"X-Forwarded-For: 192.0.2.7"};
  Answer in = Login(own, "chief", "Long-And-Secret-5");
  EXPECT_EQ(in.status, 302) << in.body.substr(0, 500);
  EXPECT_EQ(in.Header("Location"), "/");
  EXPECT_TRUE(LoggedIn(own));
}

TEST_F(LiveProgram, CopiedSessionCookiesEndWithLogoutAndPasswordChange) {
  SeedAdministrator("chief", "start-123");
  ASSERT_TRUE(Start()) << Output();
  Browser b;
  ASSERT_TRUE(FirstLogin(b, "chief", "start-123", "Long-And-Secret-6")) << Output();
  // Copying the Browser copies its cookies, as if someone had taken them. Logout can clear the
  // cookie in b but not in this copy, so the copy fails below only if the session was ended on the
  // server.
  Browser stolen = b;
  ASSERT_TRUE(LoggedIn(stolen));
  EXPECT_EQ(Get("/logout", &b).status, 302);
  EXPECT_FALSE(LoggedIn(b));
  EXPECT_FALSE(LoggedIn(stolen));

  Browser first, second;
  ASSERT_EQ(Login(first, "chief", "Long-And-Secret-6").status, 302);
  ASSERT_EQ(Login(second, "chief", "Long-And-Secret-6").status, 302);
  // Holds the same cookies as first until the password change. Afterwards first works and this one
  // does not, so the answer to the change must have given first a new cookie.
  Browser copy = first;
  Answer changed = Post("/account/new-password",
                        {{"CurrentPassword", "Long-And-Secret-6"}, {"Password", "Long-And-Secret-7"},
                         {"RepeatPassword", "Long-And-Secret-7"}},
                        &first);
  ASSERT_EQ(changed.status, 302);
  EXPECT_TRUE(LoggedIn(first)) << "the browser that changed it goes on";
  EXPECT_FALSE(LoggedIn(copy)) << "its cookie from before the change";
  EXPECT_FALSE(LoggedIn(second));
}

TEST_F(LiveProgram, ServerOptionsBeyondTheFormLimitAreRefused) {
  SeedAdministrator("chief", "start-123");
  ASSERT_TRUE(Start()) << Output();
  Browser b;
  ASSERT_TRUE(FirstLogin(b, "chief", "start-123", "Long-And-Secret-1")) << Output();
  const fs::path notifications = dir / "data" / "servers" / "server_0" / "notifications.json";
  // Read before the request, to show below that nothing of the refused form was saved.
  const std::string stored = ReadAll(notifications);
  // Beyond what a form may hold: refused as too large, never a 500.
  Answer huge = Post("/server/0/options", {{"DiscordNotifications.DiscordWebhookNotifyOn", std::string(20'000'000, '[')}}, &b);
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(ReadAll(notifications), stored);
  // A further request shows that the program is still running and answering.
  EXPECT_EQ(Get("/robots.txt").status, 200);
}

// The record has an ID, but its file is named after the user. The first start has to move it out
// of boss.json without losing the group, and opening /accounts shows that the group is still
// there.
TEST_F(LiveProgram, AccountStoredUnderItsUserNameKeepsItsGroupAfterTheFirstStart) {
  fs::create_directories(dir / "data" / "accounts");
  std::ofstream(dir / "data" / "accounts" / "boss.json")
      << R"({"ID":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","Name":"boss","Group":"admin","DefaultPassword":"boss-1"})"
      << "\n";
  ASSERT_TRUE(Start()) << Output();
  EXPECT_FALSE(fs::exists(dir / "data" / "accounts" / "boss.json"));
  Browser b;
  ASSERT_TRUE(FirstLogin(b, "boss", "boss-1", "Long-And-Secret-2")) << Output();
  Answer accounts = Get("/accounts", &b);
  EXPECT_EQ(accounts.status, 200) << accounts.Header("Location");
}

TEST_F(LiveProgram, AuditExportNeutralisesCellsASpreadsheetWouldRun) {
  SeedAdministrator("chief", "start-123");
  ASSERT_TRUE(Start()) << Output();
  Browser outsider;
  // The browser's name goes into the audit log even when the login fails, so this text gets there
  // without an account.
  outsider.headers = {"User-Agent: =HYPERLINK(\"http://evil.example\",\"open\")"};
  EXPECT_EQ(Login(outsider, "chief", "wrong").status, 200);
  Browser b;
  ASSERT_TRUE(FirstLogin(b, "chief", "start-123", "Long-And-Secret-3")) << Output();
  Answer csv = Get("/audit-logs/download.csv", &b);
  ASSERT_EQ(csv.status, 200);
  // The apostrophe in front makes a spreadsheet take the cell as text instead of a formula. Quotes
  // inside the cell are doubled, as CSV requires, so "open" becomes ""open"".
  EXPECT_TRUE(Has(csv.body, ",\"'=HYPERLINK(\"\"http://evil.example\"\",\"\"open\"\")\"\r\n")) << csv.body;
  EXPECT_FALSE(Has(csv.body, ",\"=HYPERLINK")) << csv.body;
}

TEST_F(LiveProgram, AuditCleanUpReportsOldImportedEntriesAsRemoved) {
  // Imported from an older version: the nil ID, under the older file name.
  fs::create_directories(dir / "data" / "audit");
  // Both entries carry the same nil ID, so an ID alone cannot tell them apart. The clean-up still
  // has to remove two files and count two.
  for (const char* second : {"05", "06"}) {
    std::ofstream(dir / "data" / "audit" / fmt::format("2019-01-02_03-04-{}.000000.json", second))
        << fmt::format(R"({{"ID":"00000000-0000-0000-0000-000000000000","Time":"2019-01-02T03:04:{}Z",)"
                       R"("Action":"Login","Actor":{{"ID":"","Name":"bob","Internal":false}},"Target":"","Diff":"",)"
                       R"("NetInfo":null}})",
                       second)
        << "\n";
  }
  SeedAdministrator("chief", "start-123");
  ASSERT_TRUE(Start()) << Output();
  Browser b;
  ASSERT_TRUE(FirstLogin(b, "chief", "start-123", "Long-And-Secret-4")) << Output();
  Answer options = Get("/manager-options", &b);
  ASSERT_EQ(options.status, 200);
  std::smatch m;
  // The task's ID is not known beforehand, so its start link is taken from the page. [\s\S]*?
  // crosses line ends, which a dot would not, and stops at the first such link after the heading.
  // The re delimiter is needed because the pattern itself contains )".
  std::regex run(R"re(Audit Log Clean Up[\s\S]*?href="(/maintenance-task/[0-9a-f-]+/start)")re");
  ASSERT_TRUE(std::regex_search(options.body, m, run)) << options.body;
  EXPECT_EQ(Get(m[1].str(), &b).status, 302);
  // The start request returns before the task is known to be done, so the log is polled for up to
  // ten seconds. Running out of time ends the loop quietly and the check after it fails.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < end && !Has(Output(), "Audit Log Clean Up removed");) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(Has(Output(), "Audit Log Clean Up removed 2 entries older than 60 days")) << Output();
  EXPECT_FALSE(Has(Output(), "Could not delete audit log entry")) << Output();
  EXPECT_FALSE(fs::exists(dir / "data" / "audit" / "2019-01-02_03-04-05.000000.json"));
}

}  // namespace
}  // namespace orvalo::liveprogram
