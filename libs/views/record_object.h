#pragma once
// Described records as template values: {{.Name}} reads the field Name of the
// record or of a record it embeds, {{.User.HasPermissions "x"}} calls a method
// registered for the record's type.
//
//   views::RegisterMethod<Account>("GroupName", [](const Account& a) { return Value(a.GroupName()); });
//   views::RegisterMethod<Account>("HasPermissions",
//       [](const Account& a, std::span<const Value> args) -> Expected<Value> {...});
//   Value v = views::RecordValue(account);                  // account outlives the render
//   Value w = views::RecordValue(std::make_shared<const Account>(a));  // kept alive by the value
//
// Field values map to template values as: integers, floats, bools as numbers;
// strings shared with the record (no copy); Time and Duration as themselves;
// UUIDs and group IDs as canonical text; lists as lists; maps as maps; sets as
// maps of member → true; empty optionals and empty Any values as nil; records
// as objects; raw JSON and types with JSON hooks through their JSON form.
// Every value made from a record points into it: the record (or the owner
// given) must outlive every use of the value.

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "libs/core/expected.h"
#include "libs/record/record.h"
#include "libs/views/value.h"

namespace orvalo::views {

using RecordMethod = std::function<Expected<Value>(record::Ref self, std::span<const Value> args)>;

// Adds (or replaces) a method of a record type. Register at start-up, before
// pages render; lookups afterwards only read.
void RegisterRecordMethod(const record::Type& type, std::string name, RecordMethod method);

template <typename T>
void RegisterMethod(std::string name, std::function<Expected<Value>(const T&, std::span<const Value>)> fn) {
  RegisterRecordMethod(record::TypeOf<T>(), std::move(name),
                       [fn = std::move(fn)](record::Ref self, std::span<const Value> args) {
                         return fn(self.As<T>(), args);
                       });
}
// A method without arguments; calling it with arguments is an error.
template <typename T>
void RegisterMethod(std::string name, std::function<Value(const T&)> fn) {
  std::string n = name;
  RegisterRecordMethod(record::TypeOf<T>(), std::move(name),
                       [fn = std::move(fn), n](record::Ref self, std::span<const Value> args) -> Expected<Value> {
                         if (!args.empty()) {
                           return Unexpected(Error::Format("wrong number of args for {}: want 0 got {}", n,
                                                           args.size()));
                         }
                         return fn(self.As<T>());
                       });
}

// The template value of any described value. owner (may be empty) is kept by
// every value made, so that it keeps the data alive.
Value RecordValue(record::Ref v, std::shared_ptr<const void> owner = nullptr);

template <typename T>
Value RecordValue(const T& v) {
  return RecordValue(record::Ref::Of(v));
}
template <typename T>
Value RecordValue(std::shared_ptr<const T> v) {
  record::Ref r = record::Ref::Of(*v);
  return RecordValue(r, std::move(v));
}
template <typename T>
Value RecordValue(std::shared_ptr<T> v) {
  return RecordValue(std::shared_ptr<const T>(std::move(v)));
}

// The template value of raw JSON: objects as maps, arrays as lists.
Value JsonValue(const record::Json& j);

}  // namespace orvalo::views
