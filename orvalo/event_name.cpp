/*
 * Works out the name anew on each call from the stored options, in steps that can each end early:
 * load, check the switch, parse, execute. Early returns all carry server_name, so a caller can use
 * the first member without looking at the second. A switched-off template is not an error.
 */
#include "orvalo/event_name.h"

#include "libs/views/template.h"

namespace orvalo {

std::pair<std::string, std::optional<Error>> GetEventName(const ServerStore& store, const Preset& preset,
                                                          const std::string& server_name,
                                                          const std::string& championship_name) {
  auto options = store.LoadPerServerOptions();
  if (!options) return {server_name, options.error()};
  if (!options->ServerName.UseServerNameTemplate) return {server_name, std::nullopt};

  // Plain text: the lobby shows what was typed, and the sandbox bounds what a
  // stored template may cost.
  views::Set set = views::Set::Text();
  if (auto st = set.Parse("serverName", options->ServerName.ServerNameTemplate); !st) return {server_name, st.error()};
  views::Map vars;
  vars["ServerName"] = views::Value(server_name);
  // May be empty; the template itself then chooses, as the default one does by showing EventName
  // instead.
  vars["ChampionshipName"] = views::Value(championship_name);
  vars["EventName"] = views::Value(preset.Name);
  auto name = set.Execute("serverName", views::Value(std::move(vars)));
  if (!name) return {server_name, name.error()};
  return {std::move(*name), std::nullopt};
}

}  // namespace orvalo
