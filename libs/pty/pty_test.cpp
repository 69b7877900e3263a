// Runs the fake dedicated server through the fake wine, with the command line
// the manager builds, under a real terminal and without one.

#include "libs/pty/pty.h"

#include <fcntl.h>

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "libs/pty/affinity/affinity.h"
#include "pkg/logging/logging.h"
#include "pkg/paniccapture/paniccapture.h"
#include "tests/fakeserver/doubles.h"

// Drives Run and RunPlain against real processes and checks what the kernel shows of them in
// /proc: who is alive, in which group and session, at what nice value and on which CPUs. The
// fixture builds a server folder and a command line per test. Start runs the command on a task,
// the test waits on text gathered in an Output, and Finish joins the task and gives the result.
// Commands that need no probing while they run are passed to the runner directly. The fixture
// holds one task and one result, so each Start needs its Finish before the next.
extern char** environ;

namespace orvalo::pty {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gathers output from the runner's task; tests wait on it.
class Output {
 public:
  // The writer keeps a pointer to this object, so the Output has to outlive the run it is attached
  // to.
  Writer AsWriter() {
    return [this](std::string_view s) {
      std::lock_guard l(mu_);
      text_.append(s);
      cv_.notify_all();
    };
  }
  bool WaitFor(std::string_view needle, std::chrono::milliseconds limit = 10000ms) {
    std::unique_lock l(mu_);
    // The predicate searches all text gathered so far, so output that came before the call counts
    // too. The result is false once the limit passes without a match.
    return cv_.wait_for(l, limit, [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }
  // Works on a copy taken under the lock, so a run still in progress can't disturb the split. Text
  // after the last "\n" counts as a line as well.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::istringstream in(Text());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// Plain reads: the stat file of a process that ends while it is read fails
// with ESRCH, which a stream iterator throws; here it is just cut short.
std::string ReadFile(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no end of file, so the read is tried again. End of file
    // and any other error both stop the loop and keep what was read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A zombie counts as not alive: it has ended and only waits to be reaped.
bool Alive(pid_t pid) {
  std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  if (stat.empty()) return false;
  // The command name stands in parentheses and may hold ")" itself, so the last one is searched
  // for. In "12 (a) b) S 1" the state letter S is two characters after it.
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Polls up to 200 times 10 ms, about two seconds, then decides on one last look.
bool WaitGone(pid_t pid) {
  for (int i = 0; i < 200 && Alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !Alive(pid);
}

// Children of this test process that have ended but were never reaped.
std::vector<pid_t> Zombies() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(e.path() / "stat");
    size_t close = stat.rfind(')');
    // The process ended between the directory listing and the read, so there is nothing to parse.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    // The parent check leaves out zombies of other programs on the machine.
    if (state == 'Z' && ppid == getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

// Waits up to 300 times 10 ms, about three seconds, for the file to appear and be complete; -1
// means it never was.
pid_t ReadPid(const fs::path& p) {
  for (int i = 0; i < 300; ++i) {
    std::string s = ReadFile(p);
    // The newline marks a finished write. Without this check, "12" could be taken from a file that
    // is about to read "1234\n".
    if (!s.empty() && s.back() == '\n') return std::stoi(s);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test programs apart, the counter the tests within one program.
    dir_ = fs::temp_directory_path() / fmt::format("orvalo_pty_{}_{}", getpid(), counter_++);
    fs::create_directories(dir_);
    exe_ = (dir_ / "AssettoCorsaEVOServer.exe").string();
    std::ofstream(exe_) << "MZ";
    std::ofstream(dir_ / "server_config.json") << R"({"server_name":"Test Night","results_path":"results"})";
    std::ofstream(dir_ / "season_definition.json")
        << R"({"game_type":"GameModeType_RACE_WEEKEND","event":{"track":"Brands Hatch","layout":"GP"},)"
        << R"("game_config":{"qualify_duration":600,"race_duration":1200}})";
  }
  void TearDown() override {
    // Looked at after each test, so a run that forgets to wait for its child fails the test that
    // caused it.
    EXPECT_TRUE(Zombies().empty()) << "a child was left unreaped";
    // With an error code, a failed removal is ignored instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The manager's command line for the server in dir_, with PATH finding the fake wine.
  Command ServerCommand(const std::string& script) {
    // The two JSON names are relative, so they resolve only because cmd.dir is set to the same
    // folder below.
    Command cmd("wine", {exe_, "-configjson", "server_config.json", "-seasonjson", "season_definition.json"});
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      // The inherited PATH is left out so that the one added below is the only entry and no
      // installed wine is found first.
      if (std::string_view(*e).rfind("PATH=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("PATH=" + testdoubles::FakeWineDir() + ":/usr/bin:/bin");
    env.push_back("FAKESERVER_SCRIPT=" + script);
    env.push_back("FAKESERVER_PID_FILE=" + (dir_ / "server.pid").string());
    env.push_back("FAKESERVER_CHILD_PID_FILE=" + (dir_ / "child.pid").string());
    env.push_back("FAKESERVER_ARGS_FILE=" + (dir_ / "args.txt").string());
    cmd.env = env;
    cmd.dir = dir_.string();
    cmd.stdout_writer = out_.AsWriter();
    return cmd;
  }

  // Runs cmd on a task of its own; Finish() gives the result.
  void Start(Command& cmd, bool terminal, ProcessPriority p = ProcessPriority::kOSSpecific, uint64_t mask = 0) {
    // The task holds cmd by reference, so the caller's Command must stay in place until Finish has
    // returned.
    task_ = paniccapture::Go("test runner", [this, &cmd, terminal, p, mask] {
      auto r = terminal ? pty::Run(cmd, p, mask) : pty::RunPlain(cmd, p, mask);
      std::lock_guard l(mu_);
      result_ = std::move(r);
    });
  }
  Expected<ExitStatus> Finish() {
    // Joining comes first because the task stores its result as its last act; before that result_
    // may be empty or hold the previous run's value.
    task_.Join();
    std::lock_guard l(mu_);
    return *result_;
  }

  // Static because every test gets a new fixture object; a plain member would start at 0 each time
  // and give the same folder name.
  static inline int counter_ = 0;
  fs::path dir_;
  std::string exe_;
  Output out_;
  paniccapture::Task task_;
  std::mutex mu_;
  std::optional<Expected<ExitStatus>> result_;
};

// Follows one terminal run from start to kill: identity of the process, its arguments, the reach
// of the signal, and the output.
TEST_F(RunnerTest, TerminalRunDeliversLinesAndKillsTheWholeGroup) {
  Command cmd = ServerCommand("spawn\nline ready");
  Start(cmd, true);
  ASSERT_TRUE(out_.WaitFor("ready\n")) << out_.Text();
  pid_t server = ReadPid(dir_ / "server.pid");
  pid_t child = ReadPid(dir_ / "child.pid");
  // A -1 from ReadPid must stop the test here, since WaitGone(-1) would succeed at once and prove
  // nothing.
  ASSERT_GT(child, 0);

  auto proc = cmd.GetProcess();
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->Pid(), server) << "wine execs the server in place";
  EXPECT_TRUE(proc->LeadsGroup());
  EXPECT_EQ(getpgid(server), server);
  // A session id equal to its own pid means the child started the session, which also makes it
  // leader of its own group.
  EXPECT_EQ(getsid(server), server);

  // The real command line reached the server, run in the server's folder.
  EXPECT_EQ(ReadFile(dir_ / "args.txt"), exe_ + "\n-configjson\nserver_config.json\n-seasonjson\n"
                                                 "season_definition.json\ncwd=" + dir_.string() + "\n");

  ASSERT_TRUE(proc->Kill());
  auto r = Finish();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(RunError(r).Message(), "signal: killed");
  EXPECT_TRUE(WaitGone(child)) << "the spawned child outlived its group";
  EXPECT_FALSE(Alive(server));
  // Once reaped, the pid may belong to another process, so Kill must refuse instead of sending a
  // signal.
  EXPECT_TRUE(proc->Kill().error().Is(ErrProcessFinished)) << "no signal after the reap";

  auto lines = out_.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[gameplay] [info] InstantRaceRemote Race created"), lines.end());
  // The name is the one SetUp wrote to server_config.json.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[server] [info] Server name: Test Night"), lines.end());
}

// Covers a failing and a successful exit in turn; code 4 becomes the error "exit status 4", code 0
// gives no error.
TEST_F(RunnerTest, ProcessThatExitsByItself) {
  Command cmd = ServerCommand("line bye\nexit 4");
  Start(cmd, true);
  auto r = Finish();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->code, 4);
  EXPECT_EQ(RunError(r).Message(), "exit status 4");
  EXPECT_EQ(out_.Lines().back(), "bye") << "no completed line is lost at the end";

  Command ok = ServerCommand("exit 0");
  Start(ok, true);
  auto r0 = Finish();
  ASSERT_TRUE(r0);
  EXPECT_TRUE(r0->Success());
  EXPECT_FALSE(RunError(r0));
}

TEST_F(RunnerTest, CancelledContextKillsAHungServer) {
  for (bool terminal : {true, false}) {
    // A new Output per pass, because text left from the first pass would satisfy the wait of the
    // second before its server is up.
    Output fresh;
    Command cmd = ServerCommand("hang");
    cmd.stdout_writer = fresh.AsWriter();
    auto [ctx, cancel] = Context::Background().WithCancel();
    cmd.ctx = ctx;
    Start(cmd, terminal);
    ASSERT_TRUE(fresh.WaitFor("Not responding")) << fresh.Text();
    pid_t server = cmd.GetProcess()->Pid();
    ASSERT_TRUE(cmd.GetProcess()->Signal(SIGTERM));  // ignored while hung
    std::this_thread::sleep_for(50ms);
    // Shows that the SIGKILL seen below comes from the cancelled context and not from the earlier
    // SIGTERM.
    EXPECT_TRUE(Alive(server));
    cancel();
    auto r = Finish();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->signal, SIGKILL) << "terminal " << terminal;
    fs::remove(dir_ / "server.pid");
  }
}

TEST_F(RunnerTest, CancelledBeforeStartRunsNothing) {
  Command cmd = ServerCommand("exit 0");
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  cmd.ctx = ctx;
  EXPECT_TRUE(RunError(pty::Run(cmd, ProcessPriority::kOSSpecific, 0)).Is(ErrContextCanceled));
  // No process was ever recorded, so the cancellation was noticed before anything was started.
  EXPECT_FALSE(cmd.GetProcess());
}

// The counterpart of the terminal test: control characters and invalid UTF-8 stay untouched, and
// the child remains in the test's own group.
TEST_F(RunnerTest, PlainRunPassesRawOutputAndKillsOnlyTheChild) {
  Command cmd = ServerCommand("spawn\nprint a\\r\\n\\e[31mb\\xff\\tc\nline ready");
  Start(cmd, false);
  ASSERT_TRUE(out_.WaitFor("ready\n")) << out_.Text();
  // The print step adds no line end, so "ready" follows directly after the "c".
  EXPECT_NE(out_.Text().find("a\r\n\x1b[31mb\xff\tcready\n"), std::string::npos) << "bytes as written";
  pid_t child = ReadPid(dir_ / "child.pid");
  auto proc = cmd.GetProcess();
  EXPECT_FALSE(proc->LeadsGroup());
  EXPECT_EQ(getpgid(proc->Pid()), getpgrp()) << "no group of its own";

  ASSERT_TRUE(proc->Kill());
  auto r = Finish();  // returns although the survivor still holds the output pipe
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_TRUE(Alive(child)) << "only the direct child is killed without a terminal";
  kill(child, SIGKILL);
  EXPECT_TRUE(WaitGone(child));
}

// Colour sequences, invalid bytes and tabs vanish while valid UTF-8 stays. A lone carriage return
// ends a line, so the progress text gives two lines.
TEST_F(RunnerTest, TerminalTextArrivesCleaned) {
  Command cmd = ServerCommand(
      "print abc\\r\\n\n"
      "print \\e[1;32mgreen\\e[0m\\r\\n\n"
      "print bad\\xff\\xfeutf\\xc3\\xa9\\r\\n\n"
      "print tab\\there\\n\n"
      "print progress 10%\\rprogress 20%\\r\\n\n"
      "line plain\n"
      "print no line end\n"
      "exit 0");
  Start(cmd, true);
  auto r = Finish();
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> lines = out_.Lines();
  // The server prints lines of its own first, so only the last seven are compared; the minimum
  // keeps the iterator in range when fewer arrived.
  std::vector<std::string> tail(lines.end() - std::min<size_t>(lines.size(), 7), lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"abc", "green", "badutf\xc3\xa9", "tabhere", "progress 10%",
                                            "progress 20%", "plain"}));
  // Only completed lines are delivered, so text still without a line end at exit is dropped.
  EXPECT_EQ(out_.Text().find("no line end"), std::string::npos);
}

TEST_F(RunnerTest, LongTerminalOutputArrivesWholeAndInOrderPastASlowWriter) {
  // Far more than the reading task hands over at once, while the writer stalls
  // at first, so the reader must wait for room and then go on.
  constexpr int kCount = 200000;
  // Numbers 1 to 200000 with their line ends make 1,288,895 bytes.
  Command cmd("seq", {"1", std::to_string(kCount)});
  std::string got;
  int writes = 0;
  cmd.stdout_writer = [&](std::string_view d) {
    // Only the first write is held up, so output piles up behind it and later writes run at full
    // speed.
    if (writes++ == 0) std::this_thread::sleep_for(200ms);
    got.append(d);
  };
  auto r = pty::Run(cmd, ProcessPriority::kOSSpecific, 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Success());
  std::string want;
  for (int i = 1; i <= kCount; ++i) want += std::to_string(i) + "\n";
  // Compared as a bool so that a failure prints two sizes instead of more than a megabyte of text.
  EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
}

// nice is the 19th field of a task's stat, counted after the command's ")".
int NiceOf(const fs::path& task) {
  std::string stat = ReadFile(task / "stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // The first word after ")" is field 3, so counting from 3 to 19 reads 17 words and leaves nice
  // in field.
  for (int i = 3; i <= 19; ++i) rest >> field;
  return std::stoi(field);
}

std::string CpusOf(const fs::path& task) {
  std::istringstream in(ReadFile(task / "status"));
  for (std::string l; std::getline(in, l);) {
    // 18 is the length of the label, so the search skips the blanks after it:
    // "Cpus_allowed_list:\t0-3" gives "0-3". A missing label gives an empty string.
    if (l.rfind("Cpus_allowed_list:", 0) == 0) return l.substr(l.find_first_not_of(" \t", 18));
  }
  return "";
}

TEST_F(RunnerTest, PriorityAndAffinityReachEveryThread) {
  for (bool terminal : {true, false}) {
    Output fresh;
    Command cmd = ServerCommand("threads 3\nline ready");
    cmd.stdout_writer = fresh.AsWriter();
    // Mask 1 has only bit 0 set, which allows CPU 0 alone; below normal priority shows up as nice
    // 5.
    Start(cmd, terminal, ProcessPriority::kBelowNormal, 1);
    ASSERT_TRUE(fresh.WaitFor("ready\n")) << fresh.Text();
    auto proc = cmd.GetProcess();
    int tasks = 0;
    for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", proc->Pid()))) {
      ++tasks;
      EXPECT_EQ(NiceOf(t.path()), 5) << t.path() << " terminal " << terminal;
      EXPECT_EQ(CpusOf(t.path()), "0") << t.path() << " terminal " << terminal;
    }
    // Three threads from the script plus the main one; without this bound, the loop could pass
    // having seen a single thread.
    EXPECT_GE(tasks, 4) << "the server's own threads";
    EXPECT_EQ(fresh.Text().find("Warning"), std::string::npos);
    ASSERT_TRUE(proc->Kill());
    ASSERT_TRUE(Finish());
    fs::remove(dir_ / "server.pid");
  }
}

// The child should simply inherit, so its values are compared with those of this process and not
// with fixed numbers.
TEST_F(RunnerTest, PriorityZeroAndMaskZeroTouchNothing) {
  Command cmd = ServerCommand("line ready");
  Start(cmd, true);
  ASSERT_TRUE(out_.WaitFor("ready\n")) << out_.Text();
  fs::path task = fmt::format("/proc/{}", cmd.GetProcess()->Pid());
  EXPECT_EQ(NiceOf(task), NiceOf("/proc/self"));
  EXPECT_EQ(CpusOf(task), CpusOf("/proc/self"));
  ASSERT_TRUE(cmd.GetProcess()->Kill());
  ASSERT_TRUE(Finish());
}

TEST_F(RunnerTest, FailedPriorityOrAffinityWarnsAndRunsOn) {
  // Bit 63 stands for CPU index 63, which exists only with 64 or more CPUs; there the affinity
  // call could succeed and give no warning.
  if (affinity::NumCPU() >= 64) GTEST_SKIP() << "needs a CPU index the machine lacks";
  // A value outside the known priorities, which makes that step fail on any machine.
  const auto unknown = static_cast<ProcessPriority>(7);
  const uint64_t missing_cpu = uint64_t{1} << 63;

  // Under the terminal: warning lines among the server's own output.
  Command cmd = ServerCommand("line ready\nexit 0");
  Start(cmd, true, unknown, missing_cpu);
  auto r = Finish();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success());
  std::vector<std::string> lines = out_.Lines();
  // Two warnings and "ready" are the least expected; the check also guards the indexing below.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Warning: Requested process priority was not set, continuing with normal priority. "
                      "err: unknown universal priority: 7");
  EXPECT_EQ(lines[1].rfind("Warning: Requested process affinity was not set, continuing with normal process "
                           "affinity. err: sched_setaffinity: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines.back(), "ready");

  // Without it: error entries in the program's log.
  std::vector<std::string> logged;
  std::mutex log_mu;
  logging::SetSinks({[&](logging::Level, std::string_view l) {
    std::lock_guard g(log_mu);
    logged.emplace_back(l);
  }});
  Output plain;
  Command cmd2 = ServerCommand("line ready\nexit 0");
  cmd2.stdout_writer = plain.AsWriter();
  Start(cmd2, false, unknown, missing_cpu);
  ASSERT_TRUE(Finish());
  // The sink refers to logged and log_mu on this stack, so it is taken out before the entries are
  // read without the lock.
  logging::SetSinks({});
  EXPECT_TRUE(plain.WaitFor("ready"));
  EXPECT_EQ(plain.Text().find("Warning"), std::string::npos);
  std::string all;
  for (const auto& l : logged) all += l + "\n";
  EXPECT_NE(all.find("Could not set process priority"), std::string::npos) << all;
  EXPECT_NE(all.find("Could not set process affinity"), std::string::npos) << all;
}

// Each case must fail with the same kind of message under the terminal and without it.
TEST_F(RunnerTest, StartFailuresAreReported) {
  fs::path not_exec = dir_ / "plain.txt";
  // A newly written file has no execute permission, so starting it is refused despite its script
  // line.
  std::ofstream(not_exec) << "#!/bin/sh\n";
  struct Case {
    const char* name;
    std::string program;
    std::string dir;
    // Only a part of the message is given, since the rest may hold paths and other wording.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not on PATH", "no-such-program-orvalo", "", "executable file not found in $PATH"},
      {"missing path", (dir_ / "missing").string(), "", "No such file or directory"},
      {"not executable", not_exec.string(), "", "Permission denied"},
      {"missing working folder", "/bin/true", (dir_ / "gone").string(), "chdir"},
  };
  for (const Case& c : cases) {
    for (bool terminal : {true, false}) {
      Command cmd(c.program, {});
      cmd.dir = c.dir;
      cmd.stdout_writer = out_.AsWriter();
      auto r = terminal ? pty::Run(cmd, ProcessPriority::kOSSpecific, 0) : pty::RunPlain(cmd, ProcessPriority::kOSSpecific, 0);
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.name << ": " << r.error().Message();
    }
  }
}

TEST_F(RunnerTest, SeparateStandardErrorWithoutTerminal) {
  Command cmd("/bin/sh", {"-c", "echo out; echo err >&2"});
  Output err;
  cmd.stdout_writer = out_.AsWriter();
  cmd.stderr_writer = err.AsWriter();
  auto r = RunPlain(cmd, ProcessPriority::kOSSpecific, 0);
  ASSERT_TRUE(r && r->Success());
  EXPECT_EQ(out_.Text(), "out\n");
  EXPECT_EQ(err.Text(), "err\n");

  // Unset, standard error shares standard output.
  Output both;
  Command merged("/bin/sh", {"-c", "echo out; echo err >&2"});
  merged.stdout_writer = both.AsWriter();
  ASSERT_TRUE(RunPlain(merged, ProcessPriority::kOSSpecific, 0));
  // One shell writes both words in turn to the same place, so their order is fixed.
  EXPECT_EQ(both.Text(), "out\nerr\n");
}

TEST_F(RunnerTest, ChildStartsWithCleanSignalsAndDescriptors) {
  // A blocked signal and an open descriptor in the parent must not reach the child.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // A blocked signal mask and ignored signals both survive fork and exec, so the runner has to
  // reset them in the child.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  signal(SIGUSR2, SIG_IGN);
  int null_fd = open("/dev/null", O_RDONLY);
  // dup2 gives a descriptor that stays open across exec, and 57 is far above the numbers the shell
  // and ls open themselves.
  int leaked = dup2(null_fd, 57);  // not close-on-exec
  close(null_fd);
  // Both tools look at themselves through /proc/self, and so report what they inherited from the
  // shell.
  Command cmd("/bin/sh", {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd"});
  cmd.stdout_writer = out_.AsWriter();
  auto r = RunPlain(cmd, ProcessPriority::kOSSpecific, 0);
  // The parent's state is put back before the first assertion, so a failure can't leave it changed
  // for later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGUSR2, SIG_DFL);
  close(leaked);
  ASSERT_TRUE(r && r->Success());
  std::string text = out_.Text();
  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
  EXPECT_NE(text.find("SigIgn:\t0000000000000000"), std::string::npos) << text;
  // The line ends around the number make it match a whole line of the ls listing, not digits
  // inside another value.
  EXPECT_EQ(text.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace orvalo::pty
