/*
 * Supplies a game whose default server config holds options that convert to and from a typed form.
 * ToForm builds a GameForm from the JSON value, with empty or zero defaults for absent keys, and
 * FromForm writes the fields back under the same keys. A failure switch makes ToForm return an
 * error instead.
 */
#pragma once
// Test double: a game whose server options offer a form record (ToForm and
// FromForm), so the options page and the intro show and save game settings.

#include "orvalo/game.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo::testgame {

struct GameForm {
  std::string ServerName;
  int32_t MaxPlayers = 0;
  std::string AdminPassword;
  bool Cycle = false;
};
ORVALO_RECORD(GameForm, ORVALO_FIELD(ServerName).Tag(R"(intro:"true")"),
              ORVALO_FIELD(MaxPlayers).Tag(R"(intro:"true")"), ORVALO_FIELD(AdminPassword).Tag(R"(intro:"false")"),
              ORVALO_FIELD(Cycle));

class FormOptions : public fakegame::Record, public PresetFormOverride {
 public:
  using fakegame::Record::Record;
  bool fail_to_form = false;

  Expected<record::Any> ToForm(const GameDetails&) const override {
    if (fail_to_form) return Unexpected(Error::New("testgame: no form"));
    GameForm f;
    f.ServerName = value.value("name", "");
    f.MaxPlayers = value.value("max", 0);
    f.AdminPassword = value.value("admin", "");
    return record::Any::Of(f);
  }
  Status FromForm(const record::Any& form) override {
    // A null result returns before the first write, so a rejected form leaves value unchanged.
    const GameForm* f = form.Get<GameForm>();
    if (!f) return Unexpected(Error::New("testgame: not my form"));
    value["name"] = f->ServerName;
    value["max"] = f->MaxPlayers;
    value["admin"] = f->AdminPassword;
    return Ok();
  }
};

class FormGame : public fakegame::FakeGame {
 public:
  bool fail_to_form = false;
  ConfigFile DefaultServerConfig() const override {
    auto data = std::make_shared<FormOptions>(record::Json{{"name", "Evo Server"}, {"max", 16}, {"admin", "a1"}});
    // Copied when the config is made: set the game's flag before this call, since options already
    // handed out keep theirs.
    data->fail_to_form = fail_to_form;
    return {"", "", data, nullptr};
  }
};

}  // namespace orvalo::testgame
