#pragma once
// A text that is switched on or off: a checkbox and, beside it, a text input that
// the page script shows only while the box is ticked. Stored as {"T": text or null}.

#include <optional>
#include <string>
#include <type_traits>

#include "libs/formulate/encoder.h"
#include "pkg/formhelpers/elems/register.h"

namespace orvalo::formhelpers::elems {

namespace detail {
Status BuildOptionalString(std::string_view key, formulate::Node* parent, const formulate::StructField& field,
                           formulate::Decorator& decorator, const std::optional<std::string>& value,
                           std::string_view input_type);
// The posted text when key+".Enabled" is ticked, else nothing.
std::optional<std::string> DecodeOptionalString(formulate::FormValues& form, std::string_view key);
}  // namespace detail

// S is a text type: std::string, or a marker such as formulate::Password (the
// input then shows as that marker's type).
template <typename S = std::string>
struct OptionalString : formulate::CustomEncoder, formulate::CustomDecoder {
  static_assert(std::is_base_of_v<std::string, S> || std::is_same_v<S, std::string>, "OptionalString holds text");

  std::optional<S> T;  // absent while the option is off

  OptionalString() { (void)kRegistered; }
  OptionalString(S value) : T(std::move(value)) { (void)kRegistered; }
  bool operator==(const OptionalString& o) const { return T == o.T; }

  Status BuildFormElement(std::string_view key, formulate::Node* parent, const formulate::StructField& field,
                          formulate::Decorator& decorator) override {
    const formulate::ElementHooks* hooks = formulate::HooksFor(record::TypeOf<S>());
    std::string_view type = hooks && hooks->input_type ? hooks->input_type : "text";
    std::optional<std::string> value;
    if (T) value = static_cast<const std::string&>(*T);
    return detail::BuildOptionalString(key, parent, field, decorator, value, type);
  }
  Expected<bool> DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                 const std::vector<std::string>&) override {
    auto text = detail::DecodeOptionalString(form, key);
    if (text) {
      T = S(std::move(*text));
    } else {
      T.reset();
    }
    return true;
  }

 private:
  static inline const bool kRegistered = detail::RegisterType<OptionalString>();
};

template <typename S>
record::RecordSpec OrvaloDescribe(const OptionalString<S>*) {
  using Self = OptionalString<S>;
  return record::RecordSpec("OptionalString", {ORVALO_FIELD(T)});
}

}  // namespace orvalo::formhelpers::elems
