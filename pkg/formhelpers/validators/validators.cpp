/*
 * Judges decoded form values and answers with a pass flag and a message, which is empty on a pass.
 * The text checks first fetch the string through Text, refuse any other type, then apply their own
 * rule. The password and port checks ignore the value and compare copies taken from the posted
 * form, so SetForm has to run before Validate. The select check works through hooks registered for
 * the value's type. The reCAPTCHA check sends a token to a remote service, so its Validate can
 * wait on the network.
 */
#include "pkg/formhelpers/validators/validators.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "libs/views/template.h"

namespace orvalo::formhelpers::validators {

namespace {

// The footer and its copyright, and the maker's name and domain (the dot is
// left unescaped on purpose: it catches look-alike spellings too).
const re2::RE2& CopyrightPattern() {
  static const re2::RE2 pattern(
      R"(footer|footer-copyright|footer-links|container(-fluid)?\s*:(last-child|nth-child)|Halvorn Servers|halvornservers.com)");
  return pattern;
}
// Compiled at start-up, not on the first form that needs it.
[[maybe_unused]] const bool kCopyrightCompiled = CopyrightPattern().ok();

// Types are compared by identity, so a text-like type such as formulate::Password is refused just
// as a number is. The emptiness test comes first so that type() is not asked of an empty
// reference. The pointer refers to the caller's value and must not outlive it.
const std::string* Text(record::Ref v) {
  if (!v || &v.type() != &record::TypeOf<std::string>()) return nullptr;
  return &v.As<std::string>();
}

Verdict Pass() { return {true, ""}; }
Verdict Fail(std::string_view message) { return {false, std::string(message)}; }

// A missing key, an empty list and an empty first value all come back as "", so callers cannot
// tell them apart. Later values are ignored: {"a", "b"} gives "a".
std::string FirstValue(const FormValues& form, std::string_view key) {
  auto it = form.find(std::string(key));
  if (it == form.end() || it->second.empty()) return "";
  return it->second.front();
}

// The cast is needed because the cctype functions are undefined for negative values, which a
// signed char holds for bytes from 0x80 up.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool ValidHostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// A URL reference that reads: no control characters, whole percent escapes, and
// an authority of host and optional numeric port.
bool WellFormedURL(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, since a byte such as 0xC3 would be negative as a signed char and count as a
    // control character below 0x20.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // The length is tested before the digits are read. In "a%2" the sign is at index 1, and 1 + 2
    // reaches the size 3, so s[i + 2] is not touched.
    if (c == '%' && (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))) return false;
  }
  size_t scheme_end = s.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view rest = s.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host contains colons of its own, so its port is looked for after the closing
  // bracket: [::1]:443 leaves ":443".
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    // The last colon splits off the port: example.com:80a gives the port "80a", which the digit
    // loop refuses. An earlier colon stays in the host and fails ValidHostChar.
    if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    for (char c : host) {
      if (!ValidHostChar(c)) return false;
    }
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

bool MatchesCopyrightPattern(std::string_view text) {
  // PartialMatch searches anywhere in the text, and case counts: "x footer y" matches, "FOOTER"
  // does not.
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), CopyrightPattern());
}

Verdict TemplateSyntaxValidator::Validate(record::Ref value) {
  const std::string* text = Text(value);
  if (!text) return Fail(kInvalidType);
  // The text is parsed but not executed, so names it refers to need not exist. A new set for each
  // call keeps the definitions of one text out of the next.
  views::Set set = views::Set::HTML();
  if (auto st = set.Parse("template", *text); !st) {
    return Fail(std::string(kTemplateSyntaxMessage) + st.error().Message());
  }
  return Pass();
}

Verdict ServerNameValidator::Validate(record::Ref value) {
  const std::string* text = Text(value);
  if (!text) return Fail(kInvalidType);
  return text->empty() ? Fail(kServerNameMessage) : Pass();
}

Verdict ServerNameTemplateValidator::Validate(record::Ref value) {
  const std::string* text = Text(value);
  if (!text) return Fail(kInvalidType);
  return text->empty() ? Fail(kServerNameTemplateMessage) : Pass();
}

Verdict CopyrightValidator::Validate(record::Ref value) {
  const std::string* text = Text(value);
  if (!text) return Fail(kInvalidType);
  if (text->empty() || !MatchesCopyrightPattern(*text)) return Pass();
  return Fail(kCopyrightMessage);
}

Verdict URLValidator::Validate(record::Ref value) {
  const std::string* text = Text(value);
  if (!text) return Fail(kInvalidType);
  if (text->empty()) return Pass();
  std::string_view s = *text;
  bool scheme = s.rfind("https://", 0) == 0 || s.rfind("http://", 0) == 0;
  return scheme && WellFormedURL(s) ? Pass() : Fail(kURLMessage);
}

Verdict AllowOriginValidator::Validate(record::Ref value) {
  const std::string* text = Text(value);
  if (!text) return Fail(kInvalidType);
  return *text == "null" ? Fail(kAllowOriginMessage) : Pass();
}

PasswordsValidator::PasswordsValidator(std::string tag_name, std::string validation_message,
                                       std::string server_password_key, std::string admin_password_key,
                                       std::string spectator_password_key)
    : tagName(std::move(tag_name)),
      validationMessage(std::move(validation_message)),
      serverPasswordKey(std::move(server_password_key)),
      adminPasswordKey(std::move(admin_password_key)),
      spectatorPasswordKey(std::move(spectator_password_key)) {}

std::shared_ptr<PasswordsValidator> NewPasswordsValidator(std::string tag_name, std::string validation_message,
                                                          std::string server_password_key,
                                                          std::string admin_password_key,
                                                          std::string spectator_password_key) {
  return std::make_shared<PasswordsValidator>(std::move(tag_name), std::move(validation_message),
                                              std::move(server_password_key), std::move(admin_password_key),
                                              std::move(spectator_password_key));
}

// Overwrites all three copies, with "" for absent fields, so nothing from an earlier form remains.
void PasswordsValidator::SetForm(const FormValues& form) {
  serverPassword = FirstValue(form, serverPasswordKey);
  adminPassword = FirstValue(form, adminPasswordKey);
  spectatorPassword = FirstValue(form, spectatorPasswordKey);
}

Verdict PasswordsValidator::Validate(record::Ref) {
  const std::string* all[] = {&serverPassword, &adminPassword, &spectatorPassword};
  // Compares the pairs 0-1, 0-2 and 1-2. Testing one side for emptiness is enough, because equal
  // strings are either both empty or both not.
  for (size_t i = 0; i < 3; ++i) {
    for (size_t j = i + 1; j < 3; ++j) {
      if (!all[i]->empty() && *all[i] == *all[j]) return Fail(validationMessage);
    }
  }
  return Pass();
}

void RAVUVPortValidator::SetForm(const FormValues& form) {
  tcpPort = FirstValue(form, kTCPPortKey);
  udpPort = FirstValue(form, kUDPPortKey);
}

// Compares text, not numbers: "08" and "8" differ. Two absent ports are both "" and pass, while
// one absent port fails.
Verdict RAVUVPortValidator::Validate(record::Ref) { return tcpPort == udpPort ? Pass() : Fail(kPortsMessage); }

RecaptchaValidator::RecaptchaValidator(std::string secret_key, std::shared_ptr<httpclient::HttpClient> client,
                                       recaptcha::Options options, Context ctx)
    : SecretKey(std::move(secret_key)),
      verifier_(SecretKey, std::move(client), std::move(options)),
      ctx_(std::move(ctx)) {}

Verdict RecaptchaValidator::Validate(record::Ref value) {
  // An optional box is replaced by its content before the kind is checked. An empty one fails
  // without a request.
  if (value && value.kind() == record::Kind::kOptional) value = value.Value();
  if (!value || value.kind() != record::Kind::kRecord) return Fail(kRecaptchaMessage);
  record::Ref token = value.Field("Token");
  const std::string* text = Text(token);
  if (!text) return Fail(kRecaptchaMessage);
  // Every failure (refusal, unreachable service, late or unreadable answer) is the same to the user.
  return verifier_.Verify(ctx_, *text) ? Pass() : Fail(kRecaptchaMessage);
}

Verdict OptionValidator::Validate(record::Ref value) {
  const formulate::ElementHooks* hooks = value ? formulate::HooksFor(value.type()) : nullptr;
  if (!hooks || !hooks->select) return Fail(kInvalidType);
  const formulate::Select* select = hooks->select(value.ptr());
  std::vector<formulate::Option> options = select->SelectOptions();
  // Options are turned into text, since the selected values are strings. One unknown choice fails
  // the whole select, and with nothing selected the verdict is a pass.
  for (const std::string& chosen : select->SelectedValues()) {
    bool offered = std::any_of(options.begin(), options.end(),
                               [&](const formulate::Option& o) { return formulate::ToString(o.Value.ref()) == chosen; });
    if (!offered) return Fail(kOptionMessage);
  }
  return Pass();
}

}  // namespace orvalo::formhelpers::validators
