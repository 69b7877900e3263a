#pragma once
// One server's Discord notification options (notifications.json).

#include <cstdint>
#include <string>
#include <vector>

#include "libs/record/record.h"

namespace orvalo {

struct DiscordNotificationOptions {
  bool Enable = false;
  std::string DiscordWebhookURL;
  int64_t DiscordRoleID = 0;
  std::string Reminders;  // comma-separated minutes
  std::vector<std::string> DiscordWebhookNotifyOn;
  std::string CustomText;
  // The older form of the webhook.
  int64_t DiscordWebhookID = 0;
  std::string DiscordWebhookToken;
};
ORVALO_RECORD(DiscordNotificationOptions, ORVALO_FIELD(Enable).Json("discordEnable"),
              ORVALO_FIELD(DiscordWebhookURL).Secret().Tag(R"(type:"password")"),
              ORVALO_FIELD(DiscordRoleID).Json("discordRoleID").Tag(R"(required:"true")"),
              ORVALO_FIELD(Reminders).Json("reminders"),
              ORVALO_FIELD(DiscordWebhookNotifyOn).Json("discordWebhookNotifyOn"),
              ORVALO_FIELD(CustomText).Json("customText").Tag(R"(elem:"textarea")"),
              ORVALO_FIELD(DiscordWebhookID).Json("discordWebhookID").Tag(R"(show:"-")"),
              ORVALO_FIELD(DiscordWebhookToken).Json("discordWebhookToken").Secret().Tag(R"(show:"-")"));

}  // namespace orvalo
