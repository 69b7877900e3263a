#pragma once
// A prepared child process: argument vector, environment, working folder,
// output writers and a context. Started by Run or RunPlain (pty.h), never
// through a shell. Copies share the started Process.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/expected.h"

namespace orvalo::pty {

// Receives output. Called from one task at a time.
using Writer = std::function<void(std::string_view)>;

extern const Error ErrProcessFinished;  // "pty: process already finished"

// How a process ended.
struct ExitStatus {
  int code = 0;    // the exit code; -1 when a signal ended it
  int signal = 0;  // the ending signal, 0 for a normal exit

  bool Success() const { return code == 0 && signal == 0; }
  // "exit status 7", "signal: killed"; empty on success.
  Error AsError() const;
};

// A started child. Thread-safe: Kill may come from any task while the runner
// waits. A signal goes out only while the child is not reaped (checked under the
// lock the reap takes), so a reused process ID never receives it.
class Process {
 public:
  Process(pid_t pid, bool leads_group) : pid_(pid), leads_group_(leads_group) {}

  pid_t Pid() const { return pid_; }
  // True when started under a terminal: the child leads its own session and group.
  bool LeadsGroup() const { return leads_group_; }

  // SIGKILL to the whole group when the child leads one, else to the child
  // alone. ErrProcessFinished once the child has been reaped.
  Status Kill() { return Signal(9); }
  Status Signal(int sig);
  bool Reaped() const;

  // Waits for the child's end and reaps it. Called once, by the runner.
  ExitStatus Wait();

 private:
  const pid_t pid_;
  const bool leads_group_;
  mutable std::mutex mu_;
  bool reaped_ = false;
};

class Command {
 public:
  Command() = default;
  Command(std::string program, std::vector<std::string> args)
      : program(std::move(program)), args(std::move(args)) {}

  // Looked up on the program's PATH when it holds no "/".
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // "NAME=value" entries; none means the program's own environment.
  std::optional<std::vector<std::string>> env;
  // Working folder; empty means the program's.
  std::string dir;
  // Where the output goes; empty discards it.
  Writer stdout_writer;
  // Empty: standard error shares standard output's destination (one stream,
  // order kept). Replaced by the terminal under Run.
  Writer stderr_writer;
  // Cancelling it kills the process (its group under a terminal).
  Context ctx;

  // The environment the child gets.
  std::vector<std::string> Environment() const;
  // The started process, or null before the start. Shared by copies.
  std::shared_ptr<Process> GetProcess() const;
  void SetProcess(std::shared_ptr<Process> p) const;

 private:
  struct Slot {
    std::mutex mu;
    std::shared_ptr<Process> process;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace orvalo::pty
