#include "orvalo/debug_bundle.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "libs/audit/audit.h"
#include "libs/formulate/field.h"
#include "libs/record/json.h"
#include "orvalo/config_description.h"
#include "orvalo/manager_options_record.h"
#include "orvalo/multiserver.h"
#include "orvalo/pages/pages.h"
#include "orvalo/permission_keys.h"
#include "orvalo/store_disk.h"
#include "pkg/apiutil/apiutil.h"
#include "pkg/logging/logging.h"

namespace orvalo {
namespace {

const Error ErrZip = Error::New("debug bundle: zip");

// ---- Redaction ----

void SetZero(const record::Ref& v) {
  const record::Type& t = v.type();
  if (!t.ops.construct || !t.ops.assign) return;
  void* zero = t.ops.construct();
  t.ops.assign(v.ptr(), zero);
  t.ops.destroy(zero);
}

void Mask(const record::Ref& v, bool always) {
  if (v.kind() == record::Kind::kString) {
    if (always || !v.GetString().empty()) (void)v.SetString(kRedacted);
    return;
  }
  if (&v.type() == &record::TypeOf<formulate::Password>()) {
    auto& p = v.As<formulate::Password>();
    if (always || !p.empty()) p = formulate::Password(kRedacted);
    return;
  }
  // An optional secret stays absent or present, as it was (a password override).
  if (v.kind() == record::Kind::kOptional && v.type().elem().kind == record::Kind::kString) {
    if (v.HasValue()) Mask(v.Value(), always);
    return;
  }
  SetZero(v);
}

void Walk(const record::Ref& v) {
  if (!v) return;
  switch (v.kind()) {
    case record::Kind::kRecord:
      for (const record::Field& f : v.type().fields) {
        record::Ref field = v.FieldAt(f);
        if (&f.type() == &record::TypeOf<formulate::Password>()) {
          Mask(field, true);
        } else if (f.Tag("debug") == "-") {
          SetZero(field);
        } else if (f.Secret()) {
          Mask(field, false);
        } else {
          Walk(field);
        }
      }
      return;
    case record::Kind::kOptional:
      if (!v.HasValue() && v.type().elem().kind == record::Kind::kRecord) v.Emplace();
      Walk(v.Value());
      return;
    case record::Kind::kList:
      for (size_t i = 0; i < v.Len(); ++i) Walk(v.Index(i));
      return;
    case record::Kind::kMap:
      v.ForEachEntry([](record::Ref, record::Ref value) { Walk(value); });
      return;
    case record::Kind::kAny:
      Walk(v.AnyValue());
      return;
    default:
      return;
  }
}

// ---- JSON of entries ----

std::string Indented(const nlohmann::ordered_json& j) { return apiutil::EncodeJSON(j); }

Expected<std::string> IndentedRecord(record::Ref v) {
  auto compact = record::Encode(v);
  if (!compact) return Unexpected(compact.error());
  auto parsed = nlohmann::ordered_json::parse(*compact, nullptr, false);
  if (parsed.is_discarded()) return Unexpected(record::ErrEncode);
  return Indented(parsed);
}

// ---- The archive ----

// An archive written at Close; each entry is staged as a file of its own so
// that only the entry being added is in memory.
class Archive {
 public:
  Archive(std::string path, std::string staging) : path_(std::move(path)), staging_(std::move(staging)) {}
  ~Archive() {
    if (zip_) zip_discard(zip_);
  }

  Status Open() {
    int err = 0;
    zip_ = zip_open(path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!zip_) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, err);
      Error e = ErrZip.Wrapf("open {}: {}", path_, zip_error_strerror(&ze));
      zip_error_fini(&ze);
      return Unexpected(e);
    }
    return Ok();
  }

  Status Add(const std::string& name, std::string_view content) {
    const std::string staged = fmt::format("{}/{}", staging_, entries_++);
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Unexpected(ErrZip.Wrapf("stage {}: {}", name, std::strerror(errno)));
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int e = errno;
        ::close(fd);
        return Unexpected(ErrZip.Wrapf("stage {}: {}", name, std::strerror(e)));
      }
      done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return Unexpected(ErrZip.Wrapf("stage {}: {}", name, std::strerror(errno)));

    zip_source_t* src = zip_source_file(zip_, staged.c_str(), 0, -1);
    if (!src) return Unexpected(ErrZip.Wrapf("add {}: {}", name, zip_strerror(zip_)));
    zip_int64_t index = zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(src);
      return Unexpected(ErrZip.Wrapf("add {}: {}", name, zip_strerror(zip_)));
    }
    if (zip_set_file_compression(zip_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
      return Unexpected(ErrZip.Wrapf("compress {}: {}", name, zip_strerror(zip_)));
    }
    return Ok();
  }

  Status Close() {
    if (zip_close(zip_) != 0) return Unexpected(ErrZip.Wrapf("write {}: {}", path_, zip_strerror(zip_)));
    zip_ = nullptr;
    if (::chmod(path_.c_str(), 0600) != 0) return Unexpected(ErrZip.Wrapf("chmod {}: {}", path_, std::strerror(errno)));
    return Ok();
  }

 private:
  std::string path_;
  std::string staging_;
  zip_t* zip_ = nullptr;
  int entries_ = 0;
};

// A configuration file's location as a path inside the archive: relative, no
// ".." parts; empty when it cannot be one.
std::string EntryPath(std::string_view location) {
  std::filesystem::path p = std::filesystem::path(std::string(location)).lexically_normal();
  if (p.empty() || p.is_absolute()) return {};
  for (const auto& part : p) {
    if (part == "..") return {};
  }
  return p.generic_string();
}

// A private folder, removed with everything in it when this goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvalo-debug-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;  // 0700
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string BundleTime(const Time& t) {
  Time::Civil c = t.Fields();
  return fmt::format("{:04d}-{:02d}-{:02d}_{:02d}_{:02d}", c.year, c.month, c.day, c.hour, c.minute);
}

}  // namespace

void RedactPasswords(record::Ref value) { Walk(value); }

void RedactConfigData(ConfigData& data) {
  if (auto* p = dynamic_cast<PlainTextPasswords*>(&data)) p->RedactPlainTextPasswords(kRedacted);
}

ManagerConfig RedactConfig(const ManagerConfig& config) {
  ManagerConfig c = config;
  c.Steam.UserName = kRedacted;
  c.Steam.Password = kRedacted;
  c.HTTP.SessionKey = kRedacted;
  c.Accounts.AdminPasswordOverride = kRedacted;
  c.Accounts.InitialAdminPassword = kRedacted;
  // The other secret-marked fields (the reCAPTCHA key) are masked when they are set.
  RedactPasswords(record::Ref::Of(c));
  return c;
}

std::string RedactDiff(std::string_view diff, const std::set<std::string, std::less<>>& secret_keys) {
  std::string out;
  out.reserve(diff.size());
  int skip_depth = 0;  // inside a masked object or array value
  size_t pos = 0;
  while (pos < diff.size()) {
    size_t end = diff.find('\n', pos);
    const bool has_nl = end != std::string_view::npos;
    std::string_view line = diff.substr(pos, has_nl ? end - pos : std::string_view::npos);
    pos = has_nl ? end + 1 : diff.size();

    if (skip_depth > 0) {
      for (char ch : line) {
        if (ch == '{' || ch == '[') ++skip_depth;
        if (ch == '}' || ch == ']') --skip_depth;
      }
      if (skip_depth > 0) continue;
      skip_depth = 0;
      // The closing line of the masked value carries its comma.
      if (!line.empty() && line.back() == ',' && out.size() >= 2 && out[out.size() - 2] != ',') {
        out.insert(out.size() - 1, ",");
      }
      continue;
    }

    // "<marker><indent>\"key\": value[,]"
    size_t i = line.empty() ? 0 : 1;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    bool masked = false;
    if (i < line.size() && line[i] == '"') {
      size_t k = i + 1;
      std::string key;
      bool closed = false;
      while (k < line.size()) {
        if (line[k] == '\\' && k + 1 < line.size()) {
          key.push_back(line[k + 1]);
          k += 2;
          continue;
        }
        if (line[k] == '"') {
          closed = true;
          break;
        }
        key.push_back(line[k++]);
      }
      if (closed && k + 2 < line.size() && line.substr(k + 1, 2) == ": " && secret_keys.count(key)) {
        std::string_view value = line.substr(k + 3);
        const bool comma = !value.empty() && value.back() == ',';
        out.append(line.substr(0, k + 3));
        out.append("\"_redacted_\"");
        if (comma) out.push_back(',');
        if (!value.empty() && (value.front() == '{' || value.front() == '[')) {
          for (char ch : value) {
            if (ch == '{' || ch == '[') ++skip_depth;
            if (ch == '}' || ch == ']') --skip_depth;
          }
        }
        masked = true;
      }
    }
    if (!masked) out.append(line);
    if (has_nl) out.push_back('\n');
  }
  return out;
}

Status Debugger::BuildDebugInfo(const std::string& path) const {
  TempDir staging;
  if (staging.path().empty()) return Unexpected(ErrZip.Wrapf("staging folder: {}", std::strerror(errno)));
  Archive zip(path, staging.path());
  ORVALO_TRY(zip.Open());

  if (deps_.fleet) {
    for (const ServerPtr& server : deps_.fleet->GetServers()) {
      const std::string folder = fmt::format("server_{}", server->GetID());
      ServerStore& store = *server->GetStore();

      auto notifications = store.GetNotificationOptions();
      if (!notifications) return Unexpected(notifications.error());
      notifications->DiscordWebhookURL = kRedacted;
      notifications->DiscordWebhookToken = kRedacted;
      RedactPasswords(record::Ref::Of(*notifications));

      ConfigFile options = deps_.game->DefaultServerConfig();
      if (options.Data) {
        record::Json stored;
        if (store.LoadServerOptions(stored) && !stored.is_null()) {
          (void)options.Data->FromJSON(stored);  // the defaults stand on error
        }
        RedactConfigData(*options.Data);
      }

      std::optional<Preset> preset;
      if (auto last = store.LoadLastPreset(); last) {
        preset = std::move(*last);
      } else if (!last.error().Is(ErrFileNotFound)) {
        logging::WithError(last.error()).WithField("server", server->GetID()).Warnf("Could not load last preset");
      }

      if (preset) {
        RedactPasswords(record::Ref::Of(*preset));
        auto files = server->GetGame()->FinalConfigFiles(options, *preset);
        if (files) {
          for (const ConfigFile& f : *files) {
            std::string where = EntryPath(f.Location);
            if (where.empty() || !f.Data || !f.Encoder) continue;
            RedactConfigData(*f.Data);
            std::string text;
            if (!f.Encoder(*f.Data, text)) continue;
            ORVALO_TRY(zip.Add(fmt::format("{}/current_config/{}", folder, where), text));
          }
        } else {
          logging::WithError(files.error()).WithField("server", server->GetID()).Warnf("Could not build config files");
        }
      }

      auto n = IndentedRecord(record::Ref::Of(*notifications));
      if (!n) return Unexpected(n.error());
      ORVALO_TRY(zip.Add(folder + "/notification_options.json", *n));

      if (preset) {
        auto p = IndentedRecord(record::Ref::Of(*preset));
        if (!p) return Unexpected(p.error());
        ORVALO_TRY(zip.Add(folder + "/current_preset.json", *p));
      } else {
        ORVALO_TRY(zip.Add(folder + "/current_preset.json", Indented(nullptr)));
      }

      ORVALO_TRY(zip.Add(folder + "/server_options.json",
                         apiutil::EncodeJSON(options.Data ? options.Data->ToJSON() : record::Json())));

      const auto& viewer = server->GetLogViewer();
      ORVALO_TRY(zip.Add(folder + "/server.log", viewer ? viewer->GetLogs(logview::LogType::kServer) : ""));
    }
  }

  ORVALO_TRY(zip.Add("health_check.json", Indented(deps_.health ? deps_.health->BuildHealthCheckResponse().ToJSON()
                                                           : nlohmann::ordered_json())));

  if (auto opts = deps_.store->LoadManagerOptions(); opts) {
    RedactPasswords(record::Ref::Of(*opts));
    auto text = IndentedRecord(record::Ref::Of(*opts));
    if (!text) return Unexpected(text.error());
    ORVALO_TRY(zip.Add("manager_options.json", *text));
  } else {
    ORVALO_TRY(zip.Add("manager_options.json", Indented(nullptr)));
  }

  auto audit_page = deps_.store->ListAuditEntries(-1);
  if (!audit_page) return Unexpected(audit_page.error());
  std::vector<audit::LogEntry>& entries = audit_page->entries;
  for (audit::LogEntry& e : entries) e.Diff = RedactDiff(e.Diff, record::SecretKeys());
  auto audit_text = IndentedRecord(record::Ref::Of(entries));
  if (!audit_text) return Unexpected(audit_text.error());
  ORVALO_TRY(zip.Add("audit_logs.json", *audit_text));
  audit_text->clear();
  audit_text->shrink_to_fit();

  ManagerConfig config = Config() ? RedactConfig(*Config()) : ManagerConfig{};
  auto config_text = IndentedRecord(record::Ref::Of(config));
  if (!config_text) return Unexpected(config_text.error());
  ORVALO_TRY(zip.Add("gridwarden_config.json", *config_text));

  ORVALO_TRY(zip.Add("manager.log",
                     deps_.manager_log_viewer ? deps_.manager_log_viewer->GetLogs(logview::LogType::kManager) : ""));
  return zip.Close();
}

void Debugger::ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r) {
  TempDir dir;
  Status built = dir.path().empty() ? Status(Unexpected(ErrZip.Wrapf("temporary folder: {}", std::strerror(errno))))
                                    : BuildDebugInfo(dir.path() + "/bundle.zip");
  std::ifstream in;
  if (built) {
    in.open(dir.path() + "/bundle.zip", std::ios::binary);
    if (!in) built = Unexpected(ErrZip.Wrap("reopen the archive"));
  }
  if (!built) return pages::ServerError(w, r, built.error(), "Could not build debug information");
  w.Header().Set("Content-Disposition",
                 fmt::format("attachment;filename=\"gridwarden_debug_bundle_{}.zip\"", BundleTime(Time::Now())));
  w.Header().Set("Content-Type", "application/zip");
  w.WriteHeader(200);
  std::string buf(64 * 1024, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    w.Write(std::string_view(buf.data(), static_cast<size_t>(got)));
  }
}

void DebugBundleRoutes(Registrar& reg, const std::shared_ptr<Debugger>& h) {
  reg.Root().Get("/debug/bundle",
                 reg.Access().MustHave(PermissionServerLogsDownloadDebugBundle, Endpoint(h, &Debugger::ServeHTTP)));
}

}  // namespace orvalo
