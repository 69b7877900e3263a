/*
 * Checks the trip of server options through their form, with no HTML in between: FormOf builds the
 * form, a test may edit it, and Saved applies it to a set of options. The tests show which
 * settings survive that trip and which, belonging to the event or the start, come back empty.
 * Whole records are compared as encoded JSON.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "games/assettocorsaevo/data/defaults/defaults.h"
#include "games/assettocorsaevo/data/server_options.h"
#include "games/assettocorsaevo/forms/server_config_form.h"
#include "libs/record/json.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo::assettocorsaevo::data {
namespace {

forms::ServerConfigForm FormOf(const ServerOptions& o) {
  auto any = o.ToForm(fakegame::FakeGame());
  EXPECT_TRUE(any);
  return *any->Get<forms::ServerConfigForm>();
}

// Takes the options by value and returns the changed copy, so the caller's own stay as they were.
ServerOptions Saved(ServerOptions o, const forms::ServerConfigForm& f) {
  EXPECT_TRUE(o.FromForm(record::Any::Of(f)));
  return o;
}

// Options away from the defaults in every part the form carries, and in those it does not.
ServerOptions Changed() {
  ServerOptions o = defaults::ServerOptions();
  config::ServerConfig& s = o.ServerConfig;
  s.ServerName = "Night Owls";
  // Listener and internal ports are equal, because FromForm sets both from one form field and
  // differing ones would not come back.
  s.ServerTCPListenerPort = s.ServerTCPInternalPort = 9700;
  s.ServerUDPListenerPort = s.ServerUDPInternalPort = 9700;
  s.ServerHTTPPort = 9701;
  s.MaxPlayers = 24;
  s.DriverPassword = "d";
  s.SpectatorPassword = "s";
  s.AdminPassword = "a";
  s.Type = "MultiplayerServerListSessionType_UNRANKED";
  o.ServerFlags.NoLobby = true;
  o.GridwardenServerOptions = {true, {{"Ann", "76561198000000001", "rude"}, {"", "", ""}}};
  return o;
}

TEST(ServerConfigForm, DefaultsAsShown) {
  forms::ServerConfigForm f = FormOf(defaults::ServerOptions());
  EXPECT_EQ(f.ServerDetailsSection.ServerName, "Assetto Corsa EVO Server");
  EXPECT_EQ(f.ServerDetailsSection.MaxPlayers.Int(), 16);
  EXPECT_EQ(f.NetworkSettingsSection.TCPPort, 9800);
  EXPECT_EQ(f.NetworkSettingsSection.UDPPort, 9800);
  EXPECT_EQ(f.NetworkSettingsSection.HTTPPort, 9801);
  EXPECT_TRUE(f.NetworkSettingsSection.RegisterToLobby);
  EXPECT_FALSE(f.ServerDetailsSection.RestartCurrentEventOnServerCrash);
  EXPECT_EQ(f.ServerDetailsSection.ServerListSessionType.Value(), "MultiplayerServerListSessionType_RANKED");
  EXPECT_TRUE(f.BlocklistSection.BlocklistedSteamIDs.empty());
}

// Each case edits the form of the same starting options and checks what FromForm made of them.
TEST(ServerConfigForm, SavedForms) {
  struct Case {
    const char* name;
    std::function<void(forms::ServerConfigForm&)> edit;
    std::function<void(const ServerOptions&)> check;
  } cases[] = {
      {"the ports set listener and internal ports alike",
       [](forms::ServerConfigForm& f) { f.NetworkSettingsSection.TCPPort = f.NetworkSettingsSection.UDPPort = 9700; },
       [](const ServerOptions& o) {
         const config::ServerConfig& s = o.ServerConfig;
         EXPECT_EQ(s.ServerTCPListenerPort, 9700);
         EXPECT_EQ(s.ServerTCPInternalPort, 9700);
         EXPECT_EQ(s.ServerUDPListenerPort, 9700);
         EXPECT_EQ(s.ServerUDPInternalPort, 9700);
         // The HTTP port was not edited and keeps its default, so it does not move with the other
         // two.
         EXPECT_EQ(s.ServerHTTPPort, 9801);
       }},
      {"lobby off", [](forms::ServerConfigForm& f) { f.NetworkSettingsSection.RegisterToLobby = false; },
       [](const ServerOptions& o) { EXPECT_TRUE(o.ServerFlags.NoLobby); }},
      {"blocklist rows in order, an empty Steam ID kept",
       [](forms::ServerConfigForm& f) {
         f.BlocklistSection.BlocklistedSteamIDs = {{"", "", "no id yet"}, {"Bob", "76561198000000002", ""}};
       },
       [](const ServerOptions& o) {
         // Encoding compares all rows and their order at once; the encoder ends its text with a
         // newline, hence the last literal.
         EXPECT_EQ(record::Encode(o.GridwardenServerOptions.BlockListedSteamIDs).value(),
                   R"([{"Name":"","SteamID":"","Reason":"no id yet"},{"Name":"Bob","SteamID":"76561198000000002","Reason":""}])"
                   "\n");
       }},
      {"the event's parts are emptied", [](forms::ServerConfigForm&) {},
       [](const ServerOptions& o) {
         const config::ServerConfig& s = o.ServerConfig;
         EXPECT_TRUE(s.AllowedCarsListFull.empty());
         EXPECT_FALSE(s.Cycle);
         EXPECT_EQ(s.TuningType, "");
         EXPECT_EQ(s.EntryListPath, "");
         EXPECT_EQ(s.ResultsPath, "");
         EXPECT_EQ(s.ServerName, "Assetto Corsa EVO Server");
         EXPECT_EQ(s.MaxPlayers, 16);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o = defaults::ServerOptions();
    // These four settings are not carried by the form. They are filled here so the last case can
    // tell that FromForm emptied them, not that they were empty all along.
    o.ServerConfig.Cycle = true;
    o.ServerConfig.AllowedCarsListFull = {{"preset_rs3_mech_1", 0, 0}};
    o.ServerConfig.EntryListPath = "/x/entry_list.json";
    o.ServerConfig.ResultsPath = "/x/results/";
    forms::ServerConfigForm f = FormOf(o);
    c.edit(f);
    c.check(Saved(o, f));
  }
}

TEST(ServerConfigForm, UnchangedFormSavesTheServersOwnSettingsUnchanged) {
  ServerOptions o = Changed();
  // The form is saved onto the defaults, so the changed values can have come only through the
  // form.
  ServerOptions saved = Saved(defaults::ServerOptions(), FormOf(o));
  // FromForm clears the tuning type, so the expected record must lose it too.
  o.ServerConfig.TuningType = "";  // the event's
  EXPECT_EQ(record::Encode(saved).value(), record::Encode(o).value());
}

TEST(ServerConfigForm, AnyOtherRecordIsAProgrammingError) {
  ServerOptions o;
  // Another record's type and an empty Any take the same path: Get yields null and FromForm throws
  // before it changes anything.
  EXPECT_THROW((void)o.FromForm(record::Any::Of(ServerOptions())), std::logic_error);
  EXPECT_THROW((void)o.FromForm(record::Any()), std::logic_error);
}

}  // namespace
}  // namespace orvalo::assettocorsaevo::data
