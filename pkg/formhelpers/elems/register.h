#pragma once
// Registration of the generic elements, once per instantiation: the record
// description (so every described type is listed) and the form hooks.

#include "libs/formulate/field.h"

namespace orvalo::formhelpers::elems::detail {

template <typename T>
bool RegisterType() {
  return record::Register(&record::TypeOf<T>) && formulate::RegisterElement<T>();
}

}  // namespace orvalo::formhelpers::elems::detail
