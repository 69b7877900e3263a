/*
 * Keeps errors as chains of immutable shared nodes: wrapping makes a new node that points to the
 * old one, and the lookups follow these links.
 */
#include "libs/core/error.h"

namespace orvalo {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Data>(Data{std::move(message), nullptr}));
}

Error Error::Wrap(std::string_view context) const {
  std::string msg(context);
  if (data_) {
    msg += ": ";
    msg += data_->message;
  }
  return Error(std::make_shared<const Data>(Data{std::move(msg), data_}));
}

bool Error::Is(const Error& target) const {
  if (!target.data_) return !data_;
  for (const Data* d = data_.get(); d; d = d->cause.get()) {
    // Node addresses are compared, so copies of an Error match while equal texts do not.
    if (d == target.data_.get()) return true;
  }
  return false;
}

const std::string& Error::Message() const {
  static const std::string nil = "<nil>";
  return data_ ? data_->message : nil;
}

Error Error::Unwrap() const {
  if (!data_ || !data_->cause) return Error();
  return Error(data_->cause);
}

}  // namespace orvalo
