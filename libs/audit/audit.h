#pragma once
// The audit log's data side: the entry record, the context values that carry who
// acts, what is being done and the request a change came from, and the diff of a
// record's stored JSON before and after a change.

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/time.h"
#include "libs/core/uuid.h"
#include "libs/httpd/http.h"
#include "libs/record/record.h"

namespace orvalo::audit {

struct Actor {
  std::string ID;  // the account's UUID text; empty for internal actors
  std::string Name;
  bool Internal = false;
};
ORVALO_RECORD_EXTERN(Actor, ORVALO_FIELD(ID), ORVALO_FIELD(Name), ORVALO_FIELD(Internal));

struct NetInfo {
  std::string Method;
  std::string URL;  // the request path, without query
  std::string IPAddr;
  std::string UserAgent;
};
ORVALO_RECORD_EXTERN(NetInfo, ORVALO_FIELD(Method), ORVALO_FIELD(URL), ORVALO_FIELD(IPAddr), ORVALO_FIELD(UserAgent));

struct LogEntry {
  Uuid ID;  // nil for entries imported from the legacy log
  orvalo::Time Time;
  std::string Action;
  std::optional<audit::Actor> Actor;
  std::string Target;
  std::string Diff;
  std::optional<audit::NetInfo> NetInfo;
  bool IgnoreIfEmptyDiff = false;  // drop the entry when its diff is empty; never stored
};
ORVALO_RECORD_EXTERN(LogEntry, ORVALO_FIELD(ID), ORVALO_FIELD(Time), ORVALO_FIELD(Action), ORVALO_FIELD(Actor),
              ORVALO_FIELD(Target), ORVALO_FIELD(Diff), ORVALO_FIELD(NetInfo), ORVALO_FIELD(IgnoreIfEmptyDiff).NotStored());

// ---- Context values ----

// Carries the actor, replacing one already carried.
Context WithActor(const Context& ctx, std::string id, std::string name, bool internal);
// An automated actor ("Scheduler", "Migration", ...).
Context WithInternalActor(const Context& ctx, std::string name);
// The first non-empty action set wins: a context that carries one is returned unchanged.
Context WithAction(const Context& ctx, std::string action);
template <typename... A>
Context WithActionf(const Context& ctx, fmt::format_string<A...> f, A&&... a) {
  return WithAction(ctx, fmt::format(f, std::forward<A>(a)...));
}
// Store writes and deletions made with the result are not audited.
Context WithAuditExclusion(const Context& ctx);
bool IsAuditExcluded(const Context& ctx);
Context WithNetInfo(const Context& ctx, audit::NetInfo info);
// Entries made with the result carry no diff.
Context WithNoDiff(const Context& ctx);

std::optional<Actor> ActorFrom(const Context& ctx);
std::string ActionFrom(const Context& ctx);

// A new entry: random ID, now, the context's action, actor (an empty one when
// none), request data (none when absent), the target and the diff (dropped when
// the context says so).
LogEntry NewLogEntry(const Context& ctx, std::string target, std::string diff);
// As NewLogEntry with an empty diff and the given action, whatever the context carries.
LogEntry NewLogEntryWithAction(const Context& ctx, std::string action, std::string target);

// Puts the request's method, path, remote address and user agent into its context.
httpd::Handler Middleware(httpd::Handler next);

// ---- Diff ----

// A unified diff (three lines of context) of two stored JSON texts, pretty-printed
// first. Lines of "Updated", "HashedValidator" and keys containing "password" (any
// case) with text values are hidden, and so is every member whose key is a secret
// field of a described record, whatever its value. Empty when nothing visible changed.
std::string DiffJSON(std::string_view old_json, std::string_view new_json, std::string_view name);
std::string DiffJSON(std::string_view old_json, std::string_view new_json, std::string_view name,
                     const std::set<std::string, std::less<>>& secret_keys);
// The pretty form the diff is made of (secrets removed, hidden lines dropped).
std::string FormatForDiff(std::string_view json, const std::set<std::string, std::less<>>& secret_keys);

// ---- Files and export ----

// "audit/2024-03-09_17-05-42.123456_<ID>.json", the time in the entry's own zone.
std::string EntryKey(const LogEntry& e);
// The older naming without the ID: "audit/2024-03-09_17-05-42.123456.json".
std::string LegacyEntryKey(const LogEntry& e);

// The CSV export: a header row, then one row per entry in the given order, CRLF line ends.
std::string ExportCSV(const std::vector<LogEntry>& entries);

}  // namespace orvalo::audit
