#pragma once
// The program's field validators, registered on every decoder under their tag
// names. The password and port checks see the whole posted form and judge
// several fields together; each decoder needs its own instances of those.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "libs/core/context.h"
#include "libs/formulate/decoder.h"
#include "libs/httpclient/httpclient.h"
#include "libs/recaptcha/recaptcha.h"

namespace orvalo::formhelpers::validators {

using formulate::FormValues;
using formulate::ValidatorKey;
using Verdict = std::pair<bool, std::string>;

// Given to a text validator handed anything but plain text.
inline constexpr std::string_view kInvalidType = "Invalid Type";

inline constexpr std::string_view kServerNameMessage =
    "Server Name cannot be empty. This name is displayed in the navigation bar and can be used in the Server Name "
    "Template.";
inline constexpr std::string_view kServerNameTemplateMessage =
    "Server Name Template cannot be empty. This name is displayed in the lobby, use {{ .ServerName }} to set to "
    "equal Server Name defined above.";
inline constexpr std::string_view kCopyrightMessage =
    "This customisation intends to hide or modify our copyright. We do not permit this. Please respect the software "
    "you have purchased and the developers who maintain it.";
inline constexpr std::string_view kURLMessage =
    "Failed to verify URL. Please check that this is a full URL that begins with https:// or http://";
inline constexpr std::string_view kAllowOriginMessage =
    "API Access Control Allow Origin cannot be null, please set a value or leave the field empty.";
inline constexpr std::string_view kPasswordsMessage =
    "Driver Password, Spectator Password and Admin Password must all be unique. Please make sure that these "
    "passwords are set to different values.";
inline constexpr std::string_view kPortsMessage =
    "TCP Port and UDP Port must be set to the same value for server connections to work correctly.";
inline constexpr std::string_view kRecaptchaMessage = recaptcha::kMessage;
// Followed by the parser's error text.
inline constexpr std::string_view kTemplateSyntaxMessage = "Failed to parse the template. Error: ";

// The game server's password fields, judged together under one tag.
inline constexpr std::string_view kPasswordsTag = "ravuv.passwords";
inline constexpr std::string_view kServerPasswordKey = "ServerOptions.ServerDetailsSection.DriverPassword";
inline constexpr std::string_view kAdminPasswordKey = "ServerOptions.ServerDetailsSection.AdminPassword";
inline constexpr std::string_view kSpectatorPasswordKey = "ServerOptions.ServerDetailsSection.SpectatorPassword";
inline constexpr std::string_view kTCPPortKey = "ServerOptions.NetworkSettingsSection.TCPPort";
inline constexpr std::string_view kUDPPortKey = "ServerOptions.NetworkSettingsSection.UDPPort";

// Whether a custom style sheet or text tries to hide or alter the footer's
// copyright (also used by a data migration to clear stored ones).
bool MatchesCopyrightPattern(std::string_view text);

// "template_syntax": the text parses as a page template.
class TemplateSyntaxValidator : public formulate::Validator {
 public:
  ValidatorKey TagName() const override { return "template_syntax"; }
  Verdict Validate(record::Ref value) override;
};

// "server_name": not empty.
class ServerNameValidator : public formulate::Validator {
 public:
  ValidatorKey TagName() const override { return "server_name"; }
  Verdict Validate(record::Ref value) override;
};

// "server_name_template": not empty.
class ServerNameTemplateValidator : public formulate::Validator {
 public:
  ValidatorKey TagName() const override { return "server_name_template"; }
  Verdict Validate(record::Ref value) override;
};

// "copyright": empty, or the copyright pattern finds nothing.
class CopyrightValidator : public formulate::Validator {
 public:
  ValidatorKey TagName() const override { return "copyright"; }
  Verdict Validate(record::Ref value) override;
};

// "url": empty, or a well-formed URL beginning with "https://" or "http://".
class URLValidator : public formulate::Validator {
 public:
  ValidatorKey TagName() const override { return "url"; }
  Verdict Validate(record::Ref value) override;
};

inline constexpr std::string_view kOptionMessage = "Please choose one of the options.";

// "option": the value of a select is one of its options (a posted value the
// page never offered).
class OptionValidator : public formulate::Validator {
 public:
  ValidatorKey TagName() const override { return "option"; }
  Verdict Validate(record::Ref value) override;
};

// "allow_origin": anything but exactly "null".
class AllowOriginValidator : public formulate::Validator {
 public:
  ValidatorKey TagName() const override { return "allow_origin"; }
  Verdict Validate(record::Ref value) override;
};

// Three posted passwords of which no two non-empty ones may be equal. The
// verdict ignores the field's value, so every field of the tag gets it.
class PasswordsValidator : public formulate::FormAwareValidator {
 public:
  PasswordsValidator(std::string tag_name, std::string validation_message, std::string server_password_key,
                     std::string admin_password_key, std::string spectator_password_key);

  ValidatorKey TagName() const override { return tagName; }
  void SetForm(const FormValues& form) override;
  Verdict Validate(record::Ref value) override;

 private:
  std::string tagName;
  std::string validationMessage;
  std::string serverPasswordKey;
  std::string adminPasswordKey;
  std::string spectatorPasswordKey;
  std::string serverPassword;
  std::string adminPassword;
  std::string spectatorPassword;
};

std::shared_ptr<PasswordsValidator> NewPasswordsValidator(std::string tag_name, std::string validation_message,
                                                          std::string server_password_key,
                                                          std::string admin_password_key,
                                                          std::string spectator_password_key);

// "ravuv.ports": the posted TCP and UDP port texts are equal.
class RAVUVPortValidator : public formulate::FormAwareValidator {
 public:
  ValidatorKey TagName() const override { return "ravuv.ports"; }
  void SetForm(const FormValues& form) override;
  Verdict Validate(record::Ref value) override;

 private:
  std::string tcpPort;
  std::string udpPort;
};

// "recaptcha": the reCAPTCHA service confirms the token of the form's reCAPTCHA
// box (a record with a text field Token). One request per call, no retry.
class RecaptchaValidator : public formulate::Validator {
 public:
  // client empty: a new libcurl client. ctx cancels a verification in flight
  // (the request's context).
  explicit RecaptchaValidator(std::string secret_key, std::shared_ptr<httpclient::HttpClient> client = nullptr,
                              recaptcha::Options options = {}, Context ctx = {});

  ValidatorKey TagName() const override { return "recaptcha"; }
  Verdict Validate(record::Ref value) override;

  const std::string SecretKey;

 private:
  recaptcha::Verifier verifier_;
  Context ctx_;
};

}  // namespace orvalo::formhelpers::validators
