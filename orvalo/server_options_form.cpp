#include "orvalo/server_options_form.h"

#include "pkg/logging/logging.h"

namespace orvalo {

Expected<ConfigFile> LoadServerOptionsOrDefaults(const GameDetails& game, const ServerStore& store) {
  ConfigFile options = game.DefaultServerConfig();
  record::Json stored;
  ORVALO_TRY(store.LoadServerOptions(stored));
  if (!stored.is_null() && options.Data) ORVALO_TRY(options.Data->FromJSON(nlohmann::json(stored)));
  return options;
}

Status SaveServerOptions(const Context& ctx, ServerStore& store, const ConfigFile& options) {
  if (!options.Data) return Unexpected(Error::New("orvalo: the game gave no server options data"));
  return store.UpsertServerOptions(ctx, record::Json(options.Data->ToJSON()));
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

void AnswerError(httpd::ResponseWriter& w, const Error& err, std::string_view log_text, std::string_view answer) {
  logging::WithError(err).Errorf("{}", log_text);
  if (answer.empty()) answer = log_text;
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(500);
  w.Write(answer);
  w.Write("\n");
}

}  // namespace orvalo

// Stopgap until the program's form glue lands: the library engine with the
// show keys these forms use and the intro filter.
#include "libs/formulate/encoder.h"

namespace orvalo {
namespace {

template <typename T>
void AddConditions(T& target, bool intro) {
  target.AddShowCondition("adminOnly", [](const formulate::StructField&) { return true; });
  target.AddShowCondition("!windows", [](const formulate::StructField&) { return true; });
  target.AddShowCondition("windows", [](const formulate::StructField&) { return false; });
  if (!intro) return;
  target.AddGlobalShowCondition([](const formulate::StructField& f) {
    if (!f.field) return true;
    if (f.field->Tag("intro") != std::string_view()) return f.field->Tag("intro") == "true";
    auto k = f.field->type().kind;
    return f.GetName().empty() || k == record::Kind::kRecord || k == record::Kind::kOptional ||
           k == record::Kind::kAny;
  });
}

}  // namespace

BuiltForm BuildForm(httpd::Request& r, record::Ref value, bool intro) {
  auto res = formulate::Formulate(
      r, value,
      [intro](httpd::Request& req, std::string& out) {
        auto e = std::make_unique<formulate::HTMLEncoder>(out, &req);
        AddConditions(*e, intro);
        return e;
      },
      [intro](httpd::Request&, formulate::FormValues& form) {
        auto d = std::make_unique<formulate::HTTPDecoder>(form);
        d->SetValueOnValidationError(true);
        AddConditions(*d, intro);
        return d;
      });
  BuiltForm out;
  out.html = std::move(res.html);
  out.passed = res.passed;
  out.status = std::move(res.status);
  return out;
}

}  // namespace orvalo
