/*
 * Keeps messages by name in a map and the record as a plain reference, with no encoding on the
 * way. SetFormValue notes where the record is, and GetFormValue later copies its content at that
 * moment into the target. Clearing touches the messages alone, so the record can still be fetched
 * afterwards.
 */
#include "libs/formulate/store.h"

#include <stdexcept>

namespace orvalo::formulate {

Status MemoryValidationStore::AddValidationError(const std::string& name, const ValidationError& e) {
  validationErrors[name].push_back(e);
  return Ok();
}

Status MemoryValidationStore::ClearValidationErrors() {
  validationErrors.clear();
  return Ok();
}

Status MemoryValidationStore::GetFormValue(record::Ref target) {
  if (!val) return Ok();
  // A null target or another type is a programming mistake and throws; with nothing stored, the
  // call has already returned Ok.
  if (!target) throw std::logic_error("formulate: GetFormValue target must be pointer");
  if (target.ptr() == val.ptr()) return Ok();
  // Types are compared by the address of their descriptors.
  if (&target.type() != &val.type() || !target.type().ops.assign) {
    throw std::logic_error("formulate: GetFormValue target has another type");
  }
  target.type().ops.assign(target.ptr(), val.ptr());
  return Ok();
}

Expected<std::vector<ValidationError>> MemoryValidationStore::GetValidationErrors(const std::string& name) {
  auto it = validationErrors.find(name);
  if (it == validationErrors.end()) return std::vector<ValidationError>{};
  return it->second;
}

Status MemoryValidationStore::SetFormValue(record::Ref value) {
  val = value;
  return Ok();
}

}  // namespace orvalo::formulate
