/*
 * Draws and reads back the on/off text as two form fields, key+".Enabled" for the checkbox and
 * key+".Value" for the input, so both functions must keep the same suffixes. An absent optional
 * draws an unticked box and an empty input.
 */
#include "pkg/formhelpers/elems/optional_string.h"

#include "pkg/formhelpers/elems/render.h"
#include "pkg/formhelpers/formhelpers.h"

namespace orvalo::formhelpers::elems::detail {

Status BuildOptionalString(std::string_view key, formulate::Node* parent, const formulate::StructField& field,
                           formulate::Decorator& decorator, const std::optional<std::string>& value,
                           std::string_view input_type) {
  std::string k(key);
  formulate::Node* group = parent->NewElement("div", {{"", "class", "input-group-optional"}});
  formulate::Node* box = formulate::BuildCheckbox(group, k + ".Enabled", value.has_value(), field);
  decorator.CheckboxField(box, field);
  formulate::Node* input = parent->NewElement("div", {{"", "class", "input-group-optional__input"}});
  group->AppendChild(input);
  formulate::Node* text = BuildTextInput(input, k + ".Value", value.value_or(""), field, input_type);
  decorator.TextField(text, field);
  parent->AppendChild(group);
  return Ok();
}

std::optional<std::string> DecodeOptionalString(formulate::FormValues& form, std::string_view key) {
  std::string k(key);
  // The text is consumed even when the box is off, and is then dropped. Posted "abc" with "on"
  // gives "abc"; empty text with "on" gives an empty string, not an absent one.
  auto value = formulate::ConsumeFirst(form, k + ".Value");
  if (!value) return std::nullopt;
  auto enabled = formulate::ConsumeFirst(form, k + ".Enabled");
  if (!enabled) return std::nullopt;
  if (FormValueAsInt(*enabled) != 1) return std::nullopt;
  return value;
}

}  // namespace orvalo::formhelpers::elems::detail
