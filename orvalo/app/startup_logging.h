#pragma once
// Logging, crash reporting and the MIME table, set up once at start-up.

#include <memory>
#include <string>
#include <string_view>

#include "libs/core/expected.h"
#include "libs/httprouter/middleware.h"
#include "libs/logview/logview.h"

namespace orvalo {

// Sets the level (debug when DEBUG is "true"), makes the viewer's manager buffer
// and sends every entry to standard output, that buffer and the log file (opened
// for appending, created 0666 before the umask). A file that cannot be opened is
// logged to standard error and left out.
void InitLogging(const std::string& log_path, logview::LogViewer& viewer);

// Makes logging write to standard error again, releasing the file and the buffer.
void ResetLogging();

// Starts crash reporting to monitoring.crash_report_address (nothing is sent
// while it is empty): background-task panics are reported with their stack.
void InitMonitoring();

// The HTTP panic recovery: once crash reporting runs (and DEBUG is off), a panic
// prints its stack to standard error, is reported with it and answers 500;
// otherwise the plain recoverer, which logs and spares connection upgrades.
httprouter::Middleware PanicRecoverer();

// Registers ".css" and ".js" in the extension table static file serving uses.
void InitMimeTypes();
// The type registered for ext (".css"), or empty.
std::string MimeTypeByExtension(std::string_view ext);
Status AddExtensionType(std::string_view ext, std::string_view type);

}  // namespace orvalo
