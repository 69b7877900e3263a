#pragma once
// The form decoder: writes posted values into a record, field by field in
// declaration order, consuming one posted value per field, and runs validators.

#include <map>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/formulate/field.h"
#include "libs/formulate/store.h"

namespace orvalo::formulate {

using ValidatorKey = std::string;

class Validator {
 public:
  virtual ~Validator() = default;
  virtual ValidatorKey TagName() const = 0;
  // Given the decoded value: ok, or the message to show.
  virtual std::pair<bool, std::string> Validate(record::Ref value) = 0;
};

// A validator that also sees every posted value before any field is decoded.
class FormAwareValidator : public Validator {
 public:
  virtual void SetForm(const FormValues& form) = 0;
};

extern const Error ErrFormFailedValidation;  // "formulate: form failed validation"

// The message on a field shown as JSON whose posted text does not decode into it
// (malformed, nested too deep, or of another shape).
inline constexpr std::string_view kInvalidJsonMessage = "This is not valid JSON for this field.";

// "on" is 1 (a ticked checkbox); otherwise the text read as a number field reads
// it (a signed base-10 64-bit integer, one leading '+' allowed); anything else 0.
int64_t FormValueAsInt(std::string_view text);

class HTTPDecoder : public ShowConditions {
 public:
  // Decodes from form, which is changed as values are consumed; it must outlive
  // the decoder.
  explicit HTTPDecoder(FormValues& form);

  void SetValidationStore(std::shared_ptr<ValidationStore> s) {
    if (s) store_ = std::move(s);
  }
  std::shared_ptr<ValidationStore> GetValidationStore() const { return store_; }
  void SetElementNamePrefix(std::string prefix) { prefix_ = std::move(prefix); }
  void SetValueOnValidationError(bool on) { set_value_on_error_ = on; }
  void AddValidators(std::vector<std::shared_ptr<Validator>> validators);
  FormValues& form() { return form_; }

  // Fills target (a record, an optional record, or a custom decoder); nothing,
  // ErrFormFailedValidation, or another error.
  Status Decode(record::Ref target);
  template <typename T>
  Status Decode(T& v) {
    return Decode(record::Ref::Of(v));
  }

 private:
  using Validators = std::vector<Validator*>;
  Status DecodeValue(record::Ref v, const std::string& path, const Validators& validators);
  // Runs the validators and the width check; whether the value may be written.
  Expected<bool> Passed(const std::string& name, record::Ref value, const Validators& validators,
                        const std::string& range_error = "");
  std::optional<std::string> Consume(const std::string& name);

  FormValues& form_;
  std::map<ValidatorKey, std::shared_ptr<Validator>> validators_;
  std::shared_ptr<ValidationStore> store_;
  bool set_value_on_error_ = false;
  int numValidationErrors_ = 0;
  std::string prefix_;
};

}  // namespace orvalo::formulate
