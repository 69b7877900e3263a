#pragma once
// The program's small form helpers: the one text-to-integer rule, the
// maximum-clients limit set at start-up, and custom elements bounded by it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/error.h"
#include "libs/formulate/decoder.h"
#include "libs/formulate/encoder.h"
#include "libs/record/json.h"
#include "libs/record/record.h"

namespace orvalo::formhelpers {

// "on" is 1 (a ticked checkbox); otherwise the text as a signed base-10 64-bit
// integer; anything that does not read as one gives 0. The form engine's rule.
using formulate::FormValueAsInt;

// The largest player count the forms accept. Set once at start-up, before any
// request, from game.max_clients_override; values below 1 become 512.
void SetMaxClientsLimit(int64_t configured);
int64_t MaxClientsLimit();
// Twice MaxClientsLimit(), at most 32.
int64_t GridSizeLimit();

extern const Error ErrInvalidElementSize;  // "formhelpers: invalid element size"

namespace detail {
Status BuildBoundedNumber(int64_t value, int64_t limit, std::string_view key, formulate::Node* parent,
                          const formulate::StructField& field, formulate::Decorator& decorator);
Expected<int64_t> DecodeBoundedNumber(formulate::FormValues& form, std::string_view key,
                                      const std::vector<std::string>& values, int64_t limit);
}  // namespace detail

// A player count shown as a number input bounded by MaxClientsLimit(). Stored as
// a plain integer.
struct MaxClientsOverrideNumberInput : formulate::CustomEncoder, formulate::CustomDecoder {
  int64_t value = 0;
  MaxClientsOverrideNumberInput() = default;
  MaxClientsOverrideNumberInput(int64_t v) : value(v) {}
  int64_t Int() const { return value; }
  bool operator==(const MaxClientsOverrideNumberInput& o) const { return value == o.value; }

  Status BuildFormElement(std::string_view key, formulate::Node* parent, const formulate::StructField& field,
                          formulate::Decorator& decorator) override;
  // Exactly one posted value, lowered to the limit; no lower bound.
  Expected<bool> DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                 const std::vector<std::string>& values) override;
};
Status OrvaloToJson(const MaxClientsOverrideNumberInput& v, record::JsonWriter& w);
Status OrvaloFromJson(MaxClientsOverrideNumberInput& v, const record::Json& j);

// A grid size shown as a number input bounded by GridSizeLimit().
struct GridSizeOverrideNumberInput : formulate::CustomEncoder, formulate::CustomDecoder {
  int64_t value = 0;
  GridSizeOverrideNumberInput() = default;
  GridSizeOverrideNumberInput(int64_t v) : value(v) {}
  int64_t Int() const { return value; }
  bool operator==(const GridSizeOverrideNumberInput& o) const { return value == o.value; }

  Status BuildFormElement(std::string_view key, formulate::Node* parent, const formulate::StructField& field,
                          formulate::Decorator& decorator) override;
  Expected<bool> DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                 const std::vector<std::string>& values) override;
};
Status OrvaloToJson(const GridSizeOverrideNumberInput& v, record::JsonWriter& w);
Status OrvaloFromJson(GridSizeOverrideNumberInput& v, const record::Json& j);

// A paragraph row: the field's text tag (markup) across the whole row, in place
// of the label. Its own value is not used and it decodes nothing.
struct FormParagraph : std::string, formulate::CustomEncoder {
  using std::string::string;
  FormParagraph() = default;
  FormParagraph(std::string s) : std::string(std::move(s)) {}

  Status BuildFormElement(std::string_view key, formulate::Node* parent, const formulate::StructField& field,
                          formulate::Decorator& decorator) override;
};
Status OrvaloToJson(const FormParagraph& v, record::JsonWriter& w);
Status OrvaloFromJson(FormParagraph& v, const record::Json& j);

ORVALO_FORM_ELEMENT(MaxClientsOverrideNumberInput);
ORVALO_FORM_ELEMENT(GridSizeOverrideNumberInput);
ORVALO_FORM_ELEMENT(FormParagraph);

}  // namespace orvalo::formhelpers
