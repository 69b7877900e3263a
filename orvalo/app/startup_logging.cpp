/*
 * Sets up the process-wide log sinks, crash reporting and extension table. InitLogging collects
 * its sinks and installs them in one call. InitMonitoring makes the crash client the default and
 * hooks it to the capture of task panics. PanicRecoverer reads that default when it is called, so
 * it has to run after InitMonitoring to report anything.
 */
#include "orvalo/app/startup_logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "libs/crashreport/crashreport.h"
#include "orvalo/config.h"
#include "orvalo/version.h"
#include "pkg/logging/logging.h"
#include "pkg/paniccapture/paniccapture.h"

namespace orvalo {
namespace {

// The log file, written with one write per entry so lines from several writers never interleave.
class LogFile {
 public:
  // Takes ownership of fd, which must be open, since the destructor closes it. The sink in
  // InitLogging holds the object by shared_ptr, so the descriptor lasts as long as the sink does.
  explicit LogFile(int fd) : fd_(fd) {}
  ~LogFile() { ::close(fd_); }
  void Write(std::string_view line) {
    std::string s(line);
    s += '\n';
    (void)!::write(fd_, s.data(), s.size());
  }

 private:
  int fd_;
};

// Guards MimeTable, whose reference may be used only while this is held.
std::mutex g_mime_mu;
// std::less<> lets find take a string_view without building a string first.
std::map<std::string, std::string, std::less<>>& MimeTable() {
  static std::map<std::string, std::string, std::less<>> table = {
      {".html", "text/html; charset=utf-8"}, {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".ico", "image/x-icon"},      {".webp", "image/webp"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"},  {".xml", "text/xml; charset=utf-8"},
  };
  return table;
}

}  // namespace

void InitLogging(const std::string& log_path, logview::LogViewer& viewer) {
  logging::SetLevel(logging::LevelFromEnvironment());
  std::shared_ptr<logview::LogModifierBuffer> buffer = viewer.NewBuffer(logview::LogType::kManager);

  std::vector<logging::Sink> sinks;
  sinks.push_back([](logging::Level, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  sinks.push_back([buffer](logging::Level, std::string_view line) {
    std::string s(line);
    s += '\n';
    (void)buffer->Write(s);
  });
  // O_APPEND puts each write at the current end of the file, so entries from earlier runs are
  // kept.
  int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    // The new sinks are not installed until SetSinks below, so this entry does not reach the
    // viewer's buffer.
    logging::WithError(Error::Format("open {}: {}", log_path, std::strerror(errno)))
        .Errorf("Could not create gridwarden log file");
  } else {
    auto file = std::make_shared<LogFile>(fd);
    sinks.push_back([file](logging::Level, std::string_view line) { file->Write(line); });
  }
  logging::SetSinks(std::move(sinks));
}

void ResetLogging() { logging::SetSinks({}); }

void InitMonitoring() {
  logging::Infof("Initialising Sentry monitoring");
  const ManagerConfig* cfg = Config();
  // Without a configuration the address is empty, the same as leaving the setting blank.
  std::string address = cfg ? cfg->Monitoring.CrashReportAddress : std::string();
  auto client = crashreport::NewClient(address, BuildVersion);
  if (!client) {
    logging::WithError(client.error()).Errorf("Could not initialise Sentry monitoring");
    // Leaves before SetDefault and SetCapture, so a failure changes neither.
    return;
  }
  std::shared_ptr<crashreport::Client> c = *client;
  crashreport::SetDefault(c);
  // The lambda holds its own reference, which keeps the client alive for as long as the hook is
  // set.
  paniccapture::SetCapture([c](const std::string& task, const std::string& what, const std::string& stack) {
    return c->Capture({what, stack, task});
  });
}

httprouter::Middleware PanicRecoverer() {
  // Read once, while the middleware is being built: a later SetDefault does not change handlers
  // that already exist.
  std::shared_ptr<crashreport::Client> client = crashreport::Default();
  if (!client) return httprouter::Recoverer();
  return [client](httpd::Handler next) -> httpd::Handler {
    return [client, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
      try {
        next(w, r);
      } catch (const std::exception& e) {
        std::string stack = paniccapture::StackTrace();
        std::fprintf(stderr, "%s\n", stack.c_str());
        client->Capture({e.what(), stack, "http " + r.path});
        // Once the header is out, the status can no longer become 500, so the original exception
        // goes on to the server. The report has already been made by then.
        if (w.HeaderWritten()) throw;  // the server drops or rewrites what it can
        w.WriteHeader(500);
      }
    };
  };
}

Status AddExtensionType(std::string_view ext, std::string_view type) {
  // The shortest accepted extension is a dot and one character: ".c" passes, while "." and "css"
  // are refused.
  if (ext.size() < 2 || ext[0] != '.') return Unexpected(Error::Format("orvalo: extension \"{}\" must begin with a dot", ext));
  if (type.empty()) return Unexpected(Error::New("orvalo: empty MIME type"));
  std::lock_guard lock(g_mime_mu);
  // Replaces the type if the extension is already there. Keys are compared exactly, so ".CSS" and
  // ".css" are different entries.
  MimeTable()[std::string(ext)] = std::string(type);
  return Ok();
}

std::string MimeTypeByExtension(std::string_view ext) {
  std::lock_guard lock(g_mime_mu);
  auto it = MimeTable().find(ext);
  // The returned string is a copy made under the lock, so a later registration cannot change it.
  return it == MimeTable().end() ? std::string() : it->second;
}

void InitMimeTypes() {
  if (auto r = AddExtensionType(".css", "text/css"); !r) {
    logging::WithError(r.error()).Warnf("Could not manually set css MIME type, OS default will be used");
  }
  if (auto r = AddExtensionType(".js", "text/javascript"); !r) {
    logging::WithError(r.error()).Warnf("Could not manually set javascript MIME type, OS default will be used");
  }
}

}  // namespace orvalo
