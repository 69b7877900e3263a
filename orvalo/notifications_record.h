/*
 * Defines the notification settings as they are stored and as they are edited in a form. The event
 * selection is a vector of keys that is also a multi-select and its own form decoder, so one
 * object is saved, shown and filled from a post. NotifyEventOptions supplies the choices for it,
 * and the record macro ties the settings' fields to their JSON names and form hints.
 */
#pragma once
// One server's Discord notification options (notifications.json).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "libs/formulate/decoder.h"
#include "libs/formulate/field.h"
#include "libs/record/json.h"
#include "libs/record/record.h"

namespace orvalo {

// The events a server announces: option keys, stored as a list of strings.
struct DiscordNotifyEvent : std::vector<std::string>, formulate::Select, formulate::CustomDecoder {
  DiscordNotifyEvent() = default;
  DiscordNotifyEvent(std::vector<std::string> keys) : std::vector<std::string>(std::move(keys)) {}
  // A braced list picks this constructor, so {"a", "b"} is a selection of two keys.
  DiscordNotifyEvent(std::initializer_list<std::string> keys) : std::vector<std::string>(keys) {}

  bool SelectMultiple() const override { return true; }
  // The notify-event options, each checked when its key is selected.
  std::vector<formulate::Option> SelectOptions() const override;
  // Returns a copy of the vector part, including keys that NotifyEventOptions does not offer.
  std::vector<std::string> SelectedValues() const override { return *this; }
  // Every posted value becomes the list, as posted.
  Expected<bool> DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                 const std::vector<std::string>& values) override;
};
Status OrvaloToJson(const DiscordNotifyEvent& v, record::JsonWriter& w);
Status OrvaloFromJson(DiscordNotifyEvent& v, const record::Json& j);
ORVALO_FORM_ELEMENT(DiscordNotifyEvent);

// Both members are views and own nothing, so they must point at text that outlives the list, such
// as string literals.
struct NotifyEventOption {
  std::string_view key;
  std::string_view label;
};
// Every notify event in the order the form offers them; built once, never changed.
const std::vector<NotifyEventOption>& NotifyEventOptions();

// The defaults send nothing: Enable is false and the URL is empty, and either one alone is enough
// to stop a message.
struct DiscordNotificationOptions {
  bool Enable = false;
  // Its path carries both the webhook's ID and its token, so treat the whole value as a secret and
  // keep it out of errors and logs.
  std::string DiscordWebhookURL;
  // Zero leaves the message text empty, with no mention in it.
  int64_t DiscordRoleID = 0;
  std::string Reminders;  // comma-separated minutes
  DiscordNotifyEvent DiscordWebhookNotifyOn;
  std::string CustomText;
  // The older form of the webhook.
  int64_t DiscordWebhookID = 0;
  std::string DiscordWebhookToken;
};
// A new setting needs its member above and an entry here. The Json names are the keys of the saved
// data, so they should stay stable even if a member is renamed.
ORVALO_RECORD_EXTERN(
    DiscordNotificationOptions,
    ORVALO_FIELD(Enable).Json("discordEnable").Tag(R"(help:"Enable Discord notifications.")"),
    ORVALO_FIELD(DiscordWebhookURL)
        .Secret()
        .Tag(R"(type:"password" help:"In Discord open the channel's settings, then Integrations, Webhooks, New Webhook, and Copy Webhook URL. Paste the whole URL here: its path has the form /api/webhooks/ID/token.")"),
    ORVALO_FIELD(DiscordRoleID)
        .Json("discordRoleID")
        .Tag(R"(required:"true" help:"If set this role will be mentioned in all Discord notifications. Any users with this role and access to the channel will be pinged. To find the role ID, enable Developer mode (User Settings, Advanced), then Server Settings, Roles, right click on the role and Copy ID.")"),
    ORVALO_FIELD(Reminders)
        .Json("reminders")
        .Tag(R"(help:"If set a reminder will be sent this many minutes prior to any scheduled preset. You may schedule multiple reminders by using a comma separated list like 120,15.")"),
    ORVALO_FIELD(DiscordWebhookNotifyOn)
        .Json("discordWebhookNotifyOn")
        .Tag(R"(help:"Discord messages will only be sent for the selected events.")"),
    ORVALO_FIELD(CustomText)
        .Json("customText")
        .Tag(R"(elem:"textarea" help:"This text will be added at the end of any notification message sent. Markdown formatting is supported.")"),
    ORVALO_FIELD(DiscordWebhookID).Json("discordWebhookID").Tag(R"(show:"-")"),
    ORVALO_FIELD(DiscordWebhookToken).Json("discordWebhookToken").Secret().Tag(R"(show:"-")"));

}  // namespace orvalo
