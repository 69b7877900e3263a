/*
 * Turns the points table and class types of a championship into form fields and JSON and back, and
 * answers questions about points, classes and class colours. Points travel from the form template
 * through the decoder into a plain list in which position decides the place. Both decoders of that
 * list build the new one aside and swap it in only when each value was good. Class types and class
 * colours live in two process-wide tables, each behind its own mutex.
 */
#include "pkg/championships/points.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "orvalo/templates_funcs.h"
#include "pkg/championships/bridge.h"
#include "pkg/championships/championship.h"
#include "pkg/formhelpers/elems/render.h"

namespace orvalo::championships {

// Position gives the place: the first entry, 25, is for the winner, and tenth place gets 1. Fields
// not set here keep the defaults of their type.
const ChampionshipPoints DefaultChampionshipPoints = [] {
  ChampionshipPoints p;
  p.InverseGridPointsMultiplier = 1;
  p.Places = {25, 18, 15, 12, 10, 8, 6, 4, 2, 1};
  return p;
}();

// ClassColor hands these out in order, so moving an entry changes the colours that classes get.
const std::vector<std::string> ClassColors = {"#5085fa", "#59b483", "#cf8be7", "#e3a488", "#e3819a",
                                              "#908ba1", "#7e999e", "#a681b4", "#c1929d", "#999ecf"};

namespace {

// These two exist for the side effect of their initialisers, which register the element types
// before any form is built.
const bool kPlacesRegistered [[maybe_unused]] = formulate::RegisterElement<ChampionshipPlaces>();
const bool kClassTypeRegistered [[maybe_unused]] = formulate::RegisterElement<ClassType>();

// The point inputs share one name, so they are posted as a list in page order, which is the order
// of the places. The spare row's input is disabled, because browsers do not submit disabled fields
// and its 0 would otherwise count as one more place.
constexpr std::string_view kPlacesTemplate = R"(<div class="championship-places" data-key="Points">
<input type="hidden" name="{{ .Key }}.repeatable-count" class="repeatable-count" value="{{ len .Places }}">
<input type="hidden" name="{{ .Key }}.repeatable-offset" class="repeatable-offset" value="0">
<div class="points-places">
{{- range $i, $points := .Places }}
<div class="form-group row points-place">
<label class="col-sm-3 col-form-label">{{ add $i 1 }}{{ ordinal (add $i 1) }}</label>
<div class="col-sm-7"><input type="number" step="any" class="form-control" name="{{ $.Key }}" value="{{ $points }}"></div>
<div class="col-sm-2"><button type="button" class="btn btn-danger btn-sm points-place-delete">Delete</button></div>
</div>
{{- end }}
</div>
<div class="form-group row points-place points-place-template d-none">
<label class="col-sm-3 col-form-label"></label>
<div class="col-sm-7"><input type="number" step="any" class="form-control" name="{{ .Key }}" value="0" disabled></div>
<div class="col-sm-2"><button type="button" class="btn btn-danger btn-sm points-place-delete">Delete</button></div>
</div>
<div class="form-group row">
<div class="col-sm-3"><input type="number" min="0" value="1" class="form-control" name="Num-{{ .Key }}"></div>
<div class="col-sm-9"><button type="button" class="btn btn-success points-place-add">Add Points</button></div>
</div>
</div>
)";

// Template numbers may arrive signed or unsigned; other kinds, floating point included, give an
// error.
Expected<int64_t> IntArg(const views::Value& v) {
  switch (v.kind()) {
    case views::Kind::kInt: return v.AsInt();
    case views::Kind::kUint: return static_cast<int64_t>(v.AsUint());
    default: return Unexpected(Error::New("championships: expected an integer"));
  }
}

const Expected<views::Set>& PlacesSet() {
  // Parsed once, on first use. A parse error is kept as well, so later calls return the same error
  // without trying again.
  static const Expected<views::Set> set = [] {
    views::Set s = views::Set::HTML();
    // The template calls both ordinal and add, so they are added before it is parsed. Row index 0
    // goes through add to become 1 before ordinal sees it.
    s.AddFunc("ordinal", [](std::span<const views::Value> a) -> Expected<views::Value> {
      if (a.size() != 1) return Unexpected(Error::New("championships: ordinal takes one number"));
      auto n = IntArg(a[0]);
      if (!n) return Unexpected(n.error());
      return views::Value(Ordinal(*n));
    });
    s.AddFunc("add", [](std::span<const views::Value> a) -> Expected<views::Value> {
      int64_t sum = 0;
      for (const views::Value& v : a) {
        auto n = IntArg(v);
        if (!n) return Unexpected(n.error());
        sum += *n;
      }
      return views::Value(sum);
    });
    return formhelpers::elems::detail::ParseTemplate("championship-places", kPlacesTemplate, std::move(s));
  }();
  return set;
}

// A finite number, or the error the form shows.
Expected<double> ParsePoints(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // The whole text must be used up: 12.5 passes, 12pt stops early and is refused, and empty text
  // fails at once. from_chars also accepts inf and nan, hence the last test.
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) {
    return Unexpected(Error::New(fmt::format("championships: points {:?} are not a number", std::string(text))));
  }
  return v;
}

}  // namespace

Status ChampionshipPlaces::BuildFormElement(std::string_view key, formulate::Node* parent,
                                            const formulate::StructField&, formulate::Decorator&) {
  const auto& set = PlacesSet();
  if (!set) return Unexpected(set.error());
  views::List places;
  // Numbers are turned into text here, so the template prints them unchanged.
  for (double p : *this) places.emplace_back(formulate::FormatFloat(p));
  return formhelpers::elems::detail::RenderInto(
      *set, "championship-places", views::Dict({{"Key", std::string(key)}, {"Places", std::move(places)}}), parent);
}

Expected<bool> ChampionshipPlaces::DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                                   const std::vector<std::string>& values) {
  // Everything is parsed before the form or the current places are touched: for 25 followed by x
  // the error returns with the old places intact. No values at all gives an empty table.
  std::vector<double> out;
  out.reserve(values.size());
  for (const std::string& v : values) {
    auto p = ParsePoints(v);
    if (!p) return Unexpected(p.error());
    out.push_back(*p);
  }
  // The counts only matter to the page script.
  (void)formulate::ConsumeFirst(form, std::string(key) + ".repeatable-count");
  (void)formulate::ConsumeFirst(form, std::string(key) + ".repeatable-offset");
  static_cast<std::vector<double>&>(*this) = std::move(out);
  return true;
}

Status OrvaloToJson(const ChampionshipPlaces& v, record::JsonWriter& w) {
  w.BeginArray();
  for (double p : v) ORVALO_TRY(w.Float(p));
  w.EndArray();
  return Ok();
}

Status OrvaloFromJson(ChampionshipPlaces& v, const record::Json& j) {
  // A null means no places and clears the list, unlike a wrong type, which is an error and leaves
  // the list as it was.
  if (j.is_null()) {
    v.clear();
    return Ok();
  }
  if (!j.is_array()) return Unexpected(record::ErrDecode.Wrap("points places"));
  std::vector<double> out;
  for (const record::Json& p : j) {
    if (!p.is_number()) return Unexpected(record::ErrDecode.Wrap("points places"));
    out.push_back(p.get<double>());
  }
  static_cast<std::vector<double>&>(v) = std::move(out);
  return Ok();
}

// ---- Class types ----

namespace {

// The mutex guards the labels, which are sorted by value; that is also the order of the options in
// the select box.
struct ClassTypes {
  std::mutex mu;
  std::map<int64_t, std::string> labels;
};
ClassTypes& Types() {
  // Created on first use and never destroyed, so it can be used by initialisers in other source
  // files and while the program is exiting.
  static ClassTypes* t = new ClassTypes();
  return *t;
}

}  // namespace

void RegisterClassType(int64_t value, std::string label) {
  std::lock_guard l(Types().mu);
  // Registering a value again replaces its label.
  Types().labels[value] = std::move(label);
}

bool CanMultiClass() {
  std::lock_guard l(Types().mu);
  return !Types().labels.empty();
}

std::vector<formulate::Option> ClassType::SelectOptions() const {
  std::lock_guard l(Types().mu);
  std::vector<formulate::Option> out;
  for (const auto& [value, label] : Types().labels) out.push_back(formulate::Option::Of(value, label));
  return out;
}

Status OrvaloToJson(const ClassType& v, record::JsonWriter& w) {
  w.Int(v.Value);
  return Ok();
}

Status OrvaloFromJson(ClassType& v, const record::Json& j) {
  // A null keeps the value already there, where the points list would be cleared.
  if (j.is_null()) return Ok();
  if (!j.is_number_integer()) return Unexpected(record::ErrDecode.Wrap("class type"));
  v.Value = j.get<int64_t>();
  return Ok();
}

// ---- Points and classes of a championship ----

double Championship::PointsForPlace(int place) const {
  // Places count from 1. With the default table place 1 gives 25, place 10 gives 1 and place 11
  // gives 0; place 0 has to be caught here, as it would index before the start.
  if (place < 1 || static_cast<size_t>(place) > Points.Places.size()) return 0;
  return Points.Places[place - 1];
}

std::vector<results::Class> Championship::GetClassesInCompletedSessions() const {
  // The set drops duplicates across events and leaderboards and returns the classes sorted.
  std::set<results::Class> classes;
  for (const ChampionshipEvent& e : Items(Events)) {
    for (results::Class& c : e.Classes()) classes.insert(std::move(c));
  }
  for (const ChampionshipLeaderboard& l : Items(Leaderboards)) {
    for (const results::LeaderboardLine& line : Items(l.Leaderboard)) classes.insert(line.Class);
  }
  return {classes.begin(), classes.end()};
}

int Championship::NumClasses() const {
  size_t n = GetClassesInCompletedSessions().size();
  // Classes found in results win over the presets as soon as there is one. Before that the largest
  // preset counts, not the sum: presets of 2 and 3 classes give 3.
  if (n > 0) return static_cast<int>(n);
  int most = 0;
  for (const ChampionshipEvent& e : Items(Events)) {
    if (!e.Preset) continue;
    if (const ChampionshipPreset* p = ChampionshipPresetOf(*e.Preset)) most = std::max(most, p->ChampionshipNumClasses());
  }
  return most;
}

bool Championship::IsMultiClass() const { return Points.MultiClass && NumClasses() > 1; }

namespace {

// Colours are kept per championship ID in memory only, so they depend on the order in which
// classes are first asked for and may differ after a restart.
struct ColorCache {
  std::mutex mu;
  std::map<Uuid, std::map<results::Class, std::string>> colors;
};
ColorCache& Colors() {
  static ColorCache* c = new ColorCache();
  return *c;
}

}  // namespace

std::string Championship::ClassColor(const results::Class& c) const {
  // One hold for look-up, count and store, so two new classes never share a colour.
  ColorCache& cache = Colors();
  std::lock_guard l(cache.mu);
  auto& classes = cache.colors[ID];
  auto it = classes.find(c);
  if (it != classes.end()) return it->second;
  // The number of classes already coloured is the next index: the third new class gets entry 2,
  // and the eleventh wraps round to entry 0.
  std::string color = ClassColors[classes.size() % ClassColors.size()];
  classes.emplace(c, color);
  return color;
}

ORVALO_RECORD_DEFINE(ChampionshipPoints);

}  // namespace orvalo::championships
