/*
 * Connects the game's options data with the stored options and with the form engine. A caller
 * loads the options, takes their form value, passes its record to BuildForm and, if that passed,
 * applies the form to the options and saves them. Data without a form override goes through with
 * an empty form value and is left unchanged.
 */
#include "orvalo/server_options_form.h"

#include <nlohmann/json.hpp>

#include "libs/formulate/encoder.h"
#include "orvalo/formulate.h"

namespace orvalo {

Expected<ConfigFile> LoadServerOptionsOrDefaults(const GameDetails& game, const ServerStore& store) {
  ConfigFile options = game.DefaultServerConfig();
  record::Json stored;
  ORVALO_TRY(store.LoadServerOptions(stored));
  if (!stored.is_null() && options.Data) ORVALO_TRY(options.Data->FromJSON(stored));
  return options;
}

Status SaveServerOptions(const Context& ctx, ServerStore& store, const ConfigFile& options) {
  if (!options.Data) return Unexpected(Error::New("orvalo: the game gave no server options data"));
  return store.UpsertServerOptions(ctx, options.Data->ToJSON());
}

Expected<record::Any> ServerOptionsFormValue(const ConfigFile& options, const GameDetails& game) {
  auto* override_ = dynamic_cast<const PresetFormOverride*>(options.Data.get());
  if (!override_) return record::Any();
  return override_->ToForm(game);
}

Status ApplyServerOptionsForm(ConfigFile& options, const record::Any& form) {
  auto* override_ = dynamic_cast<PresetFormOverride*>(options.Data.get());
  if (!override_) return Ok();
  return override_->FromForm(form);
}

void AnswerSaveFailure(httpd::ResponseWriter& w, httpd::Request& r, const Error& err, std::string_view message) {
  const int status = err.Is(formulate::ErrFormTooLarge) ? 413 : 500;
  pages::Fail(w, r, status, err, message, kOptionsAnswer);
}

// value refers to the caller's record, which then holds the posted input. Look at status before
// passed: a failure of the engine leaves passed false, just as a failed validation does.
BuiltForm BuildForm(httpd::Request& r, httpd::ResponseWriter& w, record::Ref value, bool intro) {
  // Must be set before Formulate gets the request; the mark stays in the request's context
  // afterwards.
  if (intro) r.ctx = r.ctx.With(formulateIntroContextKey, true);
  BuiltForm out;
  auto res = Formulate(r, w, value);
  if (!res) {
    out.status = Unexpected(res.error());
    return out;
  }
  out.html = std::move(res->html);
  out.passed = res->passed;
  if (res->decorator) out.links = res->decorator->ScrollspyLinks;
  return out;
}

ORVALO_RECORD_DEFINE(ServerOptionsForm);
ORVALO_RECORD_DEFINE(IntroServerOptions);

}  // namespace orvalo
