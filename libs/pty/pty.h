#pragma once
// Runs a prepared command under a pseudo-terminal (or plainly) and hands its
// output to the command's writer: cut into lines under the terminal, raw bytes
// without it. Priority and CPU affinity are applied in the child between fork
// and exec, so every thread the program starts inherits them; a failure there
// does not stop the exec.

#include <cstdint>
#include <string>

#include "libs/core/expected.h"
#include "libs/pty/affinity/priority.h"
#include "libs/pty/command.h"

namespace orvalo::pty {

using affinity::ProcessPriority;

inline constexpr unsigned short kRows = 300;
inline constexpr unsigned short kColumns = 1000;

// Runs cmd under a new terminal of kRows x kColumns whose session the child
// leads; every completed line goes to cmd.stdout_writer with "\n" appended.
// Failures to apply the priority (unless 0) or the mask (unless 0) become
// warning lines in the output. When no terminal can be opened or the command
// cannot be started on one, the command runs plainly, without priority or
// affinity. The result is how the process ended, or why it could not start.
Expected<ExitStatus> Run(Command& cmd, ProcessPriority priority, uint64_t mask);

// Runs cmd without a terminal: output is passed on as written, the child leads
// no group. Priority and mask failures are logged at error level.
Expected<ExitStatus> RunPlain(Command& cmd, ProcessPriority priority, uint64_t mask);

// The error of a run: the start failure, the exit status error, or none.
inline Error RunError(const Expected<ExitStatus>& r) { return r ? r->AsError() : r.error(); }

// The warning lines written under the terminal.
std::string PriorityWarning(const Error& err);
std::string AffinityWarning(const Error& err);

}  // namespace orvalo::pty
