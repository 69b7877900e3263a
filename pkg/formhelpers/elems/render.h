#pragma once
// What the elements share: their fixed errors, the template sets they render
// with, and the text input built the way the encoder builds one.

#include <string>
#include <string_view>

#include "libs/core/error.h"
#include "libs/formulate/encoder.h"
#include "libs/views/template.h"

namespace orvalo::formhelpers::elems {

extern const Error ErrCouldNotReadSessionLength;      // "elems: could not read session length"
extern const Error ErrCouldNotReadSessionLengthType;  // "elems: could not read session length type"

namespace detail {

// An HTML set holding one template, parsed from text and compiled. Elements
// keep theirs in a function-local static: compiled sets execute from any thread.
Expected<views::Set> ParseTemplate(std::string_view name, std::string_view text, views::Set set = views::Set::HTML());

// Executes the template and appends its output to parent's children. Rendered
// into a scratch node first, so a failure leaves parent as it was and siblings
// already in parent stay.
Status RenderInto(const views::Set& set, std::string_view name, const views::Value& data, formulate::Node* parent);


// A single-line text input as the encoder builds one for a text field (the type
// tag, pattern, placeholder, title, required and length tags, attrs), appended
// to parent. default_type is the input type of the value's marker ("text").
formulate::Node* BuildTextInput(formulate::Node* parent, std::string_view name, const std::string& value,
                                const formulate::StructField& field, std::string_view default_type);

}  // namespace detail
}  // namespace orvalo::formhelpers::elems
