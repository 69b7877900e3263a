/*
 * Checks the verdicts of the field validators, both the flag and the message shown to the user.
 * The text validators run through tables of inputs, while the password and port validators are
 * first given a posted form with SetForm and then run once more inside a real decoder. The
 * reCAPTCHA validator talks to a small HTTP service on loopback that records what it receives, so
 * the tests can check the request as well as the verdict. Its default address and time limit are
 * checked with a client function that answers without any network.
 */
#include "pkg/formhelpers/validators/validators.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "libs/httpclient/testserver.h"
#include "pkg/formhelpers/elems/recaptcha.h"

namespace orvalo::formhelpers::validators {
namespace {

struct Case {
  std::string in;
  bool pass;
};

// Runs one text validator over its table. A passing row must also return an empty message, so a
// stray text on success is caught.
void RunTable(formulate::Validator& v, std::string_view message, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The rows are const, so the reference is taken to a local copy, which lives until Validate
    // has returned.
    std::string text = c.in;
    auto [ok, msg] = v.Validate(record::Ref::Of(text));
    EXPECT_EQ(ok, c.pass) << v.TagName() << ": \"" << c.in << '"';
    EXPECT_EQ(msg, c.pass ? "" : std::string(message)) << v.TagName() << ": \"" << c.in << '"';
  }
}

// Field tags refer to validators by these strings, as in validators:"ravuv.ports" further down, so
// a name changed in the class has to be changed in the tags too. Building the reCAPTCHA validator
// here sends nothing, as a request is made only in Validate.
TEST(Validators, TagNames) {
  EXPECT_EQ(TemplateSyntaxValidator().TagName(), "template_syntax");
  EXPECT_EQ(ServerNameValidator().TagName(), "server_name");
  EXPECT_EQ(ServerNameTemplateValidator().TagName(), "server_name_template");
  EXPECT_EQ(CopyrightValidator().TagName(), "copyright");
  EXPECT_EQ(URLValidator().TagName(), "url");
  EXPECT_EQ(AllowOriginValidator().TagName(), "allow_origin");
  EXPECT_EQ(RAVUVPortValidator().TagName(), "ravuv.ports");
  EXPECT_EQ(RecaptchaValidator("k").TagName(), "recaptcha");
  EXPECT_EQ(NewPasswordsValidator("ravuv.passwords", "m", "a", "b", "c")->TagName(), "ravuv.passwords");
}

// The messages are spelled out instead of taken from the header's constants, so a change of
// wording there fails the test. A single space passes as a name, because the text is not trimmed
// before the emptiness check.
TEST(Validators, ServerNames) {
  ServerNameValidator name;
  RunTable(name,
           "Server Name cannot be empty. This name is displayed in the navigation bar and can be used in the Server "
           "Name Template.",
           {{"", false}, {"My Server", true}, {" ", true}});
  ServerNameTemplateValidator tmpl;
  RunTable(tmpl,
           "Server Name Template cannot be empty. This name is displayed in the lobby, use {{ .ServerName }} to set to "
           "equal Server Name defined above.",
           {{"", false}, {"{{ .ServerName }}", true}});
}

// Empty text is a valid template, so this validator does not make a field required; the server
// name validators do that.
TEST(Validators, TemplateSyntax) {
  TemplateSyntaxValidator v;
  for (std::string ok : {"", "{{ .ServerName }} - Night Racing", "plain text", "{{ if .A }}x{{ end }}"}) {
    auto [pass, msg] = v.Validate(record::Ref::Of(ok));
    EXPECT_TRUE(pass) << ok << ": " << msg;
  }
  // An action that is not closed, a block without its end, and an end without a block.
  for (std::string bad : {"{{ .ServerName ", "{{ if .A }}x", "{{ end }}"}) {
    auto [pass, msg] = v.Validate(record::Ref::Of(bad));
    EXPECT_FALSE(pass) << bad;
    EXPECT_EQ(msg.rfind("Failed to parse the template. Error: ", 0), 0u) << msg;
    // The message has to be longer than the prefix, which shows that the parser's own error text
    // follows it.
    EXPECT_GT(msg.size(), std::string("Failed to parse the template. Error: ").size()) << msg;
  }
}

// The container rows mark the edges of the pattern. Spaces or a tab may stand before the colon,
// but in ".container > :last-child" the '>' breaks the match, and in ".container::before" the
// first colon is followed by another one instead of last-child or nth-child. Case counts, so
// ".Footer" and "halvorn servers" pass.
TEST(Validators, Copyright) {
  CopyrightValidator v;
  RunTable(v,
           "This customisation intends to hide or modify our copyright. We do not permit this. Please respect the "
           "software you have purchased and the developers who maintain it.",
           {
               {"", true},
               {".footer { display: none; }", false},
               {"#footer-links a { color: red }", false},
               {".container:last-child { opacity: 0 }", false},
               {".container-fluid  :nth-child(2) { display:none }", false},
               {".container-fluid\t:last-child{}", false},
               {".container::before { }", true},
               {".container > :last-child {}", true},
               {".Footer { color: blue; }", true},
               {"/* made by Halvorn Servers */", false},
               {"halvorn servers", true},
               {"a[href*='halvornservers.com'] {}", false},
               {"a[href*='halvornserversXcom'] {}", false},
               {"body { background: #111; }", true},
           });
  EXPECT_TRUE(MatchesCopyrightPattern("x footer y"));
  EXPECT_FALSE(MatchesCopyrightPattern("FOOTER"));
}

TEST(Validators, URL) {
  // The refused rows fail at different steps. Wrong, upper-case or absent schemes stop at the
  // prefix test, the escapes "%zz" and "%2" and the bytes 0x01 and 0x7f in the character scan. The
  // space in "exa mple.com" gets through that scan and is caught by the host check, "80a" fails as
  // a port, and "[::1" has no closing bracket. In "\x01icon" the escape ends before the i because
  // that is not a hex digit.
  URLValidator v;
  RunTable(v, "Failed to verify URL. Please check that this is a full URL that begins with https:// or http://",
           {
               {"", true},
               {"https://example.com/favicon.ico", true},
               {"http://example.com:8080/a/b?x=1#y", true},
               {"https://user@[::1]:443/icon.png", true},
               {"https://example.com/a%20b.png", true},
               {"ftp://example.com/favicon.ico", false},
               {"HTTPS://example.com/favicon.ico", false},
               {"Http://example.com/", false},
               {"example.com/favicon.ico", false},
               {"//example.com/favicon.ico", false},
               {"https://example.com/a%zzb", false},
               {"https://example.com/a%2", false},
               {"https://example.com/\x01icon", false},
               {"https://example.com/icon\x7f", false},
               {"https://exa mple.com/", false},
               {"https://example.com:80a/", false},
               {"https://[::1/", false},
           });
}

TEST(Validators, AllowOrigin) {
  // Only the exact text is refused: another case or a trailing space makes it a different value.
  AllowOriginValidator v;
  RunTable(v, "API Access Control Allow Origin cannot be null, please set a value or leave the field empty.",
           {{"null", false}, {"Null", true}, {"", true}, {"*", true}, {"https://a.example", true}, {"null ", true}});
}

// Email and Password hold text but are types of their own, so they are refused like the number.
// The empty reference covers the check made before the type is read. Validators that accept empty
// text, such as the URL one, still refuse a value that is no text at all.
TEST(Validators, TextValidatorsRefuseOtherTypes) {
  TemplateSyntaxValidator t;
  ServerNameValidator n;
  ServerNameTemplateValidator nt;
  CopyrightValidator c;
  URLValidator u;
  AllowOriginValidator a;
  formulate::Validator* all[] = {&t, &n, &nt, &c, &u, &a};
  int64_t number = 5;
  formulate::Email label("a@b.example");
  formulate::Password password("secret");
  for (auto* v : all) {
    for (record::Ref ref : {record::Ref::Of(number), record::Ref::Of(label), record::Ref::Of(password), record::Ref()}) {
      auto [ok, msg] = v->Validate(ref);
      EXPECT_FALSE(ok) << v->TagName();
      EXPECT_EQ(msg, "Invalid Type") << v->TagName();
    }
  }
}

// This text is given to the constructor and expected back from Validate: the message belongs to
// whoever builds the validator and is not fixed in the class.
constexpr const char* kPasswords =
    "Driver Password, Spectator Password and Admin Password must all be unique. Please make sure that these "
    "passwords are set to different values.";

// Empty passwords are left out of the comparison, so several may be blank at once. In "only the
// first value counts" the server's "b" is dropped, leaving "a" against "b", which is a pass.
TEST(Validators, Passwords) {
  struct PCase {
    const char* name;
    std::vector<std::string> server, admin, spectator;  // empty list: not posted
    bool pass;
  } cases[] = {
      {"two differ, third empty", {"a"}, {"b"}, {""}, true},
      {"all differ", {"a"}, {"b"}, {"c"}, true},
      {"server equals admin", {"a"}, {"a"}, {""}, false},
      {"admin equals spectator", {"x"}, {"s"}, {"s"}, false},
      {"server equals spectator", {"s"}, {"x"}, {"s"}, false},
      {"all empty", {""}, {""}, {""}, true},
      {"none posted", {}, {}, {}, true},
      {"only the first value counts", {"a", "b"}, {"b"}, {}, true},
      {"case matters", {"Pass"}, {"pass"}, {}, true},
  };
  for (const auto& c : cases) {
    auto v = NewPasswordsValidator(std::string(kPasswordsTag), kPasswords, std::string(kServerPasswordKey),
                                   std::string(kAdminPasswordKey), std::string(kSpectatorPasswordKey));
    FormValues form;
    // The key is added only for a non-empty list, which keeps a field that was not posted apart
    // from one posted as "".
    if (!c.server.empty()) form[std::string(kServerPasswordKey)] = c.server;
    if (!c.admin.empty()) form[std::string(kAdminPasswordKey)] = c.admin;
    if (!c.spectator.empty()) form[std::string(kSpectatorPasswordKey)] = c.spectator;
    v->SetForm(form);
    // The value is not looked at: every field of the tag gets the same verdict.
    std::string any = "ignored";
    // A text validator would answer "Invalid Type" to an integer; this one must give the same
    // verdict as for the string.
    int64_t n = 0;
    for (record::Ref ref : {record::Ref::Of(any), record::Ref::Of(n)}) {
      auto [ok, msg] = v->Validate(ref);
      EXPECT_EQ(ok, c.pass) << c.name;
      EXPECT_EQ(msg, c.pass ? "" : kPasswords) << c.name;
    }
  }
}

// The ports are compared as text, so "08" and "8" fail although the numbers are equal. Neither
// port posted is a pass, one alone is a failure, and of {"1", "2"} only the "1" is compared.
TEST(Validators, Ports) {
  constexpr const char* kPorts = "TCP Port and UDP Port must be set to the same value for server connections to work correctly.";
  struct PCase {
    std::vector<std::string> tcp, udp;
    bool pass;
  } cases[] = {
      {{"9700"}, {"9700"}, true}, {{"9700"}, {"9701"}, false}, {{"08"}, {"8"}, false},
      {{}, {}, true},             {{"9700"}, {}, false},       {{"1", "2"}, {"1"}, true},
  };
  for (const auto& c : cases) {
    RAVUVPortValidator v;
    FormValues form;
    if (!c.tcp.empty()) form[std::string(kTCPPortKey)] = c.tcp;
    if (!c.udp.empty()) form[std::string(kUDPPortKey)] = c.udp;
    v.SetForm(form);
    std::string any;
    auto [ok, msg] = v.Validate(record::Ref::Of(any));
    EXPECT_EQ(ok, c.pass);
    EXPECT_EQ(msg, c.pass ? "" : kPorts);
  }
}

// The form-aware validators through a real decoder: the message lands under
// every field of the tag, and the typed values are kept.
struct Details {
  std::string DriverPassword;
  std::string AdminPassword;
  std::string SpectatorPassword;
};
// The three fields share one tag, so one validator instance answers for each of them.
ORVALO_RECORD(Details, ORVALO_FIELD(DriverPassword).Tag(R"(validators:"ravuv.passwords")"),
              ORVALO_FIELD(AdminPassword).Tag(R"(validators:"ravuv.passwords")"),
              ORVALO_FIELD(SpectatorPassword).Tag(R"(validators:"ravuv.passwords")"));
struct NetworkSettings {
  std::string TCPPort;
  std::string UDPPort;
};
ORVALO_RECORD(NetworkSettings, ORVALO_FIELD(TCPPort).Tag(R"(validators:"ravuv.ports")"),
              ORVALO_FIELD(UDPPort).Tag(R"(validators:"ravuv.ports")"));
struct Options {
  Details ServerDetailsSection;
  NetworkSettings NetworkSettingsSection;
};
ORVALO_RECORD(Options, ORVALO_FIELD(ServerDetailsSection), ORVALO_FIELD(NetworkSettingsSection));
// The nesting and the member names spell out the posted keys: ServerOptions, then
// ServerDetailsSection, then DriverPassword gives the value of kServerPasswordKey. Renaming a
// member here would break that match.
struct Form {
  Options ServerOptions;
};
ORVALO_RECORD(Form, ORVALO_FIELD(ServerOptions));

// The test does not call SetForm itself. Without the form the stored passwords and ports would all
// be empty and pass, so the errors found below show that the decoder handed it over.
TEST(Validators, FormAwareOnADecoder) {
  FormValues form{
      {std::string(kServerPasswordKey), {"drive"}},
      {std::string(kAdminPasswordKey), {"same"}},
      {std::string(kSpectatorPasswordKey), {"same"}},
      {std::string(kTCPPortKey), {"9700"}},
      {std::string(kUDPPortKey), {"9701"}},
  };
  formulate::HTTPDecoder d(form);
  // Without this setting the last two checks could not rely on the refused values being written to
  // the form.
  d.SetValueOnValidationError(true);
  auto store = std::make_shared<formulate::MemoryValidationStore>();
  d.SetValidationStore(store);
  d.AddValidators({NewPasswordsValidator(std::string(kPasswordsTag), kPasswords, std::string(kServerPasswordKey),
                                         std::string(kAdminPasswordKey), std::string(kSpectatorPasswordKey)),
                   std::make_shared<RAVUVPortValidator>()});
  Form f;
  auto st = d.Decode(f);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(formulate::ErrFormFailedValidation));
  // "drive" is unique, yet its field gets the error too, because the verdict is about the three
  // passwords together. There is one error per field, not one per equal pair.
  for (auto key : {kServerPasswordKey, kAdminPasswordKey, kSpectatorPasswordKey}) {
    auto errs = store->GetValidationErrors(std::string(key));
    ASSERT_TRUE(errs.has_value());
    ASSERT_EQ(errs->size(), 1u) << key;
    EXPECT_EQ((*errs)[0].Error, kPasswords);
  }
  for (auto key : {kTCPPortKey, kUDPPortKey}) {
    auto errs = store->GetValidationErrors(std::string(key));
    ASSERT_TRUE(errs.has_value());
    ASSERT_EQ(errs->size(), 1u) << key;
  }
  // Decoding failed, but the typed values are there, so a page can show them again.
  EXPECT_EQ(f.ServerOptions.ServerDetailsSection.AdminPassword, "same");
  EXPECT_EQ(f.ServerOptions.NetworkSettingsSection.UDPPort, "9701");
}

// The reCAPTCHA box as the form elements describe it.
struct Box {
  std::string SiteKey;
  std::string Token;
};
// The validator finds the token by the field name "Token" in this description; SiteKey plays no
// part in the verdict.
ORVALO_RECORD(Box, ORVALO_FIELD(SiteKey).NotStored(), ORVALO_FIELD(Token).NotStored());

using httpclient::testing::LoopbackServer;
using httpclient::testing::SilentPeer;

// A verification service on loopback: confirms "good-token" under "s3cret".
class FakeService {
 public:
  // The handler reaches the object through this, so a FakeService has to stay where it was built.
  FakeService() : server_([this](httpd::ResponseWriter& w, httpd::Request& r) { Serve(w, r); }) {}

  // A null client means that a real HTTP client is used, so these tests cover the whole request
  // and not just the verdict logic.
  RecaptchaValidator Make(std::string secret = "s3cret") {
    return RecaptchaValidator(std::move(secret), nullptr,
                              recaptcha::Options{server_.URL("/recaptcha/api/siteverify"), Duration::Seconds(10)});
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Returns a copy made under the lock, since a handler on another thread may replace the stored
  // form.
  httpclient::Form LastForm() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // The text is sent for every later request, whatever its secret and token. An empty text brings
  // back the check of both.
  void Reply(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }

 private:
  void Serve(httpd::ResponseWriter& w, httpd::Request& r) {
    std::lock_guard lock(mu_);
    // The call and its form are recorded before the answer is written, so a test sees them as soon
    // as Validate returns.
    ++calls_;
    last_ = httpclient::ParseForm(r.body);
    w.Header().Set("Content-Type", "application/json");
    if (!body_.empty()) {
      w.Write(body_);
      return;
    }
    bool ok = last_.Get("secret") == "s3cret" && last_.Get("response") == "good-token";
    w.Write(ok ? R"({"success": true})" : R"({"success": false, "error-codes": ["invalid-input-response"]})");
  }

  std::mutex mu_;
  int calls_ = 0;
  httpclient::Form last_;
  std::string body_;
  // Declared last, so it is built after the mutex, counter and texts that the handler uses, and
  // destroyed before them.
  LoopbackServer server_;
};

TEST(RecaptchaValidator, AsksTheServiceOncePerCall) {
  FakeService service;
  struct RCase {
    const char* name;
    std::string secret, token;
    bool pass;
  } cases[] = {
      {"confirmed", "s3cret", "good-token", true},
      {"refused", "s3cret", "bad-token", false},
      {"empty token is still sent", "s3cret", "", false},
      {"wrong secret", "other", "good-token", false},
  };
  int calls = 0;
  for (const auto& c : cases) {
    auto v = c.secret == "s3cret" ? service.Make() : service.Make(c.secret);
    EXPECT_EQ(v.SecretKey, c.secret);
    Box b{"site", c.token};
    auto [ok, msg] = v.Validate(record::Ref::Of(b));
    EXPECT_EQ(ok, c.pass) << c.name;
    EXPECT_EQ(msg, c.pass ? "" : "Please complete the reCAPTCHA.") << c.name;
    // Exactly one more request per case, refused ones included, so a failure is not retried. The
    // macro evaluates ++calls once.
    EXPECT_EQ(service.Calls(), ++calls) << c.name;
    // The whole form is compared, so sending anything besides the secret and the token, the site
    // key for instance, would fail here.
    EXPECT_EQ(service.LastForm(), (httpclient::Form{{"secret", c.secret}, {"response", c.token}})) << c.name;
  }
  // An optional box holding a value is looked through.
  std::optional<Box> held = Box{"site", "good-token"};
  EXPECT_TRUE(service.Make().Validate(record::Ref::Of(held)).first);
}

TEST(RecaptchaValidator, UnreadableAnswersAndOtherValuesFail) {
  FakeService service;
  // Only a JSON object whose success is the boolean true confirms a token. The text "true", a
  // missing member, an array and plain text do not.
  for (const char* body : {"not json", R"({"success": "true"})", R"({"ok": true})", "[true]"}) {
    service.Reply(body);
    Box b{"site", "good-token"};
    auto [ok, msg] = service.Make().Validate(record::Ref::Of(b));
    EXPECT_FALSE(ok) << body;
    EXPECT_EQ(msg, "Please complete the reCAPTCHA.") << body;
  }
  // Four requests have been made by now. The values that follow are no boxes: a bare string, even
  // one holding the right token, an empty optional and an empty reference.
  int calls = service.Calls();
  std::string text = "good-token";
  std::optional<Box> empty;
  for (record::Ref ref : {record::Ref::Of(text), record::Ref::Of(empty), record::Ref()}) {
    auto [ok, msg] = service.Make().Validate(ref);
    EXPECT_FALSE(ok);
    EXPECT_EQ(msg, "Please complete the reCAPTCHA.");
  }
  // The service is still set to answer "[true]", which fails anyway, so the unchanged count is
  // what proves that nothing was sent.
  EXPECT_EQ(service.Calls(), calls);
}

TEST(RecaptchaValidator, UnreachableOrSilentServiceFails) {
  // Nothing listens on port 1 of loopback.
  RecaptchaValidator refused("s3cret", nullptr, recaptcha::Options{"http://127.0.0.1:1/siteverify", Duration::Seconds(5)});
  Box b{"site", "good-token"};
  EXPECT_EQ(refused.Validate(record::Ref::Of(b)), (Verdict{false, "Please complete the reCAPTCHA."}));

  SilentPeer silent;
  // The short limit of 300 ms has to end the wait for an answer and turn it into the usual
  // message.
  RecaptchaValidator late("s3cret", nullptr, recaptcha::Options{silent.URL("/siteverify"), Duration::Milliseconds(300)});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(late.Validate(record::Ref::Of(b)), (Verdict{false, "Please complete the reCAPTCHA."}));
  // The bound is far above 300 ms to leave room for a slow machine, but still fails if the limit
  // is not applied.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// The box of the form elements, decoded the way a sign-up post decodes it.
TEST(RecaptchaValidator, TheFormsRecaptchaBox) {
  FakeService service;
  for (auto [token, pass] : {std::pair{"good-token", true}, std::pair{"", false}}) {
    elems::Recaptcha box("site-key");
    FormValues form;
    // For the empty token the key is left out, as when the box was not ticked. Decoding still
    // succeeds, and the validator sends an empty response that the service refuses.
    if (*token) form["g-recaptcha-response"] = {token};
    ASSERT_TRUE(box.DecodeFormValue(form, "Box", {}));
    auto [ok, msg] = service.Make().Validate(record::Ref::Of(box));
    EXPECT_EQ(ok, pass) << token;
    EXPECT_EQ(service.LastForm().Get("response"), token);
  }
}

TEST(RecaptchaValidator, DefaultsToTheServiceWithItsTimeLimit) {
  // Declared before the client, whose function writes to it by reference.
  httpclient::Request seen;
  auto client = std::make_shared<httpclient::FuncClient>([&](const Context&, const httpclient::Request& r) {
    seen = r;
    return Expected<httpclient::Response>(httpclient::Response{200, {}, R"({"success": true})"});
  });
  // Options are left out here, so the address and the 20 seconds checked below are the defaults.
  RecaptchaValidator v("s3cret", client);
  Box b{"site", "tok"};
  EXPECT_TRUE(v.Validate(record::Ref::Of(b)).first);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.url, "https://www.google.com/recaptcha/api/siteverify");
  EXPECT_EQ(seen.timeout, Duration::Seconds(20));
  // The body is parsed before it is compared, so the check does not depend on how the fields are
  // encoded.
  EXPECT_EQ(httpclient::ParseForm(seen.body), (httpclient::Form{{"secret", "s3cret"}, {"response", "tok"}}));
}

}  // namespace
}  // namespace orvalo::formhelpers::validators
