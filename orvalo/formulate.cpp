/*
 * Turns records into HTML forms and posted forms back into records, under one set of show
 * conditions and validators. Formulate passes both builders to the library for a form that posts
 * to its own page. EncodeFormData and DecodeFormData call the same builders themselves and meet
 * through a session named after the form, so a pair must use the same form name and prefix. The
 * builders return closures that make a new encoder or decoder for a request, adding the program's
 * conditions before the caller's.
 */
#include "orvalo/formulate.h"

#include <re2/re2.h>

#include <cstdlib>

#include "libs/cookiesession/cookiesession.h"
#include "libs/formulate/session_store.h"
#include "orvalo/config.h"
#include "orvalo/process_options.h"
#include "pkg/formhelpers/validators/validators.h"

namespace orvalo {

const ContextKey<bool> formulateIntroContextKey{"orvalo.formulate-intro"};

namespace {

// Falls back to a default-constructed configuration when Config() returns null, so callers read
// fields without a check.
const ManagerConfig& Cfg() {
  static const ManagerConfig empty;
  const ManagerConfig* c = Config();
  return c ? *c : empty;
}

// The service's address, or ORVALO_RECAPTCHA_VERIFY_URL when that is set (tests
// run a fake service there).
recaptcha::Options RecaptchaOptions() {
  recaptcha::Options o;
  // Read again for every decoder built. A variable that is set but empty counts as unset and
  // leaves the default address.
  if (const char* env = std::getenv("ORVALO_RECAPTCHA_VERIFY_URL"); env && *env) o.verify_url = env;
  return o;
}

std::shared_ptr<httpclient::HttpClient> RecaptchaClient() {
  static const std::shared_ptr<httpclient::HttpClient> client = httpclient::NewClient();
  return client;
}

bool Always(const formulate::StructField&) { return true; }
bool Never(const formulate::StructField&) { return false; }

// Looks for the key itself, so a tag with an empty or false value still counts. IntroField needs
// this to tell intro:"false", a decision, from a missing tag.
bool HasTag(const formulate::StructField& f, std::string_view key) {
  if (!f.field) return false;
  for (const auto& t : f.field->tags) {
    if (t.key == key) return true;
  }
  return false;
}

// An explicit tag is looked at first and wins even on a section: intro:"false" there hides the
// section with all its fields. A value other than "true", such as "no", hides too.
bool IntroField(const formulate::StructField& f) {
  if (HasTag(f, "intro")) return f.Tag("intro") == "true";
  if (f.GetName().empty()) return true;
  // Sections stay; their own fields decide.
  if (!f.field) return true;
  // An optional is judged by what it holds: an optional section stays like a plain one, while an
  // untagged optional string is hidden.
  record::Kind k = f.field->type().kind;
  if (k == record::Kind::kOptional) k = f.field->type().elem().kind;
  return k == record::Kind::kRecord;
}

// The sessions of a form name go without the cookie name prefix, so they need a
// store of their own over the same key; it lives as long as the validation store.
struct UnprefixedSessions {
  explicit UnprefixedSessions(cookiesession::StoreOptions o) : cookies(std::move(o)) {}
  cookiesession::Store cookies;
};

// The order of the bases matters: cookies must be constructed before the store that is given it,
// and destroyed after it.
class SessionValidationStore : private UnprefixedSessions, public formulate::sessions::Store {
 public:
  SessionValidationStore(cookiesession::StoreOptions o, httpd::Request& r, httpd::ResponseWriter& w,
                         std::string name)
      : UnprefixedSessions(std::move(o)), formulate::sessions::Store(r, w, cookies, std::move(name)) {}
};

// Keeps the default store's key and clears only the prefix. With the prefix "gw_", the form
// "preset" still gets the cookie orvalo-form-errors-preset.
cookiesession::StoreOptions SessionOptions() {
  cookiesession::StoreOptions o;
  if (const cookiesession::Store* s = cookiesession::DefaultStore()) o = s->options();
  o.cookie_prefix.clear();
  return o;
}

// New instances for every decoder: the form-aware ones keep the posted form.
std::vector<std::shared_ptr<formulate::Validator>> NewValidators(const httpd::Request& r) {
  namespace v = formhelpers::validators;
  return {
      std::make_shared<v::TemplateSyntaxValidator>(),
      std::make_shared<v::ServerNameValidator>(),
      std::make_shared<v::ServerNameTemplateValidator>(),
      std::make_shared<v::CopyrightValidator>(),
      std::make_shared<v::URLValidator>(),
      std::make_shared<v::OptionValidator>(),
      v::NewPasswordsValidator(std::string(v::kPasswordsTag), std::string(v::kPasswordsMessage),
                               std::string(v::kServerPasswordKey), std::string(v::kAdminPasswordKey),
                               std::string(v::kSpectatorPasswordKey)),
      std::make_shared<v::RAVUVPortValidator>(),
      std::make_shared<v::AllowOriginValidator>(),
      std::make_shared<CPUAffinityValidator>(),
      std::make_shared<v::RecaptchaValidator>(Cfg().Recaptcha.SecretKey, RecaptchaClient(), RecaptchaOptions(),
                                              r.ctx),
  };
}

void AddExtra(formulate::ShowConditions& target, const ExtraShowConditions& extra) {
  for (const auto& [key, fn] : extra) target.AddShowCondition(key, fn);
}

}  // namespace

// Path and key checks are captured by value, so the functions do not refer back to the request.
// Encoder and decoder both come through here: a field the page leaves out is also ignored when a
// post names it.
void addShowConditions(formulate::ShowConditions& target, const httpd::Request& r) {
  const ManagerConfig& cfg = Cfg();
  std::string path = r.path;

  target.AddShowCondition("adminOnly", Always);
  target.AddShowCondition("!windows", Always);
  // A key without a function hides nothing, so the Never entries are needed: without this line,
  // fields tagged "windows" would appear.
  target.AddShowCondition("windows", Never);
  target.AddShowCondition("inverseGridSupported", Never);
  target.AddShowCondition("normalPresetOnly", [path](const formulate::StructField&) {
    return path.find("/presets/edit") != std::string::npos || path.find("/presets/new") != std::string::npos;
  });
  target.AddShowCondition("championships.IsChampionship", [path](const formulate::StructField&) {
    // FullMatch must cover the whole path: /championship/3c1d/edit matches,
    // /championship/3c1d/edit/more and /x/championship/new do not.
    static const re2::RE2 championship("/championship/new|/championship/.*/edit");
    return re2::RE2::FullMatch(path, championship);
  });
  bool recaptcha = !cfg.Recaptcha.SiteKey.empty() && !cfg.Recaptcha.SecretKey.empty();
  target.AddShowCondition("recaptchaConfigured", [recaptcha](const formulate::StructField&) { return recaptcha; });
  // Only the configured game's two keys are registered. A field tagged with another game's name,
  // plain or negated, finds no function and stays visible.
  target.AddShowCondition("!game:" + cfg.Game.Name, Never);
  target.AddShowCondition("game:" + cfg.Game.Name, Always);

  // Unlike the keyed conditions, this one is asked of untagged fields too.
  if (const bool* intro = r.ctx.Value(formulateIntroContextKey); intro && *intro) {
    target.AddGlobalShowCondition(IntroField);
  }
}

std::shared_ptr<formulate::ValidationStore> buildSessionValidationStore(std::string_view form_name,
                                                                        httpd::Request& r,
                                                                        httpd::ResponseWriter& w) {
  return std::make_shared<SessionValidationStore>(SessionOptions(), r, w,
                                                  std::string(kFormErrorsSessionPrefix) + std::string(form_name));
}

formulate::EncoderBuilder buildFormulateEncoderWithDecorator(std::shared_ptr<formhelpers::CustomDecorator> decorator,
                                                             ExtraShowConditions extra) {
  // The closure shares the decorator with the caller, who reads the collected links from it after
  // encoding. Use one builder per page, or the pages share one decorator.
  return [decorator = std::move(decorator), extra = std::move(extra)](httpd::Request& r, std::string& out) {
    auto enc = std::make_unique<formulate::HTMLEncoder>(out, &r, decorator);
    enc->SetFormat(true);
    addShowConditions(*enc, r);
    AddExtra(*enc, extra);
    return enc;
  };
}

formulate::DecoderBuilder buildFormulateDecoder(ExtraShowConditions extra) {
  return [extra = std::move(extra)](httpd::Request& r, formulate::FormValues& form) {
    auto dec = std::make_unique<formulate::HTTPDecoder>(form);
    // Rejected values still land in the record so that the form can show them again. Callers must
    // therefore not save the record unless validation passed.
    dec->SetValueOnValidationError(true);
    dec->AddValidators(NewValidators(r));
    addShowConditions(*dec, r);
    AddExtra(*dec, extra);
    return dec;
  };
}

Expected<FormulateOutput> Formulate(httpd::Request& r, httpd::ResponseWriter&, record::Ref value,
                                    const ExtraShowConditions& extra) {
  auto decorator = std::make_shared<formhelpers::CustomDecorator>();
  // The decorator is copied into the builder, not moved, because the output below hands over the
  // same one.
  formulate::FormulateResult res =
      formulate::Formulate(r, value, buildFormulateEncoderWithDecorator(decorator, extra), buildFormulateDecoder(extra));
  if (!res.status) return Unexpected(res.status.error());
  return FormulateOutput{std::move(res.html), res.passed, std::move(decorator)};
}

Expected<EncodeFormDataOutput> EncodeFormData(httpd::Request& r, httpd::ResponseWriter& w, record::Ref value,
                                              std::string_view form_name, std::string_view prefix,
                                              const ExtraShowConditions& extra) {
  auto decorator = std::make_shared<formhelpers::CustomDecorator>();
  std::string out;
  auto enc = buildFormulateEncoderWithDecorator(decorator, extra)(r, out);
  // Undoes the formatting the builder switched on.
  enc->SetFormat(false);
  // Must be set before Encode, which takes a rejected post from it. The store changes its cookie
  // through w, so this has to happen before the answer is sent.
  enc->SetValidationStore(buildSessionValidationStore(form_name, r, w));
  enc->SetElementNamePrefix(std::string(prefix));
  ORVALO_TRY(enc->Encode(value));
  return EncodeFormDataOutput{std::move(out), std::move(decorator)};
}

Status DecodeFormData(httpd::Request& r, httpd::ResponseWriter& w, record::Ref value, std::string_view form_name,
                      std::string_view prefix, const ExtraShowConditions& extra) {
  auto form = formulate::ParseRequestForm(r);
  if (!form) return Unexpected(form.error());
  // The decoder works on the local form, which is declared first and so outlives it.
  auto dec = buildFormulateDecoder(extra)(r, *form);
  dec->SetElementNamePrefix(std::string(prefix));
  dec->SetValidationStore(buildSessionValidationStore(form_name, r, w));
  return dec->Decode(value);
}

}  // namespace orvalo
