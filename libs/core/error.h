#pragma once
// Errors are values. A fixed error is a sentinel: one shared value compared by
// identity, whose text begins with its package name ("orvalo: server not found").
// Wrapping prefixes context and keeps every wrapped error reachable for Is().

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvalo {

class Error {
 public:
  // An empty Error means "no error"; Expected<T> never holds one.
  Error() = default;

  // A new error with its own identity. Sentinels are made once with this and kept.
  static Error New(std::string message);

  // A new error whose message is formatted with fmt.
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }

  // "context: <this message>", still Is() this error and everything it wraps.
  Error Wrap(std::string_view context) const;
  template <typename... Args>
  Error Wrapf(fmt::format_string<Args...> f, Args&&... args) const {
    return Wrap(fmt::format(f, std::forward<Args>(args)...));
  }

  // True when this error is target or wraps it (identity, never text).
  bool Is(const Error& target) const;

  const std::string& Message() const;
  // The error this one wraps directly, or an empty Error.
  Error Unwrap() const;

  explicit operator bool() const { return data_ != nullptr; }
  bool operator==(const Error& other) const { return data_ == other.data_; }

 private:
  struct Data {
    std::string message;
    std::shared_ptr<const Data> cause;
  };
  explicit Error(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  std::shared_ptr<const Data> data_;
};

}  // namespace orvalo

template <>
struct fmt::formatter<orvalo::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvalo::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : "<nil>", ctx);
  }
};
