#pragma once
// Expected<T> carries a value or an Error. tl::expected, because clang 14 cannot
// compile libstdc++ 12's <expected>.

#include <tl/expected.hpp>

#include "libs/core/error.h"

namespace orvalo {

template <typename T>
using Expected = tl::expected<T, Error>;

// The result of an operation that gives no value.
using Status = Expected<void>;

inline tl::unexpected<Error> Unexpected(Error e) { return tl::unexpected<Error>(std::move(e)); }

inline Status Ok() { return {}; }

}  // namespace orvalo

// Returns the error of an Expected expression from the enclosing function.
#define ORVALO_TRY(expr)                                             \
  do {                                                               \
    if (auto _orvalo_r = (expr); !_orvalo_r) {                       \
      return ::orvalo::Unexpected(std::move(_orvalo_r).error());     \
    }                                                                \
  } while (0)
