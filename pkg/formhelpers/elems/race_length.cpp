/*
 * Draws a session length as a number box plus a minutes/laps list and reads both back, the number
 * under key and the unit under key+"-type". The template and the decoder share these names and the
 * word "laps", so they must change together.
 */
#include "pkg/formhelpers/elems/race_length.h"

#include "pkg/formhelpers/elems/render.h"
#include "pkg/formhelpers/formhelpers.h"

namespace orvalo::formhelpers::elems::detail {

namespace {

constexpr std::string_view kRaceLengthTemplate = R"(<div class="race-length-input row">
  <div class="col-6 col-lg-3">
    <input type="number" id="{{ .Key }}" name="{{ .Key }}" min="0" max="32767" class="form-control" value="{{ .Value.Length }}">
  </div>
  <div class="col-6 col-lg-3">
    <select id="{{ .Key }}-type" name="{{ .Key }}-type" class="form-control">
      <option value="minutes"{{ if not .Value.IsLaps }} selected{{ end }}>minutes</option>
      <option value="laps"{{ if .Value.IsLaps }} selected{{ end }}>laps</option>
    </select>
  </div>
</div>
)";

struct raceSessionLengthTemplateVars {
  std::string Key;
  int64_t Length;
  bool IsLaps;
  views::Value ToValue() const {
    return views::Dict({{"Key", Key}, {"Value", views::Dict({{"Length", Length}, {"IsLaps", IsLaps}})}});
  }
};

}  // namespace

Status BuildRaceLength(std::string_view key, formulate::Node* parent, int64_t length, bool is_laps) {
  // Parsed on the first call and kept for later ones; a parse error is kept too, so each call then
  // returns it and draws nothing.
  static const auto set = ParseTemplate("race-session-length", kRaceLengthTemplate);
  if (!set) return Unexpected(set.error());
  raceSessionLengthTemplateVars vars{std::string(key), length, is_laps};
  return RenderInto(*set, "race-session-length", vars.ToValue(), parent);
}

Expected<DecodedRaceLength> DecodeRaceLength(formulate::FormValues& form, std::string_view key) {
  std::string k(key);
  auto length = formulate::ConsumeFirst(form, k);
  if (!length) return Unexpected(ErrCouldNotReadSessionLength);
  auto type = formulate::ConsumeFirst(form, k + "-type");
  if (!type) return Unexpected(ErrCouldNotReadSessionLengthType);
  // A unit other than "laps" counts as minutes, and a length that is not a number becomes 0. The
  // 64-bit length is not narrowed here: RaceLength does that, so 40000 becomes 32767 for a 16-bit
  // T.
  return DecodedRaceLength{FormValueAsInt(*length), *type == "laps"};
}

}  // namespace orvalo::formhelpers::elems::detail
