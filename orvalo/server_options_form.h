#pragma once
// One server's options as one form: the game's server options, the server's own
// per-server options and its Discord notification options. Shared by the server
// options page and the first-run intro.

#include <string>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "libs/httpd/http.h"
#include "libs/record/record.h"
#include "orvalo/game.h"
#include "orvalo/manager_options_record.h"
#include "orvalo/notifications_record.h"
#include "orvalo/pages/pages.h"
#include "orvalo/per_server_options_record.h"
#include "orvalo/store_server.h"
#include "orvalo/templates.h"

namespace orvalo {

// The form record of the options page. (A member cannot share its record's
// name in C++, hence the type's suffix.)
struct ServerOptionsForm {
  // The game's form record (ToForm) when its options data offers one; empty
  // otherwise, since the data itself is not a described record.
  record::Any ServerOptions;
  orvalo::PerServerOptions PerServerOptions;
  DiscordNotificationOptions DiscordNotifications;
};
ORVALO_RECORD_EXTERN(ServerOptionsForm, ORVALO_FIELD(ServerOptions).Tag(R"(name:"-")"),
              ORVALO_FIELD(PerServerOptions).Tag(R"(name:"-")"),
              ORVALO_FIELD(DiscordNotifications).Tag(R"(show:"fieldset")"));

// The intro's form: the manager options and server 0's options.
struct IntroServerOptions : ManagerOptions, ServerOptionsForm {};
ORVALO_RECORD_EXTERN(IntroServerOptions, ORVALO_BASE(ManagerOptions), ORVALO_BASE(ServerOptionsForm));

// The game's default server configuration with the server's stored options
// decoded over its data; a server without stored options keeps the defaults.
Expected<ConfigFile> LoadServerOptionsOrDefaults(const GameDetails& game, const ServerStore& store);

// Writes the data of options as the server's stored options.
Status SaveServerOptions(const Context& ctx, ServerStore& store, const ConfigFile& options);

// The form side of the options' data: ToForm's record when the data offers the
// form override, else an empty value.
Expected<record::Any> ServerOptionsFormValue(const ConfigFile& options, const GameDetails& game);
// The decoded form record back into the data (FromForm) when the data offers the
// override; without it the data is left as it is.
Status ApplyServerOptionsForm(ConfigFile& options, const record::Any& form);

// How both options pages answer a failure: 500 with the short text and a line end.
inline const pages::Body kOptionsAnswer = pages::Body::Line();
// A failing ToForm or FromForm of the game's options data: logged, then answered.
inline constexpr const char* kEncodeFailure = "Couldn't encode server options data (encodable)";
inline const pages::Body kEncodeAnswer = pages::Body::Line("Couldn't encode server options data");
// A posted form that could not be read or saved: logged, then answered 500, or
// 413 when it is beyond the form engine's size limit.
void AnswerSaveFailure(httpd::ResponseWriter& w, httpd::Request& r, const Error& err, std::string_view message);

// A form built (and, for a POST, decoded and validated first).
struct BuiltForm {
  std::string html;
  bool passed = false;  // a POST that decoded and validated
  std::vector<ScrollspyLink> links;
  Status status;        // a failure of the form engine itself, not a failed validation
};
// Through the program's form glue; intro: show only the fields tagged for the
// first-run intro (the mark is set in the request's context).
BuiltForm BuildForm(httpd::Request& r, httpd::ResponseWriter& w, record::Ref value, bool intro);

}  // namespace orvalo
