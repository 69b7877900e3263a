#pragma once
// The form field model: which fields of a described record take part, the tag
// vocabulary, labels from field names, marker types, the contracts through which a
// field type presents and decodes itself, and show conditions.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <type_traits>
#include <vector>

#include "libs/core/expected.h"
#include "libs/htmlutil/htmlutil.h"
#include "libs/record/json.h"
#include "libs/record/record.h"

namespace orvalo::formulate {

using htmlutil::Node;

// Posted values: element name -> texts in posting order. Decoders consume them.
using FormValues = std::map<std::string, std::vector<std::string>>;
// Takes the first value posted under name: each reader of a repeated name gets the next one.
std::optional<std::string> ConsumeFirst(FormValues& form, std::string_view name);

struct ValidationError {
  std::string Error;  // the validator's message
  record::Any Value;  // the value that failed (empty when it was not kept)
};

// The field being built or decoded. The root record has no descriptor.
struct StructField {
  const record::Field* field = nullptr;
  std::vector<ValidationError> ValidationErrors;

  std::string_view Name() const { return field ? std::string_view(field->name) : std::string_view(); }
  std::string_view Tag(std::string_view key) const { return field ? field->Tag(key) : std::string_view(); }
  bool Embedded() const { return field && field->Embedded(); }
  bool IsExported() const;

  std::string GetName() const;
  std::string GetHelpText() const { return std::string(Tag("help")); }
  bool Hidden(const class ShowConditions& c) const;
  std::string InputType(std::string_view def) const;
  std::string Elem() const { return std::string(Tag("elem")); }
  bool HasMin() const { return !Tag("min").empty(); }
  std::string Min() const { return std::string(Tag("min")); }
  bool HasMax() const { return !Tag("max").empty(); }
  std::string Max() const { return std::string(Tag("max")); }
  bool HasStep() const { return !Tag("step").empty(); }
  std::string Step() const { return std::string(Tag("step")); }
  std::string Pattern() const { return std::string(Tag("pattern")); }
  std::string Title() const { return std::string(Tag("title")); }
  std::string Placeholder() const { return std::string(Tag("placeholder")); }
  bool Required() const { return Tag("required") == "true"; }
  std::map<std::string, std::vector<std::string>> Attrs() const;
  bool BuildFieldset() const;
  std::vector<std::string> Validators() const;
};

// Splits a camel-case name into words: MaxClientsOverride -> Max Clients Override,
// UDPPort -> UDP Port, Port2 -> Port 2.
std::string SplitName(std::string_view name);

using ShowConditionFunc = std::function<bool(const StructField&)>;

class ShowConditions {
 public:
  void AddShowCondition(const std::string& key, ShowConditionFunc f) { conds_[key].push_back(std::move(f)); }
  void AddGlobalShowCondition(ShowConditionFunc f) { AddShowCondition("*", std::move(f)); }
  const std::map<std::string, std::vector<ShowConditionFunc>>& Conditions() const { return conds_; }

 private:
  std::map<std::string, std::vector<ShowConditionFunc>> conds_;
};

class Decorator;

// One choice of a select or radio group.
struct Option {
  record::Any Value;
  std::string Label;
  std::optional<std::string> Group;
  bool Disabled = false;
  std::optional<bool> Checked;
  std::vector<htmlutil::Attribute> Attr;

  template <typename T>
  static Option Of(T value, std::string label) {
    Option o;
    o.Value = record::Any::Of(std::move(value));
    o.Label = std::move(label);
    return o;
  }
};

// Contracts a field type fulfils to present or decode itself. A type that derives
// from them registers itself with ORVALO_FORM_ELEMENT(T) (or RegisterElement<T>()).
class Select {
 public:
  virtual ~Select() = default;
  virtual bool SelectMultiple() const = 0;
  virtual std::vector<Option> SelectOptions() const = 0;
  // The text conversions of the current value (one for a single value, one per
  // element for a list); options whose value text is among them are pre-selected.
  virtual std::vector<std::string> SelectedValues() const = 0;
};

class CustomDecoder {
 public:
  virtual ~CustomDecoder() = default;
  // Decodes into this value (a copy of the field's value) from all posted values,
  // the element name and the values posted under it. True when it produced a new
  // value, false to leave the field unchanged.
  virtual Expected<bool> DecodeFormValue(FormValues& form, std::string_view key,
                                         const std::vector<std::string>& values) = 0;
};

class RadioList : public CustomDecoder {
 public:
  virtual std::vector<Option> RadioOptions() const = 0;
  // The text conversion of the current value.
  virtual std::string RadioValue() const = 0;
};

class CustomEncoder {
 public:
  virtual ~CustomEncoder() = default;
  virtual Status BuildFormElement(std::string_view key, Node* parent, const StructField& field,
                                  Decorator& decorator) = 0;
};

// What the engine knows of a registered type.
struct ElementHooks {
  const Select* (*select)(const void*) = nullptr;
  RadioList* (*radio)(void*) = nullptr;
  CustomEncoder* (*encoder)(void*) = nullptr;
  CustomDecoder* (*decoder)(void*) = nullptr;
  // Marker text types: the text they hold and the input type they show as.
  std::string* (*text)(void*) = nullptr;
  const char* input_type = nullptr;
};

// The hooks of a type, or nullptr.
const ElementHooks* HooksFor(const record::Type& t);
void RegisterHooks(const record::Type& t, ElementHooks hooks);

template <typename T>
bool RegisterElement() {
  ElementHooks h;
  if constexpr (std::is_base_of_v<Select, T>) h.select = [](const void* p) -> const Select* { return static_cast<const T*>(p); };
  if constexpr (std::is_base_of_v<RadioList, T>) h.radio = [](void* p) -> RadioList* { return static_cast<T*>(p); };
  if constexpr (std::is_base_of_v<CustomEncoder, T>) h.encoder = [](void* p) -> CustomEncoder* { return static_cast<T*>(p); };
  if constexpr (std::is_base_of_v<CustomDecoder, T>) h.decoder = [](void* p) -> CustomDecoder* { return static_cast<T*>(p); };
  // A type built on text (a choice of names) decodes as text.
  if constexpr (std::is_base_of_v<std::string, T>) h.text = [](void* p) -> std::string* { return static_cast<T*>(p); };
  RegisterHooks(record::TypeOf<T>(), h);
  return true;
}

#define ORVALO_FORM_ELEMENT(T) \
  inline const bool orvalo_form_element_##T [[maybe_unused]] = ::orvalo::formulate::RegisterElement<T>()

// Marker text types: stored as text, shown as inputs of their own type.
#define ORVALO_FORMULATE_TEXT_MARKER(T)                                        \
  struct T : std::string {                                                     \
    using std::string::string;                                                 \
    T() = default;                                                             \
    T(std::string s) : std::string(std::move(s)) {}                            \
  };                                                                           \
  inline Status OrvaloToJson(const T& v, record::JsonWriter& w) {              \
    w.String(v);                                                               \
    return Ok();                                                               \
  }                                                                            \
  inline Status OrvaloFromJson(T& v, const record::Json& j) {                  \
    return record::DecodeString(j, v);                                         \
  }
ORVALO_FORMULATE_TEXT_MARKER(Email)
ORVALO_FORMULATE_TEXT_MARKER(Password)
ORVALO_FORMULATE_TEXT_MARKER(Tel)
ORVALO_FORMULATE_TEXT_MARKER(URL)
#undef ORVALO_FORMULATE_TEXT_MARKER

// Bytes shown verbatim in a text area, and decoded verbatim from it.
struct Raw : CustomEncoder, CustomDecoder {
  record::Bytes bytes;
  Raw() = default;
  explicit Raw(std::string_view s) : bytes(s.begin(), s.end()) {}
  std::string Text() const { return std::string(bytes.begin(), bytes.end()); }
  bool operator==(const Raw& o) const { return bytes == o.bytes; }
  Status BuildFormElement(std::string_view key, Node* parent, const StructField& field, Decorator& d) override;
  Expected<bool> DecodeFormValue(FormValues& form, std::string_view key,
                                 const std::vector<std::string>& values) override;
};
Status OrvaloToJson(const Raw& v, record::JsonWriter& w);
Status OrvaloFromJson(Raw& v, const record::Json& j);

// An integer shown as a checkbox, ticked when it is 1.
struct BoolNumber : CustomEncoder, CustomDecoder {
  int64_t value = 0;
  BoolNumber() = default;
  BoolNumber(int64_t v) : value(v) {}
  bool Bool() const { return value == 1; }
  bool operator==(const BoolNumber& o) const { return value == o.value; }
  Status BuildFormElement(std::string_view key, Node* parent, const StructField& field, Decorator& d) override;
  // Consumes one posted value: "on" or "1" tick it, anything else clears it.
  Expected<bool> DecodeFormValue(FormValues& form, std::string_view key,
                                 const std::vector<std::string>& values) override;
};
Status OrvaloToJson(const BoolNumber& v, record::JsonWriter& w);
Status OrvaloFromJson(BoolNumber& v, const record::Json& j);

// The engine's text conversion of a value (input and option values).
std::string ToString(record::Ref v);
std::string FormatFloat(double v);

// Applies the field's attrs tag to a freshly built element (throws logic_error for "id").
void AddNodeAttributes(Node* n, const StructField& field);
// The checkbox element as the encoder builds it (also used by custom elements).
Node* BuildCheckbox(Node* parent, std::string_view name, bool checked, const StructField& field);

// Element name of a dotted path: the prefix and the path without its first two segments.
std::string FormElementName(std::string_view prefix, std::string_view path);

// Kinds without an element of their own: shown in a text area as JSON and read
// back the same way, so the encoder and the decoder must agree on them.
bool IsJsonKind(record::Kind k);

}  // namespace orvalo::formulate
