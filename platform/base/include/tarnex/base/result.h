#pragma once

#include <tl/expected.hpp>

#include <type_traits>
#include <utility>

namespace tarnex {

// Every fallible function returns a Result; discarding one is a compile-time warning.
template <class T, class E>
class [[nodiscard]] Result : public tl::expected<T, E> {
 public:
  using tl::expected<T, E>::expected;
  Result(const tl::expected<T, E>& other) : tl::expected<T, E>(other) {}
  Result(tl::expected<T, E>&& other) : tl::expected<T, E>(std::move(other)) {}
};

template <class E>
[[nodiscard]] auto Err(E&& error) {
  return tl::make_unexpected(std::forward<E>(error));
}

namespace detail {

// The value of a successful result; nothing for a void result.
template <class R>
auto take_value(R&& result) {
  using Value = typename std::remove_cvref_t<R>::value_type;
  if constexpr (std::is_void_v<Value>) {
    return;
  } else {
    return std::move(*result);
  }
}

}  // namespace detail

}  // namespace tarnex

// Evaluates a Result expression once into a value of its own; on error returns that error from
// the enclosing function (converted to the enclosing error type), otherwise yields the value.
// Binding by value means `TARNEX_TRY(named)` copies a named result instead of moving out of it,
// so the caller's variable stays intact. A GNU statement expression, which is why the build does
// not use -Wpedantic.
#define TARNEX_TRY(...)                                                 \
  ({                                                                    \
    auto tarnex_try_result_ = (__VA_ARGS__);                            \
    if (!tarnex_try_result_.has_value())                                \
      return ::tl::make_unexpected(std::move(tarnex_try_result_).error()); \
    ::tarnex::detail::take_value(std::move(tarnex_try_result_));        \
  })

// Like TARNEX_TRY, but wraps the error with `wrap` (a callable taking the inner error)
// before returning it.
#define TARNEX_TRY_MAP(expr, wrap)                                      \
  ({                                                                    \
    auto tarnex_try_result_ = (expr);                                   \
    if (!tarnex_try_result_.has_value())                                \
      return ::tl::make_unexpected((wrap)(std::move(tarnex_try_result_).error())); \
    ::tarnex::detail::take_value(std::move(tarnex_try_result_));        \
  })
