#pragma once

// Result<T>: a value or an error text. Errors in this system travel as text from the
// failing step up to the command boundary; no exception crosses that boundary.

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace vn {

// The error side of a Result, made with vn::err(...).
struct Err {
  std::string message;
};

inline Err err(std::string message) { return Err{std::move(message)}; }

template <class... Args>
Err errf(fmt::format_string<Args...> f, Args&&... args) {
  return Err{fmt::format(f, std::forward<Args>(args)...)};
}

// The error side of an Expected whose errors are typed (a kind, a code and a text, say), made with
// vn::unexpected(...).
template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

// Expected<T, E>: a value or an error of type E. Result<T> is the one with a text for its error;
// a layer that hands its callers more than a text (the Dameng client's kind and code) names its
// own E on the same type.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Err>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, Expected>)
  Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit on purpose
  Expected(Err e) requires std::is_same_v<E, std::string>                     // NOLINT: implicit on purpose
      : v_(std::in_place_index<1>, std::move(e.message)) {}
  template <class G>
  Expected(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT: implicit on purpose

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  Expected(Err e) requires std::is_same_v<E, std::string>  // NOLINT: implicit on purpose
      : error_(std::move(e.message)) {}
  template <class G>
  Expected(Unexpected<G> e) : error_(std::move(e.error)) {}  // NOLINT: implicit on purpose

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }

  const E& error() const& { assert(error_); return *error_; }
  E&& error() && { assert(error_); return std::move(*error_); }

 private:
  std::optional<E> error_;
};

template <class T>
using Result = Expected<T, std::string>;

inline Result<void> ok() { return {}; }

}  // namespace vn

// VN_TRY(expr): evaluates a Result; on error returns it from the enclosing function,
// otherwise yields the value. VN_CO_TRY does the same inside a coroutine.
#define VN_TRY(...)                                                    \
  __extension__({                                                                 \
    auto&& vn_try_r_ = (__VA_ARGS__);                                  \
    if (!vn_try_r_) return ::vn::Err{std::move(vn_try_r_).error()};    \
    std::move(vn_try_r_).value();                                      \
  })

#define VN_CO_TRY(...)                                                 \
  __extension__({                                                                 \
    auto&& vn_try_r_ = (__VA_ARGS__);                                  \
    if (!vn_try_r_) co_return ::vn::Err{std::move(vn_try_r_).error()}; \
    std::move(vn_try_r_).value();                                      \
  })
