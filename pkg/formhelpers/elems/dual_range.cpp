/*
 * Draws a two-handled range by filling an HTML template and adding the result under the parent
 * node. The element's five numbers are turned into text first, then passed by name to the
 * template. Neither the field's tags nor the decorator has an effect on the markup.
 */
#include "pkg/formhelpers/elems/dual_range.h"

#include "pkg/formhelpers/elems/render.h"

namespace orvalo::formhelpers::elems {

namespace {

// Both inputs span the full range and differ only in value and name suffix; keeping the lower
// handle below the upper one is not done here.
constexpr std::string_view kDualRangeTemplate = R"(<div class="dual-range" id="{{ .Key }}">
  <div class="min-selected-val">{{ .MinSelectedValue }}</div>
  <div class="max-selected-val">{{ .MaxSelectedValue }}</div>
  <div class="dual-range-input">
    <input type="range" min="{{ .MinRange }}" max="{{ .MaxRange }}" step="{{ .Step }}" value="{{ .MinSelectedValue }}" id="{{ .Key }}.Min" name="{{ .Key }}.Min">
    <input type="range" min="{{ .MinRange }}" max="{{ .MaxRange }}" step="{{ .Step }}" value="{{ .MaxSelectedValue }}" id="{{ .Key }}.Max" name="{{ .Key }}.Max">
  </div>
</div>
)";

// The numbers go in as the form engine's number text (shortest, never an
// exponent), so the markup reads the same as any other number input.
struct dualInputRangeTemplateVars {
  std::string Key;
  double MinRange, MaxRange, Step, MinSelectedValue, MaxSelectedValue;

  views::Value ToValue() const {
    return views::Dict({{"Key", Key},
                        {"MinRange", formulate::FormatFloat(MinRange)},
                        {"MaxRange", formulate::FormatFloat(MaxRange)},
                        {"Step", formulate::FormatFloat(Step)},
                        {"MinSelectedValue", formulate::FormatFloat(MinSelectedValue)},
                        {"MaxSelectedValue", formulate::FormatFloat(MaxSelectedValue)}});
  }
};

}  // namespace

Status DualRangeInput::BuildFormElement(std::string_view key, formulate::Node* parent, const formulate::StructField&,
                                        formulate::Decorator&) {
  // Parsed on the first call and kept for later ones. A parse error is kept too, so each call
  // would return it.
  static const auto set = detail::ParseTemplate("dual-input-range", kDualRangeTemplate);
  if (!set) return Unexpected(set.error());
  // Filled by position: the order must match the declaration, since five doubles in a row would
  // swap without a compile error.
  dualInputRangeTemplateVars vars{std::string(key), MinRange, MaxRange, Step, MinSelectedValue, MaxSelectedValue};
  return detail::RenderInto(*set, "dual-input-range", vars.ToValue(), parent);
}

ORVALO_RECORD_DEFINE(DualRangeInput);

}  // namespace orvalo::formhelpers::elems
