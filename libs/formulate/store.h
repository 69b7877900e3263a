#pragma once
// Validation stores: the messages of a rejected post per element name and the
// record as it was posted, carried from the decoder to the encoder.

#include <map>
#include <string>
#include <vector>

#include "libs/formulate/field.h"

namespace orvalo::formulate {

class ValidationStore {
 public:
  virtual ~ValidationStore() = default;
  virtual Status AddValidationError(const std::string& name, const ValidationError& e) = 0;
  virtual Status ClearValidationErrors() = 0;
  // Refills target (a record) with the stored one.
  virtual Status GetFormValue(record::Ref target) = 0;
  virtual Expected<std::vector<ValidationError>> GetValidationErrors(const std::string& name) = 0;
  virtual Status SetFormValue(record::Ref value) = 0;
};

// Lives for one request. Keeps a view of the stored record, which must outlive it.
class MemoryValidationStore : public ValidationStore {
 public:
  Status AddValidationError(const std::string& name, const ValidationError& e) override;
  Status ClearValidationErrors() override;
  Status GetFormValue(record::Ref target) override;
  Expected<std::vector<ValidationError>> GetValidationErrors(const std::string& name) override;
  Status SetFormValue(record::Ref value) override;

 private:
  std::map<std::string, std::vector<ValidationError>> validationErrors;
  record::Ref val;
};

}  // namespace orvalo::formulate
