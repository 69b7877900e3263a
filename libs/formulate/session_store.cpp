/*
 * Splits a rejected post between the session and a file, and puts it together again on the next
 * request. SetFormValue encodes the record, writes it under a fresh token and then stores the
 * token in the session; GetFormValue follows that token back, deletes the file and forgets the
 * token. Messages sit in the same session as string lists under their element names. Methods that
 * change the session fetch it through Session() and finish with Save(). CleanUpTemporaryFiles
 * works apart from any session and collects files that were never read back.
 */
#include "libs/formulate/session_store.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "libs/record/json.h"

namespace orvalo::formulate::sessions {

const Error ErrTypeAssertion = Error::New("sessions: validation error type assertion failed");
const Error ErrInvalidValue = Error::New("sessions: invalid value");

namespace {

// Shared by NewToken and ValidToken, so the length written and the length accepted stay in step:
// 16 bytes give 32 hex digits.
constexpr size_t kTokenBytes = 16;

// RAND_bytes reports success with 1; any other result becomes an error instead of a guessable
// token.
Expected<std::string> NewToken() {
  unsigned char buf[kTokenBytes];
  if (RAND_bytes(buf, sizeof buf) != 1) return Unexpected(Error::New("sessions: no random bytes"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : buf) {
    // High half first: 0x3c gives 3 and then 12, which is "3c".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The token comes back in a cookie and becomes part of a path, so it is checked first. With 32
// characters from 0-9 and a-f, no slash or dot can get in. Upper case is refused because NewToken
// never writes it.
bool ValidToken(std::string_view t) {
  if (t.size() != kTokenBytes * 2) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads errno, so call it before anything else that may change errno.
Error Errno(std::string_view what) { return Error::Format("sessions: {}: {}", what, std::strerror(errno)); }

}  // namespace

Store::Store(httpd::Request& req, httpd::ResponseWriter& rw, cookiesession::Store& sessions, std::string session_name,
             std::filesystem::path temp_dir)
    : r(req), w(rw), sessionsStore(sessions), sessionName(std::move(session_name)), tempDir(std::move(temp_dir)) {}

// The cookie options are set on each fetch, so they are in place whichever method saves. Lax still
// lets the browser send the cookie when a redirect leads to a page by GET.
cookiesession::Session& Store::Session() {
  auto& s = sessionsStore.Get(r, sessionName);
  s.options.same_site = "Lax";
  s.options.http_only = true;
  return s;
}

Status Store::Save(cookiesession::Session& s) { return sessionsStore.Save(r, w, s); }

std::filesystem::path Store::Dir() const {
  if (!tempDir.empty()) return tempDir;
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}

// An unknown name gives an empty list, while a value of another type is an error. Just the message
// text comes back; the other part of ValidationError stays empty.
Expected<std::vector<ValidationError>> Store::GetValidationErrors(const std::string& name) {
  auto& s = Session();
  auto it = s.values.find(name);
  if (it == s.values.end()) return std::vector<ValidationError>{};
  const auto* list = std::get_if<std::vector<std::string>>(&it->second);
  if (!list) return Unexpected(ErrTypeAssertion);
  std::vector<ValidationError> out;
  for (const auto& m : *list) out.push_back(ValidationError{m, {}});
  return out;
}

Status Store::AddValidationError(const std::string& name, const ValidationError& e) {
  auto& s = Session();
  std::vector<std::string> list;
  if (auto it = s.values.find(name); it != s.values.end()) {
    const auto* l = std::get_if<std::vector<std::string>>(&it->second);
    if (!l) return Unexpected(ErrTypeAssertion);
    list = *l;
  }
  // Only the message: the failing value may be a password.
  list.push_back(e.Error);
  s.Set(name, std::move(list));
  return Save(s);
}

// This drops the form value token along with the messages, so GetFormValue has to run before it.
Status Store::ClearValidationErrors() {
  auto& s = Session();
  s.values.clear();
  s.options.max_age = -1;
  return Save(s);
}

Status Store::SetFormValue(record::Ref value) {
  auto json = record::Encode(value);
  if (!json) return Unexpected(json.error());
  auto token = NewToken();
  if (!token) return Unexpected(token.error());
  auto path = Dir() / (std::string(kFilePrefix) + *token);
  // O_EXCL makes the call fail if the name is already taken, so an existing file is never
  // overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(Errno("create form value file"));
  std::string_view rest = *json;
  Status result;
  // write may take fewer bytes than asked: if 4096 of 10000 are taken, the next round offers the
  // remaining 5904.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Unexpected(Errno("write form value file"));
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // close can report a write error that was held back; an earlier error is kept in preference to
  // it.
  if (::close(fd) != 0 && result) result = Unexpected(Errno("close form value file"));
  if (!result) return result;
  auto& s = Session();
  // The session learns the token after the file is complete and closed. Setting it replaces the
  // token of an earlier post, whose file then waits for CleanUpTemporaryFiles.
  s.Set(kFormValueKey, *token);
  return Save(s);
}

// Success and failure both end by erasing the token and saving, so a bad token is not tried again.
Status Store::GetFormValue(record::Ref target) {
  auto& s = Session();
  Status result;
  const auto* token = s.Get<std::string>(kFormValueKey);
  if (!token || !ValidToken(*token)) {
    result = Unexpected(ErrInvalidValue);
  } else {
    auto path = Dir() / (std::string(kFilePrefix) + *token);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      result = Unexpected(Errno("open form value file"));
    } else {
      std::string text;
      char buf[8192];
      while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          result = Unexpected(Errno("read form value file"));
          break;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      ::unlink(path.c_str());
      // The file is already unlinked here, so a record that fails to decode cannot be read a
      // second time.
      if (result) result = record::Decode(text, target);
    }
  }
  s.Erase(kFormValueKey);
  Status saved = Save(s);
  // A read error takes precedence; a failed save is reported when the read itself went well.
  if (result && !saved) return saved;
  return result;
}

int CleanUpTemporaryFiles(std::filesystem::path dir, Duration max_age) {
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
  }
  int removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  // With the default of 24 hours, a clock at 100000 gives a cutoff of 13600: a file changed at
  // 13600 stays, one changed at 13599 goes.
  std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(max_age.WholeSeconds());
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.rfind(kFilePrefix, 0) != 0) continue;
    struct stat st {};
    // lstat describes a link itself, so symbolic links are not regular files here and are passed
    // over.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (st.st_mtime >= cutoff) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace orvalo::formulate::sessions
