#pragma once
// The validation store that carries a rejected post across its redirect: the
// messages in a signed cookie session, the posted record in an owner-only
// temporary file that the session names by a random token. Read once, then gone.

#include <filesystem>
#include <string>

#include "libs/cookiesession/cookiesession.h"
#include "libs/core/duration.h"
#include "libs/formulate/store.h"

namespace orvalo::formulate::sessions {

inline constexpr const char* kFormValueKey = "form_value";
inline constexpr const char* kFilePrefix = "formulate_val_";

extern const Error ErrTypeAssertion;  // "sessions: validation error type assertion failed"
extern const Error ErrInvalidValue;   // "sessions: invalid value"

class Store : public ValidationStore {
 public:
  // temp_dir: where the record files go; empty is the system's temporary directory.
  Store(httpd::Request& r, httpd::ResponseWriter& w, cookiesession::Store& sessions, std::string session_name,
        std::filesystem::path temp_dir = {});

  Status AddValidationError(const std::string& name, const ValidationError& e) override;
  Status ClearValidationErrors() override;
  Status GetFormValue(record::Ref target) override;
  Expected<std::vector<ValidationError>> GetValidationErrors(const std::string& name) override;
  Status SetFormValue(record::Ref value) override;

 private:
  cookiesession::Session& Session();
  Status Save(cookiesession::Session& s);
  std::filesystem::path Dir() const;

  httpd::Request& r;
  httpd::ResponseWriter& w;
  cookiesession::Store& sessionsStore;
  std::string sessionName;
  std::filesystem::path tempDir;
};

// Removes this user's "formulate_val_" files in dir (the system's temporary
// directory when empty) last changed more than max_age ago; they hold posted
// values, passwords among them. Answers how many were removed.
int CleanUpTemporaryFiles(std::filesystem::path dir = {}, Duration max_age = Duration::Hours(24));

}  // namespace orvalo::formulate::sessions
