/*
 * Turns a stored session into Discord embeds and sends them through the notification manager of
 * its server. The server's options are checked first, so a session type that is switched off costs
 * no building. The builder makes a header and then calls EmbedsForClass per class or once for the
 * whole field, which adds an optional top-three card and a results card. A session without laps
 * yields no embeds, and that counts as success with nothing sent.
 */
#include "internal/results/notification.h"

#include "orvalo/config.h"
#include "orvalo/templates_funcs.h"

namespace orvalo::results {

namespace {

constexpr int kWhite = 16777215;
constexpr int kGold = 16766720;
constexpr int kBlue = 1412282;
constexpr size_t kMaxPlaces = 10;

bool IsRace(SessionType t) { return t == SessionType::kRace || t == SessionType::kInverseGridRace; }

// Practice is the fallback, so warm-up sessions follow the practice option as well.
const char* OptionKey(SessionType t) {
  if (t == SessionType::kQualifying) return "session_results_qualifying";
  if (IsRace(t)) return "session_results_race";
  return "session_results_practice";
}

// Escaping comes last, so that shortening works on the names as typed and cannot cut between a
// backslash and its character.
std::string Names(const Place& p) { return EscapeMarkdown(ShortenDriverNamesInList(p.DriverNames())); }

// The first valid lap of the smallest time; zero when there is none.
Duration BestValidLapTime(const Place& p) {
  // Points into the place's laps, so nothing is copied until the time is returned.
  const Lap* best = nullptr;
  for (const auto& l : Items(p.Laps)) {
    if (l.Valid && (best == nullptr || l.Time < best->Time)) best = &l;
  }
  return best ? best->Time : Duration();
}

std::vector<discord::Embed> EmbedsForClass(const SessionResult& result, const std::vector<Place>& places,
                                           const std::string& class_name, const std::string& track) {
  std::vector<discord::Embed> out;
  std::string prefix = class_name.empty() ? "" : class_name + " ";
  std::string type(Name(result.Type));
  // At least three places are needed, because the loop below reads places[0] to places[2] without
  // a further check.
  if (places.size() > 2 && (result.Type == SessionType::kQualifying || IsRace(result.Type))) {
    discord::Embed podium;
    podium.Title = result.Type == SessionType::kQualifying ? fmt::format(":stopwatch: {}Top 3", prefix)
                                                           : fmt::format(":trophy: {}Podium", prefix);
    podium.Color = kGold;
    const char* names[] = {":first_place: 1st Place", ":second_place: 2nd Place", ":third_place: 3rd Place"};
    for (size_t i = 0; i < 3; i++) podium.Fields.push_back({names[i], Names(places[i]), true});
    out.push_back(std::move(podium));
  }

  // The time to beat: the class's best lap, or for the whole field the smallest valid one over all
  // places. Zero stands for "none yet", so places without a valid lap are skipped and cannot
  // become the reference.
  Duration reference;
  if (!class_name.empty()) {
    reference = result.BestLapTimeInClass(class_name);
  } else {
    for (const auto& p : Items(result.Places)) {
      Duration t = BestValidLapTime(p);
      if (t.Count() > 0 && (reference.Count() == 0 || t < reference)) reference = t;
    }
  }

  discord::Embed card;
  card.Title = fmt::format(":race_car: {}Results", prefix);
  card.Color = kBlue;
  // With 14 places, this adds ten fields, and the last field then says "Showing 10 of 14 results".
  for (size_t i = 0; i < places.size() && i < kMaxPlaces; i++) {
    const Place& p = places[i];
    Duration best = BestValidLapTime(p);
    // The medal goes by equal time, so two drivers who share the best lap both get it.
    std::string value = fmt::format("{} {} | :repeat: {} laps", best == reference ? ":medal:" : ":stopwatch:",
                                    FormatDuration(best, true), Items(p.Laps).size());
    if (IsRace(result.Type)) value += fmt::format(" | :clock3: {}", FormatDuration(p.TotalRaceTime, false));
    card.Fields.push_back({fmt::format("{}{} - {}", i + 1, Ordinal(static_cast<int64_t>(i + 1)), Names(p)), value, false});
  }
  std::string last;
  if (places.size() > kMaxPlaces) last = fmt::format("_Showing {} of {} results_\n\n", kMaxPlaces, places.size());
  last += fmt::format("[View detailed results for {} at {}]({})", type, EscapeMarkdown(track),
                      MakeLink(fmt::format("/server/{}/result/{}", result.ServerID, result.URLKey())));
  card.Fields.push_back({"", last, false});
  out.push_back(std::move(card));
  return out;
}

}  // namespace

std::string EscapeMarkdown(std::string_view text) {
  std::string out;
  // Works byte by byte: the listed characters are all ASCII, so multi-byte UTF-8 letters pass
  // unchanged. "a_b" becomes "a\_b", and a typed backslash is doubled so that it cannot cancel the
  // one added after it.
  for (char c : text) {
    if (std::string_view("\\*_~`|[]()<>#").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::vector<discord::Embed> BuildSessionResultDiscordNotificationEmbeds(const SessionResult& result,
                                                                        const ContentNamer& namer,
                                                                        const ServerStatuses& statuses,
                                                                        const std::string& custom_text) {
  // Returning before the header is built is what lets the caller recognise a session with nothing
  // to report.
  if (!HasLaps(result.Places)) return {};
  std::string track = namer.TrackName(result.TrackID, result.TrackLayoutID);
  std::string description = fmt::format("Server: {}\n Entrants: {}\n", statuses.GetServerName(result.ServerID),
                                        Items(result.Places).size());
  if (result.HasLinkedChampionship()) {
    description += fmt::format("Championship: [View Championship]({})", MakeLink("/championship/" + result.ChampionshipID));
  }
  if (!custom_text.empty()) description += "\n\n" + custom_text;

  std::vector<discord::Embed> out;
  discord::Embed header;
  header.Title = fmt::format(":checkered_flag: {} at {}", Name(result.Type), track);
  header.Description = description;
  // Fractions of a second are dropped, so 14:07:00.9 is sent as 14:07:00.
  header.Timestamp = result.Date.Truncate(Duration::Seconds(1)).RFC3339();
  header.Color = kWhite;
  out.push_back(std::move(header));

  std::vector<PlacesByClass> classes = result.ByClass();
  // Two to four classes get cards of their own; one class, or five and more, is shown as a single
  // field. Four classes give at most 1 + 4 * 2 = 9 embeds, within the ten Discord takes per
  // message, while five could give 11.
  if (classes.size() >= 2 && classes.size() <= 4) {
    for (const auto& c : classes) {
      // A class in which nobody set a lap is left out, though the session as a whole has laps.
      if (!HasLaps(Places(c.Places))) continue;
      for (auto& e : EmbedsForClass(result, c.Places, c.Class, track)) out.push_back(std::move(e));
    }
  } else {
    for (auto& e : EmbedsForClass(result, Items(result.Places), "", track)) out.push_back(std::move(e));
  }
  return out;
}

Status NotifyOnNewSessionResult(const SessionResult& result, NotificationManager& manager,
                                const ServerStatuses& statuses, const ContentNamer& namer) {
  auto options = manager.GetNotificationOptions();
  if (!options) return Unexpected(options.error());
  if (!NotificationManager::NotifyOn(OptionKey(result.Type), *options)) return Ok();
  auto embeds = BuildSessionResultDiscordNotificationEmbeds(result, namer, statuses, options->CustomText);
  if (embeds.empty()) return Ok();
  return manager.SendRawMessage(*options, embeds);
}

// Finds the server that ran the session and passes its manager and the fleet's statuses to the
// overload above; an unknown server ID is returned as an error.
Status NotifyOnNewSessionResult(const SessionResult& result, const MultiGridwarden& fleet, const ContentNamer& namer) {
  auto server = fleet.FindServerByID(result.ServerID);
  if (!server) return Unexpected(server.error());
  return NotifyOnNewSessionResult(result, *(*server)->GetNotificationManager(), fleet.GetServerStatus(), namer);
}

}  // namespace orvalo::results
