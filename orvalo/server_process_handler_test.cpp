// The process pages against a real ServerProcess running the fake dedicated
// server through the fake wine.

#include "orvalo/server_process_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <filesystem>
#include <fstream>
#include <thread>

#include "libs/audit/audit.h"
#include "orvalo/config_record.h"
#include "orvalo/fixture_test.h"
#include "orvalo/multiserver.h"
#include "orvalo/permission_keys.h"
#include "orvalo/permissions_app.h"
#include "pkg/logging/logging.h"
#include "tests/fakegame/running_server.h"

namespace orvalo {
namespace ptest {
// Quick-event options reduced to one whole number, so a test can choose between a good value, one
// out of range and text that is no number by changing a single form field.
struct QuickEvent {
  // The tests post 12, 3 and 4, so a decoded 12 can't be mistaken for this default.
  int Laps = 5;
};
// The described name is also the form key: the body "Laps=12" ends as the int 12 in the record.
ORVALO_RECORD(QuickEvent, ORVALO_FIELD(Laps));
}  // namespace ptest

namespace {

namespace fs = std::filesystem;

// The quick-event options as a described record, as the game adapter gives them.
class QuickServer : public fakegame::RunningServer {
 public:
  using RunningServer::RunningServer;
  // Builds a new record on each call, so values decoded for one request don't carry over into the
  // next. With record_options off it falls back to the base class's options, which
  // QuickEventFailures uses to make decoding fail.
  ConfigFile QuickOptions() const override {
    if (!record_options) return RunningServer::QuickOptions();
    return {"", "", std::make_shared<DescribedConfigData<ptest::QuickEvent>>(), nullptr};
  }
  // Read at each call, so a test may flip it between two requests without rebuilding the handler.
  bool record_options = true;
};
using namespace std::chrono_literals;
using httprouter::NewRequest;
using httprouter::Recorder;
using fixture::Has;

// The request targets and the expected redirects spell this number out as "/server/3/...", and the
// log page test looks for it in the script, so they change together.
constexpr int kServerID = 3;

// Calls the handler's endpoints directly and judges them by the answer, the flashes in its
// cookies, the log text, the audit entries and the state of the process. Each test calls Make
// first, since process_ and handler_ are empty until then. The two accounts differ in one
// permission, viewing the logs, which decides where a successful start redirects.
class ProcessPagesTest : public ::testing::Test {
 protected:
  // Groups are registered before the accounts are made because AccountIn takes a group's ID. The
  // process itself is left to Make, so that a test can pass its own tuning or change server_
  // first.
  void SetUp() override {
    dir_ = fixture::NewTempDir("process-pages");
    install_ = dir_ + "/install";
    fixture::FakeInstall(install_);
    StoreGame sg;
    // Preset data in this store has the type that Saved and the quick-event form use, so a preset
    // can be loaded back as a QuickEvent.
    sg.DefaultPresetData = [] { return record::Any::Of(ptest::QuickEvent{}); };
    store_ = NewManagerStore(dir_ + "/data", sg, 0);
    server_store_ = NewServerStore(store_, kServerID);
    game_.answers.name = "Assetto Corsa EVO";
    server_ = std::make_shared<QuickServer>(game_, dir_);
    // Flashes are read back from the answer's session cookies, so the session store has to be in
    // place before the first request.
    fixture::UseSessionStore("process-pages-test-key");
    viewer_ = std::make_shared<logview::LogViewer>(std::make_shared<logview::Broadcaster>(logview::kBroadcastQueue));
    // The sink captures this fixture, so TearDown must take it out again before the fixture is
    // destroyed. The lock is there because the process can log from a thread other than the
    // test's.
    logging::SetSinks({[this](logging::Level, std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += std::string(line) + "\n";
    }});

    permissions::Group managers = PermissionsApp().NewGroup();
    managers.AddPermission(PermissionServerProcessManage);
    PermissionsApp().RegisterGroup(managers);
    // Same as managers plus the log page, so a different redirect for the two accounts can come
    // from that permission alone.
    permissions::Group readers = PermissionsApp().NewGroup();
    readers.AddPermission(PermissionServerProcessManage);
    readers.AddPermission(PermissionServerLogsView);
    PermissionsApp().RegisterGroup(readers);
    manager_ = fixture::AccountIn("manager", managers.ID());
    reader_ = fixture::AccountIn("reader", readers.ID());
  }

  // Closes the process while the log sink and the folder still exist, because ending a run can
  // still log and touch files. The handler goes first since it shares ownership of the process,
  // and process_ is null if a test never reached Make.
  void TearDown() override {
    handler_.reset();
    if (process_) process_->Close();
    process_.reset();
    logging::SetSinks({});
    fs::remove_all(dir_);
  }

  // Builds the process and a handler around it. Changes to tuning must be made before the call,
  // since it is moved into the process, while fields of server_ can still be changed later through
  // the shared pointer.
  ServerProcessHandler& Make(ServerProcessTuning tuning = {}) {
    process_ = NewServerProcess(server_, server_store_, install_, viewer_, kServerID, std::move(tuning));
    handler_ = std::make_shared<ServerProcessHandler>(
        ServerProcessHandler::Deps{NewBaseHandler(fixture::NewRenderer(store_.get(), game_ptr_)), server_, store_,
                                   process_, NewNotificationManager(server_store_, server_), install_});
    return *handler_;
  }

  // Serves one request as the account, on server kServerID's routes.
  Recorder Serve(void (ServerProcessHandler::*endpoint)(httpd::ResponseWriter&, httpd::Request&),
                 const std::string& method, const std::string& target, const Account& as,
                 std::map<std::string, std::string> params = {}, std::string referer = "") {
    httpd::Request r = NewRequest(method, target);
    // No router runs here, so the path parameters that it would take from the target are set by
    // hand.
    r.params = std::move(params);
    if (!referer.empty()) r.headers.Set("Referer", referer);
    // Two identities go into the context: the actor, whose name the audit entries carry, and below
    // it the account, whose permissions decide the redirect.
    Context ctx = audit::WithActor(Context::Background(), as.ID.String(), as.Name, false);
    r.ctx = WithAccount(ctx, std::make_shared<const Account>(as));
    Recorder w;
    httpd::Handler h = [&](httpd::ResponseWriter& rw, httpd::Request& rq) { ((*handler_).*endpoint)(rw, rq); };
    // The endpoint is wrapped in the server ID step alone. No PermissionAccessHandler is in the
    // path, so these tests show what the endpoints do with an account, not which accounts the
    // routes let in.
    AttachServerIDToRequest(kServerID)(h)(w, r);
    return w;
  }
  // Kept apart from Serve because the options come from a form body: without the content type the
  // body would not be read as form fields.
  Recorder PostQuick(const std::string& body, const Account& as) {
    httpd::Request r = NewRequest("POST", "/server/3/quick");
    r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    r.body = body;
    Context ctx = audit::WithActor(Context::Background(), as.ID.String(), as.Name, false);
    r.ctx = WithAccount(ctx, std::make_shared<const Account>(as));
    Recorder w;
    httpd::Handler h = [&](httpd::ResponseWriter& rw, httpd::Request& rq) { handler_->StartQuickEvent(rw, rq); };
    AttachServerIDToRequest(kServerID)(h)(w, r);
    return w;
  }
  // The id is given as a parameter as well as in the target, so one such as "../../accounts/x"
  // reaches the handler unchanged instead of being split or cleaned as a path.
  Recorder StartPreset(const std::string& id, const Account& as) {
    return Serve(&ServerProcessHandler::StartPreset, "GET", "/server/3/presets/start/" + id, as, {{"id", id}});
  }

  // The flashes the answer left in the session, by kind.
  static std::vector<std::string> Flashes(const Recorder& w, const std::string& kind) {
    // Plays the browser's next request: the cookies set by the answer are sent back, and the
    // flashes are taken from that session.
    httpd::Request next = NewRequest("GET", "/");
    // Keeps "name=value" and drops attributes such as Path. A cookie without a semicolon is kept
    // whole, as find then gives npos.
    for (const std::string& c : w.headers.Values("Set-Cookie")) next.headers.Add("Cookie", c.substr(0, c.find(';')));
    Recorder w2;
    return cookiesession::TakeFlashes(w2, next, kind);
  }

  // Returns the preset with the ID it was stored under. A failed save marks the test as failed but
  // does not end it.
  Preset Saved(const std::string& name) {
    Preset p = NewPreset(name);
    p.Data = record::Any::Of(ptest::QuickEvent{});
    EXPECT_TRUE(store_->UpsertPreset(Context::Background(), p));
    return p;
  }

  // Gives the start and stop entries of one actor, oldest first, so a test can compare them with
  // the order of its own steps. Entries without an actor are skipped before the name is read.
  std::vector<std::string> AuditActions(const std::string& actor) {
    std::vector<std::string> out;
    auto page = store_->ListAuditEntries(-1);
    for (auto& e : page.value().entries) {
      if ((e.Action == "Start Preset" || e.Action == "Stop Preset") && e.Actor && e.Actor->Name == actor) {
        out.push_back(e.Action);
      }
    }
    std::reverse(out.begin(), out.end());  // listed newest first
    return out;
  }

  // Returns a copy taken under the lock, so the caller can search it while more lines arrive.
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::string dir_, install_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<ServerStore> server_store_;
  fakegame::FakeGame game_;
  // Shares no ownership: the pointer aliases game_ with an empty owner, so releasing it does not
  // delete the member. Whatever holds it must be gone before the fixture is.
  std::shared_ptr<const GameDetails> game_ptr_{std::shared_ptr<const GameDetails>(), &game_};
  std::shared_ptr<QuickServer> server_;
  std::shared_ptr<logview::LogViewer> viewer_;
  std::shared_ptr<ServerProcess> process_;
  std::shared_ptr<ServerProcessHandler> handler_;
  Account manager_, reader_;
  std::mutex log_mu_;
  std::string log_;
};

// Four ways for an ID to match nothing: not a UUID, shaped like a path, well formed but unknown,
// and deleted. They get the same answer, and the log names the ID so the cases can still be told
// apart.
TEST_F(ProcessPagesTest, PresetsThatCannotBeFoundAnswer500) {
  Make();
  Preset deleted = Saved("Old");
  ASSERT_TRUE(store_->DeletePreset(Context::Background(), deleted.ID.String()));
  for (const std::string& id : {std::string("not-a-uuid"), std::string("../../accounts/x"),
                                Uuid::NewV4().String(), deleted.ID.String()}) {
    Recorder w = StartPreset(id, reader_);
    EXPECT_EQ(w.status, 500) << id;
    EXPECT_EQ(w.body, "couldn't find preset by ID\n") << id;
    EXPECT_TRUE(Has(Log(), "Couldn't find preset by ID (" + id + ")")) << id;
  }
  EXPECT_FALSE(process_->IsRunning());
}

TEST_F(ProcessPagesTest, StartingAPresetStopsTheRunningOneAndGoesToTheLogsWhenAllowed) {
  Make();
  Preset first = Saved("Sunday Race");
  Preset second = Saved("Monday Race");

  // The first start finds nothing running, so the reader ends up with a start entry and no stop
  // entry.
  Recorder w = StartPreset(first.ID.String(), reader_);
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.headers.Get("Location"), "/server/3/logs");
  EXPECT_EQ(Flashes(w, "info"), std::vector<std::string>{"Preset 'Sunday Race' successfully started!"});
  EXPECT_TRUE(process_->IsRunning());

  // Without the logs permission the start ends at home.
  w = StartPreset(second.ID.String(), manager_);
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.headers.Get("Location"), "/");
  EXPECT_EQ(Flashes(w, "info"), std::vector<std::string>{"Preset 'Monday Race' successfully started!"});
  EXPECT_TRUE(process_->IsRunning());
  EXPECT_EQ(process_->GetCurrentPreset()->Name, "Monday Race");

  EXPECT_EQ(AuditActions("reader"), std::vector<std::string>{"Start Preset"});
  // The stop of "Sunday Race" is booked to the manager, whose start caused it, and comes before
  // the new start.
  EXPECT_EQ(AuditActions("manager"), (std::vector<std::string>{"Stop Preset", "Start Preset"}));
  EXPECT_EQ(server_store_->LoadLastPreset()->Name, "Monday Race");
}

TEST_F(ProcessPagesTest, FailedStartsFlashAndRedirect) {
  Make();
  Preset p = Saved("Broken");
  // Captured by reference, so clearing it later lets the same hook pass.
  bool fail = true;
  process_->OnBeforeStart([&](const Context&, Preset&) -> Status {
    if (fail) return Unexpected(Error::New("hook failed"));
    return Ok();
  });
  Recorder w = StartPreset(p.ID.String(), reader_);
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.headers.Get("Location"), "/presets");
  EXPECT_EQ(Flashes(w, "error"), std::vector<std::string>{"Couldn't start server with preset configuration"});
  EXPECT_TRUE(Has(Log(), "Couldn't start server process with preset (" + p.ID.String() + ")"));

  // With the hook passing again, the updating flag is the one thing left to refuse the start. That
  // refusal redirects home, where a failed hook leads back to the presets.
  fail = false;
  process_->SetIsUpdating(true);
  w = StartPreset(p.ID.String(), reader_);
  EXPECT_EQ(w.headers.Get("Location"), "/");
  EXPECT_EQ(Flashes(w, "error"), std::vector<std::string>{"Couldn't start server - server is updating."});
  EXPECT_FALSE(process_->IsRunning());
  EXPECT_TRUE(AuditActions("reader").empty());
}

TEST_F(ProcessPagesTest, RestartAndStop) {
  Make();
  // Nothing was ever started: nothing to restart.
  Recorder w = Serve(&ServerProcessHandler::Restart, "GET", "/server/3/process/restart", manager_);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "couldn't restart server process\n");
  EXPECT_TRUE(Has(Log(), "Couldn't restart server process"));

  Preset p = Saved("Sunday Race");
  ASSERT_EQ(StartPreset(p.ID.String(), manager_).status, 302);
  // A restart goes to the logs even without the permission to read them.
  w = Serve(&ServerProcessHandler::Restart, "GET", "/server/3/process/restart", manager_);
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.headers.Get("Location"), "/server/3/logs");
  EXPECT_EQ(Flashes(w, "info"), std::vector<std::string>{"Server process restarted!"});
  EXPECT_TRUE(process_->IsRunning());

  w = Serve(&ServerProcessHandler::Stop, "GET", "/server/3/process/stop", manager_, {}, "/servers");
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.headers.Get("Location"), "/servers");
  EXPECT_EQ(Flashes(w, "info"), std::vector<std::string>{"Server process stopped!"});
  EXPECT_FALSE(process_->IsRunning());
  // A stopped preset is not started again with the program.
  EXPECT_FALSE(server_store_->LoadLastPreset());
  // A restart is recorded as a stop and a start, so start, restart and stop give four entries.
  EXPECT_EQ(AuditActions("manager"),
            (std::vector<std::string>{"Start Preset", "Stop Preset", "Start Preset", "Stop Preset"}));

  // Without a Referer the redirect resolves against the request's own folder.
  w = Serve(&ServerProcessHandler::Stop, "GET", "/server/3/process/stop", manager_);
  EXPECT_EQ(w.status, 302);
  // The last segment of "/server/3/process/stop" is dropped. Nothing was running any more, and the
  // answer is still a redirect, not an error.
  EXPECT_EQ(w.headers.Get("Location"), "/server/3/process/");
}

// The stop must find no way to end the process: the kill reports success without killing, and the
// command is not bound to the run's context, so cancelling that doesn't end it either. The short
// timeout keeps the test quick.
TEST_F(ProcessPagesTest, StopThatTimesOutAnswers500) {
  ServerProcessTuning tuning;
  tuning.stop_timeout = Duration::Milliseconds(200);
  tuning.kill = [](pty::Process&) { return Ok(); };
  server_->bind_ctx = false;
  Make(std::move(tuning));
  Preset p = Saved("Stuck");
  ASSERT_EQ(StartPreset(p.ID.String(), manager_).status, 302);
  Recorder w = Serve(&ServerProcessHandler::Stop, "GET", "/server/3/process/stop", manager_);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "couldn't stop server process\n");
  EXPECT_TRUE(Has(Log(), "Couldn't stop server process"));
  // The stuck process ends here.
  std::ifstream pid_file(dir_ + "/pid");
  pid_t pid = 0;
  // The assertion must return before the kill below when no pid can be read: with pid still 0,
  // kill would signal the test's own process group.
  ASSERT_TRUE(pid_file >> pid);
  ::kill(pid, SIGKILL);
}

TEST_F(ProcessPagesTest, LogsPageListsTheConfigFilesThatExist) {
  Make();
  Recorder w = Serve(&ServerProcessHandler::Logs, "GET", "/server/3/logs", reader_);
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(Has(w.body, "Current Config"));
  EXPECT_FALSE(Has(w.body, "config-file-0"));
  EXPECT_TRUE(Has(w.body, "id=\"server-logs\""));
  // Allows extra spaces around the number but needs at least one before it, as in "var ServerID =
  // 3;".
  EXPECT_TRUE(std::regex_search(w.body, std::regex(R"(var ServerID = +3 *;)"))) << w.body;
  EXPECT_TRUE(Has(w.body, "container-fluid"));

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // page reads it.
  std::ofstream(install_ + "/server_config.json") << R"({"server_name":"<b>Mine</b>"})";
  std::ofstream(install_ + "/entry_list.json") << R"({"Entries":[]})";
  w = Serve(&ServerProcessHandler::Logs, "GET", "/server/3/logs", reader_);
  EXPECT_EQ(w.status, 200);
  size_t config = w.body.find(">server_config.json</a>");
  size_t entries = w.body.find(">entry_list.json</a>");
  EXPECT_NE(config, std::string::npos) << w.body;
  EXPECT_NE(entries, std::string::npos);
  EXPECT_LT(config, entries);
  EXPECT_FALSE(Has(w.body, "season_definition.json"));
  // Numbering starts at 0, so with two files present an index of 2 would mean that a missing file
  // was listed.
  EXPECT_FALSE(Has(w.body, "config-file-2"));
  // The file's text is shown as code, never as markup.
  EXPECT_FALSE(Has(w.body, "<b>Mine</b>"));
  EXPECT_TRUE(Has(w.body, "Mine")) << w.body.substr(config, 800);
}

TEST_F(ProcessPagesTest, QuickEventStartsTheDecodedOptions) {
  Make();
  Recorder w = PostQuick("Laps=12", reader_);
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.headers.Get("Location"), "/server/3/logs");
  EXPECT_EQ(Flashes(w, "info"), std::vector<std::string>{"Quick Preset successfully started!"});
  ASSERT_TRUE(process_->IsRunning());
  auto current = process_->GetCurrentPreset();
  EXPECT_EQ(current->Name, "Quick Preset");
  // Get gives null when the data is of another type, so this is asserted before the value is read.
  ASSERT_NE(current->Data.Get<ptest::QuickEvent>(), nullptr);
  EXPECT_EQ(current->Data.Get<ptest::QuickEvent>()->Laps, 12);
  // Kept as the last preset only, never among the presets.
  EXPECT_EQ(server_store_->LoadLastPreset()->Name, "Quick Preset");
  EXPECT_TRUE(store_->ListPresets()->empty());
  EXPECT_EQ(AuditActions("reader"), std::vector<std::string>{"Start Preset"});

  // Without the logs permission, home.
  w = PostQuick("Laps=3", manager_);
  EXPECT_EQ(w.headers.Get("Location"), "/");
}

TEST_F(ProcessPagesTest, QuickEventFailures) {
  Make();
  // A value out of the field's range fails validation: the form again, with its message and the flash.
  Recorder w = PostQuick("Laps=99999999999", reader_);
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(Has(w.body, "id=\"quick-event-form\"")) << w.body;
  EXPECT_TRUE(Has(w.body, "must be between -2147483648 and 2147483647")) << w.body;
  EXPECT_TRUE(Has(w.body, "There were some errors in the Quick Preset data you entered. Please correct the errors and "
                          "try again."))
      << w.body;
  EXPECT_FALSE(process_->IsRunning());

  // So does text that is no number.
  w = PostQuick("Laps=abc", reader_);
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(Has(w.body, "must be a whole number")) << w.body;
  EXPECT_FALSE(process_->IsRunning());

  // Options the form engine cannot read cannot be decoded at all.
  server_->record_options = false;
  w = PostQuick("Laps=4", reader_);
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.headers.Get("Location"), "/quick");
  EXPECT_EQ(Flashes(w, "error"), std::vector<std::string>{"Couldn't start server with quick preset configuration"});
  EXPECT_TRUE(Has(Log(), "Couldn't decode quick preset data"));
  // Put back so that the next posts get past decoding and fail in the start itself.
  server_->record_options = true;

  process_->SetIsUpdating(true);
  w = PostQuick("Laps=4", reader_);
  EXPECT_EQ(w.headers.Get("Location"), "/");
  EXPECT_EQ(Flashes(w, "error"), std::vector<std::string>{"Couldn't start server - server is updating."});
  EXPECT_TRUE(Has(Log(), "Couldn't start server process with quick preset"));
  // Cleared so that the next post is not refused for updating before the hook can fail it.
  process_->SetIsUpdating(false);

  bool fail = true;
  process_->OnBeforeStart([&](const Context&, Preset&) -> Status {
    // The explicit Status gives both arms of the conditional one type.
    return fail ? Status(Unexpected(Error::New("hook failed"))) : Ok();
  });
  w = PostQuick("Laps=4", reader_);
  EXPECT_EQ(w.headers.Get("Location"), "/quick");
  EXPECT_EQ(Flashes(w, "error"), std::vector<std::string>{"Couldn't start server with quick preset configuration"});
  EXPECT_FALSE(process_->IsRunning());
}

}  // namespace
}  // namespace orvalo
