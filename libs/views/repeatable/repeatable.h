#pragma once
// Repeatable<T>: a form field holding a list of rows of the record type T. Each
// row is shown as a sub-form of T, plus one hidden template row that the page
// script copies when rows are added; the posted rows are read back into a new
// list that replaces the stored one whole.
//
// The row type decides the look. It must offer RepeatableDetails and may offer
// any of the optional capabilities below; they are concepts, so a row type only
// declares the const member functions:
//
//   struct Entrant {
//     std::string Name;
//     std::string BootstrapClassName() const { return "warning"; }
//     std::string RepeatableName() const { return "Entrant"; }
//     std::string RepeatablePrefix() const { return "Entrant."; }
//     bool IsSortable() const { return true; }
//   };
//   ORVALO_RECORD(Entrant, ORVALO_FIELD(Name));
//   struct Preset { views::Repeatable<Entrant> EntryList; };
//
// Inline and RepeatablePrefix (and RepeatableDefault) are asked of the zero row;
// the other capabilities and the details of the template row's record.

#include <concepts>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/expected.h"
#include "libs/formulate/decoder.h"
#include "libs/formulate/encoder.h"
#include "libs/formulate/field.h"
#include "libs/record/json.h"
#include "libs/record/record.h"

namespace orvalo::views {

// Required: the Bootstrap colour of borders, texts and buttons, and the row's caption.
template <typename T>
concept RepeatableDetails = requires(const T& t) {
  { t.BootstrapClassName() } -> std::convertible_to<std::string>;
  { t.RepeatableName() } -> std::convertible_to<std::string>;
};
// True: the compact layout inside the field wrapper instead of cards spanning the row.
template <typename T>
concept RepeatableInline = requires(const T& t) {
  { t.Inline() } -> std::convertible_to<bool>;
};
// Element-name prefix of every row field.
template <typename T>
concept RepeatablePrefix = requires(const T& t) {
  { t.RepeatablePrefix() } -> std::convertible_to<std::string>;
};
// The record shown in the template row (a T by construction).
template <typename T>
concept RepeatableDefaults = requires(const T& t) {
  { t.RepeatableDefault() } -> std::convertible_to<T>;
};
template <typename T>
concept RepeatableCopyOptions = requires(const T& t) {
  { t.CopyDetailsFromLastRepeatable() } -> std::convertible_to<bool>;
};
template <typename T>
concept RepeatableSortOptions = requires(const T& t) {
  { t.IsSortable() } -> std::convertible_to<bool>;
};
template <typename T>
concept RepeatableCollapseOptions = requires(const T& t) {
  { t.IsCollapsible() } -> std::convertible_to<bool>;
};
template <typename T>
concept RepeatableIconOptions = requires(const T& t) {
  { t.IconName() } -> std::convertible_to<std::string>;
};
// A positive value caps the number of rows in the browser.
template <typename T>
concept RepeatableLimit = requires(const T& t) {
  { t.Limit() } -> std::convertible_to<int64_t>;
};

// "on" gives 1, a base-10 64-bit integer itself, anything else 0: the form engine's rule.
using formulate::FormValueAsInt;

// A posted row count above the cap is refused: the count is outside input, and
// every counted row is a new record. The cap must be no lower than the largest
// player count the forms accept (MaxClientsLimit, which start-up sets from the
// configuration and which defaults to 512), since the entry list holds one row
// per player; start-up raises it when that limit is higher.
inline constexpr int64_t kDefaultMaxRepeatableRows = 512;
void SetMaxRepeatableRows(int64_t n);
int64_t MaxRepeatableRows();
extern const Error ErrTooManyRepeatableRows;  // "views: too many repeatable rows"

// The template row's answers to RepeatableDetails.
struct RepeatableDetailsVars {
  std::string BootstrapClassName;
  std::string RepeatableName;
};

// The variables of the template "repeatable".
struct RepeatableTemplateVars {
  std::vector<std::string> Options;  // trusted markup, one per row
  std::string OptionsTemplate;       // trusted markup of the template row
  RepeatableDetailsVars Details;
  std::string Key;  // the field's element name
  bool CopyDetailsFromLastRepeatable = false;
  bool IsSortable = false;
  bool IsCollapsible = false;
  std::string IconName;
  int64_t Limit = -1;  // -1: no cap
};

// Wraps the page's decorator for the rows' sub-forms: rows repeat, so element
// ids and the labels' for attributes must not be written.
class repeatableElementDecorator : public formulate::Decorator {
 public:
  explicit repeatableElementDecorator(formulate::Decorator& d) : decorator_(d) {}
  void CheckboxField(formulate::Node* n, const formulate::StructField& f) override;
  void FieldWrapper(formulate::Node* n, const formulate::StructField& f) override { decorator_.FieldWrapper(n, f); }
  void Fieldset(formulate::Node* n, const formulate::StructField& f) override { decorator_.Fieldset(n, f); }
  void HelpText(formulate::Node* n, const formulate::StructField& f) override { decorator_.HelpText(n, f); }
  void Label(formulate::Node* n, const formulate::StructField& f) override;
  void NumberField(formulate::Node* n, const formulate::StructField& f) override;
  void RadioButton(formulate::Node* n, const formulate::StructField& f) override;
  void RootNode(formulate::Node* n) override { decorator_.RootNode(n); }
  void Row(formulate::Node* n, const formulate::StructField& f) override { decorator_.Row(n, f); }
  void SelectField(formulate::Node* n, const formulate::StructField& f) override;
  void TextField(formulate::Node* n, const formulate::StructField& f) override;
  void TextareaField(formulate::Node* n, const formulate::StructField& f) override;
  void TimeField(formulate::Node* n, const formulate::StructField& f) override;
  void ValidationText(formulate::Node* n, const formulate::StructField& f) override { decorator_.ValidationText(n, f); }

 private:
  formulate::Decorator& decorator_;
};

namespace repeatable_detail {
// Fails early when a layout's template does not parse.
Status CheckTemplate(bool inline_layout);
// One row's sub-form: a new encoder without request, validation messages, show
// conditions or pretty-printing, writing element names after the prefix.
Expected<std::string> EncodeRow(record::Ref row, const std::string& prefix, formulate::Decorator& page);
// Executes "repeatable": inline into the field wrapper, cards in place of the form row's content.
Status Render(bool inline_layout, const RepeatableTemplateVars& vars, formulate::Node* parent,
              const formulate::StructField& field);
// Consumes the count and the offset posted for key; refuses a count above the cap.
Expected<int64_t> ConsumeCount(formulate::FormValues& form, std::string_view key);
// Decodes one row from the shared form: no validators or show conditions, a
// fresh memory store, failing values not written.
Status DecodeRow(formulate::FormValues& form, const std::string& prefix, record::Ref row);
}  // namespace repeatable_detail

template <typename T>
  requires RepeatableDetails<T> && std::default_initializable<T> && std::copy_constructible<T>
class Repeatable : public std::vector<T>, public formulate::CustomEncoder, public formulate::CustomDecoder {
 public:
  Repeatable() { (void)kRegistered; }
  Repeatable(std::vector<T> rows) : std::vector<T>(std::move(rows)) { (void)kRegistered; }
  Repeatable(std::initializer_list<T> rows) : std::vector<T>(rows) { (void)kRegistered; }

  const std::vector<T>& Rows() const { return *this; }
  bool operator==(const Repeatable& o) const
    requires std::equality_comparable<T>
  {
    return Rows() == o.Rows();
  }

  Status BuildFormElement(std::string_view key, formulate::Node* parent, const formulate::StructField& field,
                          formulate::Decorator& decorator) override {
    const T zero{};
    const bool inline_layout = IsInline(zero);
    ORVALO_TRY(repeatable_detail::CheckTemplate(inline_layout));
    const std::string prefix = PrefixOf(zero);
    repeatableElementDecorator rows_decorator(decorator);

    RepeatableTemplateVars vars;
    for (T& row : *this) {
      auto html = repeatable_detail::EncodeRow(record::Ref::Of(row), prefix, rows_decorator);
      if (!html) return Unexpected(html.error());
      vars.Options.push_back(std::move(*html));
    }
    T tmpl = TemplateRecord(zero);
    auto html = repeatable_detail::EncodeRow(record::Ref::Of(tmpl), prefix, rows_decorator);
    if (!html) return Unexpected(html.error());
    vars.OptionsTemplate = std::move(*html);

    if constexpr (RepeatableCopyOptions<T>) vars.CopyDetailsFromLastRepeatable = tmpl.CopyDetailsFromLastRepeatable();
    if constexpr (RepeatableSortOptions<T>) vars.IsSortable = tmpl.IsSortable();
    if constexpr (RepeatableCollapseOptions<T>) vars.IsCollapsible = tmpl.IsCollapsible();
    if constexpr (RepeatableIconOptions<T>) vars.IconName = tmpl.IconName();
    if constexpr (RepeatableLimit<T>) {
      int64_t limit = tmpl.Limit();
      vars.Limit = limit > 0 ? limit : -1;
    }
    vars.Details = {tmpl.BootstrapClassName(), tmpl.RepeatableName()};
    vars.Key = std::string(key);
    return repeatable_detail::Render(inline_layout, vars, parent, field);
  }

  // Reads key.repeatable-count rows from the posted form; each row takes the
  // next value posted under each of its field names. A failing row leaves this
  // list as it was.
  Expected<bool> DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                 const std::vector<std::string>&) override {
    auto count = repeatable_detail::ConsumeCount(form, key);
    if (!count) return Unexpected(count.error());
    const std::string prefix = PrefixOf(T{});
    std::vector<T> rows;
    rows.reserve(static_cast<size_t>(*count));
    for (int64_t i = 0; i < *count; ++i) {
      T row{};
      ORVALO_TRY(repeatable_detail::DecodeRow(form, prefix, record::Ref::Of(row)));
      rows.push_back(std::move(row));
    }
    static_cast<std::vector<T>&>(*this) = std::move(rows);
    return true;
  }

  // Stored as a JSON array of the rows; null reads as no rows.
  friend Status OrvaloToJson(const Repeatable& v, record::JsonWriter& w) {
    w.BeginArray();
    for (const T& row : v) ORVALO_TRY(w.Value(record::Ref::Of(row)));
    w.EndArray();
    return Ok();
  }
  friend Status OrvaloFromJson(Repeatable& v, const record::Json& j) {
    if (j.is_null()) {
      v.clear();
      return Ok();
    }
    if (!j.is_array()) return Unexpected(record::ErrDecode);
    std::vector<T> rows(j.size());
    for (size_t i = 0; i < j.size(); ++i) ORVALO_TRY(record::DecodeValue(j[i], record::Ref::Of(rows[i])));
    static_cast<std::vector<T>&>(v) = std::move(rows);
    return Ok();
  }

 private:
  static bool IsInline(const T& zero) {
    if constexpr (RepeatableInline<T>) return zero.Inline();
    return false;
  }
  static std::string PrefixOf(const T& zero) {
    if constexpr (RepeatablePrefix<T>) return zero.RepeatablePrefix();
    return "";
  }
  static T TemplateRecord(const T& zero) {
    if constexpr (RepeatableDefaults<T>) return T(zero.RepeatableDefault());
    return T{};
  }

  // Tells the form engine that this type renders and decodes itself.
  static inline const bool kRegistered = formulate::RegisterElement<Repeatable<T>>();
};

}  // namespace orvalo::views
