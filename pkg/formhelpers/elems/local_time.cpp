/*
 * Renders a time as a pair of HTML time and date inputs plus a hidden timezone input, and reads
 * the three posted fields back into one time. On the way out, BuildFormElement feeds the key and
 * the current value through a template whose helper functions do the formatting. On the way in,
 * DecodeFormValue takes the fields, picks a zone and passes the text to a strict parser. The two
 * directions are tied together by the field name suffixes Time, Date and Timezone, which must
 * match in the template and the decoder. The JSON functions at the end are separate from the form
 * path and use RFC 3339 strings.
 */
#include "pkg/formhelpers/elems/local_time.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/core/html.h"
#include "pkg/formhelpers/elems/render.h"

namespace orvalo::formhelpers::elems {

namespace {

// A zero time leaves out the display block and both value attributes, so the inputs start blank.
// The timezone input is rendered with no value; if it is posted that way, BrowserZone reads it as
// UTC.
constexpr std::string_view kLocalTimeTemplate = R"(<div class="datetime-combo">
  {{ if not (isZeroTime .Time) }}<div class="datetime-combo-value d-none">{{ localFormat .Time }}</div>{{ end }}
  <input type="time" class="form-control" name="{{ .Key }}Time" id="{{ .Key }}Time"{{ if not (isZeroTime .Time) }} value="{{ clockValue .Time }}"{{ end }}>
  <input type="date" class="form-control" name="{{ .Key }}Date" id="{{ .Key }}Date"{{ if not (isZeroTime .Time) }} value="{{ dateValue .Time }}"{{ end }}>
  <input type="hidden" name="{{ .Key }}Timezone" class="datetime-combo-timezone">
</div>
)";

constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// The dictionary keys are what the template looks up as .Key and .Time, so renaming one means
// changing the template too.
struct localTimeTemplateVars {
  std::string Key;
  Time time;
  views::Value ToValue() const { return views::Dict({{"Key", Key}, {"Time", time}}); }
};

// A template function of one time argument.
views::Function OnTime(std::string name, std::function<views::Value(const Time&)> f) {
  return [name = std::move(name), f = std::move(f)](std::span<const views::Value> args) -> Expected<views::Value> {
    if (args.size() != 1 || args[0].kind() != views::Kind::kTime) {
      return Unexpected(Error::Format("{}: want one time argument", name));
    }
    return f(args[0].AsTime());
  };
}

views::Set LocalTimeSet() {
  views::Set set = views::Set::HTML();
  // LocalFormat returns finished markup with its text already escaped, so it is marked as trusted
  // HTML to keep the template from escaping the span again.
  set.AddFunc("localFormat", OnTime("localFormat", [](const Time& t) {
    return views::Value::Trusted(views::Trust::kHTML, LocalFormat(t));
  }));
  set.AddFunc("isZeroTime", OnTime("isZeroTime", [](const Time& t) { return views::Value(t.IsZero()); }));
  set.AddFunc("clockValue", OnTime("clockValue", [](const Time& t) {
    auto c = t.Fields();
    return views::Value(fmt::format("{:02d}:{:02d}", c.hour, c.minute));
  }));
  set.AddFunc("dateValue", OnTime("dateValue", [](const Time& t) {
    auto c = t.Fields();
    return views::Value(fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day));
  }));
  return set;
}

// Accepts only ASCII digits, so signs and spaces fail. There is no overflow check; callers pass at
// most four characters. On failure out may hold a partial number.
bool Digits(std::string_view s, int& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// "2006-01-02" and "15:04" read in loc.
Expected<Time> ParseDateTime(std::string_view date, std::string_view clock, const Location& loc) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  auto bad = [&] {
    return Unexpected(Error::Format("elems: cannot parse \"{}T{}\" as a date and time (2006-01-02T15:04)", date, clock));
  };
  // The length test comes first, which keeps the indexing and the substr calls in range.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !Digits(date.substr(0, 4), y) ||
      !Digits(date.substr(5, 2), mo) || !Digits(date.substr(8, 2), d)) {
    return bad();
  }
  if (clock.size() != 5 || clock[2] != ':' || !Digits(clock.substr(0, 2), h) || !Digits(clock.substr(3, 2), mi)) {
    return bad();
  }
  // February is listed with 29 days, and the leap test then rejects the 29th in common years:
  // 2023-02-29 passes the table but fails because 2023 % 4 is 3. 1900 is not a leap year, 2000 is.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month range must be tested before kDays[mo - 1] is read. Hour and minute need no lower
  // bound, since Digits never yields a negative.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59) {
    return Unexpected(Error::Format("elems: date and time \"{}T{}\" out of range", date, clock));
  }
  return Time::Date(y, mo, d, h, mi, 0, 0, loc);
}

// The zone a browser named. Only ever a lookup in the loaded zone database: a
// posted name never becomes a path.
Location BrowserZone(std::string_view name) {
  // An empty name means UTC, while a name that fails to load falls back to the server's local zone
  // instead of failing the form.
  if (name.empty()) return Location::UTC();
  auto loc = Location::Load(name);
  return loc ? *loc : Location::Local();
}

}  // namespace

std::string LongForm(const Time& t) {
  auto c = t.Fields();
  // Maps the 24-hour clock to 12 hours: 0 and 12 both become 12, and 13 becomes 1.
  int h12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
  return fmt::format("{}, {} {}, {:04d} {}:{:02d} {} ({})", kWeekdays[static_cast<int>(c.weekday)], kMonths[c.month - 1],
                     c.day, c.year, h12, c.minute, c.hour < 12 ? "AM" : "PM", c.abbrev);
}

std::string LocalFormat(const Time& t) {
  // Escaped once here because the same text goes into both the title attribute and the span body,
  // and the zone abbreviation comes from data.
  std::string long_form = HTMLEscape(LongForm(t));
  return fmt::format(R"(<span class="time-local" data-toggle="tooltip" data-time="{}" title="Translated to your timezone from {}">{}</span>)",
                     t.UTC().RFC3339(), long_form, long_form);
}

Status LocalTime::BuildFormElement(std::string_view key, formulate::Node* parent, const formulate::StructField&,
                                   formulate::Decorator&) {
  // Parsed on the first call and shared by later ones. A parse failure is kept as well, so each
  // later call returns the same error.
  static const auto set = detail::ParseTemplate("local-time-input", kLocalTimeTemplate, LocalTimeSet());
  if (!set) return Unexpected(set.error());
  localTimeTemplateVars vars{std::string(key), *this};
  return detail::RenderInto(*set, "local-time-input", vars.ToValue(), parent);
}

Expected<bool> LocalTime::DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                          const std::vector<std::string>&) {
  std::string k(key);
  // A missing field is an error, unlike a field that is present but empty, which is handled below.
  auto clock = formulate::ConsumeFirst(form, k + "Time");
  if (!clock) return Unexpected(ErrCouldNotReadSessionLength);
  auto date = formulate::ConsumeFirst(form, k + "Date");
  if (!date) return Unexpected(ErrCouldNotReadSessionLength);
  auto zone = formulate::ConsumeFirst(form, k + "Timezone");
  if (!zone) return Unexpected(ErrCouldNotReadSessionLength);
  // One blank input is enough to reset the value to the zero time, even if the other is filled in;
  // the zone is then ignored.
  if (clock->empty() || date->empty()) {
    *this = LocalTime();
    return true;
  }
  // The current value is replaced only after parsing succeeds, so a bad date or time leaves it as
  // it was.
  auto t = ParseDateTime(*date, *clock, BrowserZone(*zone));
  if (!t) return Unexpected(t.error());
  *this = LocalTime(*t);
  return true;
}

Status OrvaloToJson(const LocalTime& v, record::JsonWriter& w) {
  // The nanosecond form keeps fractions of a second, which the form inputs do not carry.
  w.String(v.RFC3339Nano());
  return Ok();
}

Status OrvaloFromJson(LocalTime& v, const record::Json& j) {
  // JSON null is not a string, so it is rejected too rather than read as a zero time. On either
  // failure v is left unchanged.
  if (!j.is_string()) return Unexpected(record::ErrDecode);
  auto t = ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) return Unexpected(record::ErrDecode.Wrap(t.error().Message()));
  v = LocalTime(*t);
  return Ok();
}

}  // namespace orvalo::formhelpers::elems
