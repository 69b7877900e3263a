/*
 * Describes the editable server settings as plain records and attaches to their fields the tags
 * that carry labels, help texts, input types and validator names. ServerConfigForm nests three
 * sections, and BlocklistSection in turn holds a repeatable list of BlockListSteamID entries. The
 * records hold values and check nothing themselves: limits such as the SteamID pattern or the
 * matching ports are named in the tags, so a field and its tag have to change together.
 */
#pragma once
// The form a server's game settings are edited in: its details, network
// settings and blocklist. The options page and the first-run intro show it
// under "ServerOptions.", where the ports and passwords validators look.

#include <string>

#include "games/assettocorsaevo/forms/forms.h"
#include "libs/views/repeatable/repeatable.h"
#include "pkg/formhelpers/formhelpers.h"

namespace orvalo::assettocorsaevo::forms {

// One blocked driver.
struct BlockListSteamID {
  std::string Name;
  // Text rather than a number, because empty is a valid value: the pattern in the tag accepts
  // exactly 17 digits or nothing, so 16 digits do not match.
  std::string SteamID;
  std::string Reason;

  // These four methods return fixed presentation values and read no field, so a blank entry
  // answers just like a filled one.
  std::string BootstrapClassName() const { return "primary"; }
  std::string RepeatableName() const { return "Blocked Driver"; }
  std::string IconName() const { return "fa-plus"; }
  bool IsCollapsible() const { return true; }
};
ORVALO_RECORD_EXTERN(
    BlockListSteamID, ORVALO_FIELD(Name).Tag(R"(help:"Driver name. This can be left blank.")"),
    ORVALO_FIELD(SteamID).Tag(
        R"(pattern:"^([0-9]{17})?$" title:"The SteamID64 of a driver. Should be a number that is 17 digits long, or empty." help:"The SteamID64 of a driver. This should be a number that is 17 digits long.")"),
    ORVALO_FIELD(Reason).Tag(R"(help:"The reason for blocklisting this driver. This can be left blank.")"));

struct ServerDetailsSection {
  std::string ServerName;
  formhelpers::MaxClientsOverrideNumberInput MaxPlayers;
  std::string DriverPassword;
  std::string SpectatorPassword;
  std::string AdminPassword;
  ServerListSessionTypeSelect ServerListSessionType;
  // Off in a fresh form. GameServerImpl::OnServerStop checks an option of the same name before it
  // restarts an event after a crash.
  bool RestartCurrentEventOnServerCrash = false;
};
ORVALO_RECORD_EXTERN(
    ServerDetailsSection,
    ORVALO_FIELD(ServerName).Tag(R"(intro:"true" help:"The name shown in the Server Lobby.")"),
    ORVALO_FIELD(MaxPlayers).Tag(R"(help:"The maximum number of players that can join the server.")"),
    ORVALO_FIELD(DriverPassword)
        .Tag(R"(type:"password" validators:"ravuv.passwords" help:"If set, the password drivers must use to join the server. Must be different to Spectator Password and Admin Password.")"),
    ORVALO_FIELD(SpectatorPassword)
        .Tag(R"(type:"password" validators:"ravuv.passwords" help:"If set, drivers joining the server with this password will become spectators. Must be different to Driver Password and Admin Password.")"),
    ORVALO_FIELD(AdminPassword)
        .Tag(R"(type:"password" validators:"ravuv.passwords" help:"If set, drivers joining the server with this password will be given administrator privileges. Must be different to Driver Password and Spectator Password.")"),
    // The value goes into the dedicated server's file as it is: only the offered ones.
    ORVALO_FIELD(ServerListSessionType)
        .Tag(R"(validators:"option" help:"Session Type for the Server List. Currently (in v0.6.x) this setting does not seem be active. We recommend using \"Ranked\" to match the Assetto Corsa EVO dedicated server tool's behaviour.")"),
    ORVALO_FIELD(RestartCurrentEventOnServerCrash)
        .Tag(R"(name:"Restart Current Event on Server Crash" help:"If ON, Gridwarden will attempt to restart the running event if an Assetto Corsa EVO server crash occurs.")"));

// TCPPort and UDPPort name the same validator because the two must hold one number; SetupPorts
// likewise writes a single drawn port to both listeners. HTTPPort is independent of that pair.
struct NetworkSettingsSection {
  int TCPPort = 0;
  int UDPPort = 0;
  int HTTPPort = 0;
  // Worded the opposite way to the ServerFlags.NoLobby that GetCommand reads, so code that maps
  // one to the other has to negate the value.
  bool RegisterToLobby = false;
};
ORVALO_RECORD_EXTERN(
    NetworkSettingsSection,
    ORVALO_FIELD(TCPPort).Tag(
        R"(name:"TCP Port" validators:"ravuv.ports" help:"TCP Port that the server listens on. Forward this port for TCP in your firewall. TCP Port and UDP Port must be set to the same number.")"),
    ORVALO_FIELD(UDPPort).Tag(
        R"(name:"UDP Port" validators:"ravuv.ports" help:"UDP Port that the server listens on. Forward this port for UDP in your firewall. TCP Port and UDP Port must be set to the same number.")"),
    ORVALO_FIELD(HTTPPort).Tag(
        R"(name:"HTTP Port" help:"HTTP Port that the server listens on. Forward this port for TCP in your firewall.")"),
    ORVALO_FIELD(RegisterToLobby).Tag(R"(help:"If enabled the server will register to the lobby.")"));

struct BlocklistSection {
  // Carries no setting: the paragraph's words come from the text tag below.
  formhelpers::FormParagraph Description;
  views::Repeatable<BlockListSteamID> BlocklistedSteamIDs;
};
ORVALO_RECORD_EXTERN(BlocklistSection,
              ORVALO_FIELD(Description)
                  .Tag(R"(text:"Drivers added to this blocklist will not be able to enter this server.")"),
              ORVALO_FIELD(BlocklistedSteamIDs).Tag(R"(name:"Blocklisted Steam IDs")"));

// The members share their types' names, so the types are written with forms:: in front.
// Unqualified, a name would mean the type in its own declaration and the member afterwards, which
// C++ does not allow within one class.
struct ServerConfigForm {
  forms::ServerDetailsSection ServerDetailsSection;
  forms::NetworkSettingsSection NetworkSettingsSection;
  forms::BlocklistSection BlocklistSection;
};
ORVALO_RECORD_EXTERN(ServerConfigForm, ORVALO_FIELD(ServerDetailsSection).Tag(R"(show:"fieldset" name:"Server Details")"),
              ORVALO_FIELD(NetworkSettingsSection).Tag(R"(show:"fieldset,adminOnly" name:"Network Settings")"),
              ORVALO_FIELD(BlocklistSection).Tag(R"(show:"fieldset" name:"Blocklist")"));

}  // namespace orvalo::assettocorsaevo::forms
