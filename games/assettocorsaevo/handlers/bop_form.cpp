/*
 * Converts presets to the editor's form and back, and checks the numbers typed into it. On a post,
 * DecodeFormValue either stores a number or keeps the refused text with a message, and
 * BuildFormElement draws the input from whichever applies. A refused number leaves the previous
 * value in place, so the form's Valid has to be checked before FromForm copies the rows into a
 * preset. The JSON functions check the type but not the bounds.
 */
#include "games/assettocorsaevo/handlers/bop_form.h"

#include <cctype>
#include <cmath>
#include <optional>
#include <cstdlib>

#include <fmt/format.h>


namespace orvalo::assettocorsaevo {

namespace {

Status NumberFromJson(BoundedNumber& v, const record::Json& j) {
  if (!j.is_number()) return Unexpected(record::ErrDecode.Wrap("a number wants a number"));
  v.value = j.get<double>();
  return Ok();
}

// The whole text as a finite number, nothing else.
std::optional<double> ReadNumber(const std::string& text) {
  // strtod skips leading white space, so it is refused here first. The cast matters because
  // isspace is undefined for negative char values.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // The parse has to end exactly at the end of the text, so "5kg" is refused at the "k". Text such
  // as "1e999" overflows to infinity and "nan" parses as well, and the finite check turns both
  // away.
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

Status BoundedNumber::BuildFormElement(std::string_view key, formulate::Node* parent,
                                       const formulate::StructField& field, formulate::Decorator& decorator) {
  std::string shown = Valid() ? (Whole() ? fmt::format("{}", static_cast<int64_t>(value)) : fmt::format("{}", value))
                              : rejected;
  formulate::Node* input = parent->NewElement("input", {{"", "type", "number"},
                                                        {"", "name", std::string(key)},
                                                        {"", "id", std::string(key)},
                                                        {"", "value", shown}});
  if (field.HasMin()) input->SetAttr("min", field.Min());
  if (field.HasMax()) input->SetAttr("max", field.Max());
  // A step given in the field's tag wins. Without one, whole numbers move by 1 and others accept
  // any fraction.
  input->SetAttr("step", field.HasStep() ? field.Step() : (Whole() ? "1" : "any"));
  parent->AppendChild(input);
  // The field is const, so the message is added to a copy, which the decorator then uses to mark
  // the input.
  formulate::StructField shown_field = field;
  if (!Valid()) shown_field.ValidationErrors.push_back({message, {}});
  decorator.NumberField(input, shown_field);
  if (!Valid()) {
    formulate::Node* msg = parent->NewElement("div");
    msg->AppendChild(parent->NewText(message));
    parent->AppendChild(msg);
    decorator.ValidationText(msg, shown_field);
  }
  return Ok();
}

Expected<bool> BoundedNumber::DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                              const std::vector<std::string>&) {
  // Rows post their numbers under the same key, so each call takes one value and leaves the next
  // for the following row.
  std::string text = formulate::ConsumeFirst(form, key).value_or("");
  // A refusal from an earlier decode has to be cleared, or Valid would stay false after a good
  // number.
  rejected.clear();
  message.clear();
  // A blank input means zero, which lies within the bounds of both kinds of number.
  if (text.empty()) {
    value = 0;
    return true;
  }
  std::optional<double> d = ReadNumber(text);
  // Both bounds are themselves allowed. For ballast, 2.5 fails because its floor is 2, while -5
  // equals its floor and passes.
  if (!d || *d < Min() || *d > Max() || (Whole() && std::floor(*d) != *d)) {
    rejected = std::move(text);
    message = Describe();
    // True although the number was refused: the failure is carried by the message, and it is up to
    // the caller to ask Valid.
    return true;
  }
  value = *d;
  return true;
}

Status OrvaloToJson(const BallastInput& v, record::JsonWriter& w) {
  w.Int(v.Kilograms());
  return Ok();
}
Status OrvaloFromJson(BallastInput& v, const record::Json& j) { return NumberFromJson(v, j); }
Status OrvaloToJson(const RestrictorInput& v, record::JsonWriter& w) {
  return w.Float(v.value);
}
Status OrvaloFromJson(RestrictorInput& v, const record::Json& j) { return NumberFromJson(v, j); }

bool BalanceOfPerformanceForm::Valid() const {
  for (const auto& row : Cars.Cars) {
    if (!row.Ballast.Valid() || !row.Restrictor.Valid()) return false;
  }
  return true;
}

BalanceOfPerformanceForm ToForm(const data::BalanceOfPerformancePreset& p) {
  BalanceOfPerformanceForm f;
  f.Details.Name = p.Name;
  for (const config::Car& c : p.Cars) {
    BalanceOfPerformanceRepeatable row;
    row.Car = c.CarName;
    row.Ballast = BallastInput(c.Ballast);
    row.Restrictor = RestrictorInput(c.Restrictor);
    f.Cars.Cars.push_back(std::move(row));
  }
  return f;
}

void FromForm(data::BalanceOfPerformancePreset& p, const BalanceOfPerformanceForm& form) {
  p.Name = form.Details.Name;
  // Without this, saving an existing preset would append the posted rows to its old cars.
  p.Cars.clear();
  for (const auto& row : form.Cars.Cars) p.Cars.push_back({row.Car, row.Ballast.Kilograms(), row.Restrictor.value});
}

ORVALO_RECORD_DEFINE(BalanceOfPerformanceRepeatable);
ORVALO_RECORD_DEFINE(BalanceOfPerformanceDetails);
ORVALO_RECORD_DEFINE(BalanceOfPerformanceCars);
ORVALO_RECORD_DEFINE(BalanceOfPerformanceForm);

}  // namespace orvalo::assettocorsaevo
