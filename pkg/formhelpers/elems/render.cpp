/*
 * Shared drawing code: it turns template text into a compiled set, puts a set's output under a
 * parent node, and builds text inputs directly as nodes. ParseTemplate makes the sets that
 * RenderInto executes.
 */
#include "pkg/formhelpers/elems/render.h"

#include "libs/htmlutil/htmlutil.h"

namespace orvalo::formhelpers::elems {

const Error ErrCouldNotReadSessionLength = Error::New("elems: could not read session length");
const Error ErrCouldNotReadSessionLengthType = Error::New("elems: could not read session length type");

namespace detail {

Expected<views::Set> ParseTemplate(std::string_view name, std::string_view text, views::Set set) {
  ORVALO_TRY(set.Parse(name, text));
  ORVALO_TRY(set.Compile());
  return set;
}

Status RenderInto(const views::Set& set, std::string_view name, const views::Value& data, formulate::Node* parent) {
  // The scratch div is never attached to parent; only its children move over, so the output gains
  // no extra wrapper.
  formulate::Node* scratch = parent->NewElement("div");
  ORVALO_TRY(htmlutil::RenderTemplateToNode(set, name, data, scratch));
  htmlutil::MoveNodeChildren(scratch, parent);
  return Ok();
}

formulate::Node* BuildTextInput(formulate::Node* parent, std::string_view name, const std::string& value,
                                const formulate::StructField& field, std::string_view default_type) {
  formulate::Node* n = parent->NewElement("input", {{"", "type", field.InputType(default_type)},
                                                    {"", "name", std::string(name)},
                                                    {"", "id", std::string(name)},
                                                    {"", "value", value}});
  auto add = [&](std::string key, std::string v) { n->Attr.push_back({"", std::move(key), std::move(v)}); };
  // Unset tags add no attribute: required, for one, takes effect in HTML by being present,
  // whatever its value.
  if (!field.Pattern().empty()) add("pattern", field.Pattern());
  if (!field.Placeholder().empty()) add("placeholder", field.Placeholder());
  if (!field.Title().empty()) add("title", field.Title());
  if (field.Required()) add("required", "required");
  // For text the min and max tags bound the number of characters, so a min of 3 becomes
  // minlength="3" rather than min.
  if (field.HasMin()) add("minlength", field.Min());
  if (field.HasMax()) add("maxlength", field.Max());
  formulate::AddNodeAttributes(n, field);
  parent->AppendChild(n);
  return n;
}

}  // namespace detail
}  // namespace orvalo::formhelpers::elems
