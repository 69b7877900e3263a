#pragma once
// The Discord message of a newly stored session: a header, then per class (or
// for the whole field) a podium or top-three card and a results card.

#include <string>
#include <vector>

#include "libs/core/expected.h"
#include "libs/discord/discord.h"
#include "orvalo/multiserver.h"
#include "orvalo/notifications.h"
#include "orvalo/server_status.h"
#include "pkg/results/session_result.h"

namespace orvalo::results {

// Sends the session's classification through its server's notification
// manager when the server's options select results of its type.
Status NotifyOnNewSessionResult(const SessionResult& result, const MultiGridwarden& fleet, const ContentNamer& namer);
// The same with the server's manager and the statuses at hand.
Status NotifyOnNewSessionResult(const SessionResult& result, NotificationManager& manager,
                                const ServerStatuses& statuses, const ContentNamer& namer);

// Empty when no place has a lap.
std::vector<discord::Embed> BuildSessionResultDiscordNotificationEmbeds(const SessionResult& result,
                                                                        const ContentNamer& namer,
                                                                        const ServerStatuses& statuses,
                                                                        const std::string& custom_text);

// "[win](x)" shows as typed, not as a link.
std::string EscapeMarkdown(std::string_view text);

}  // namespace orvalo::results
