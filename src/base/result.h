#pragma once

// Result<T>: a value or an error text. Errors in this system travel as text from the
// failing step up to the command boundary; no exception crosses that boundary.

#include <cassert>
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

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Err>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit on purpose
  Result(Err e) : v_(std::in_place_index<1>, std::move(e.message)) {}     // NOLINT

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

  const std::string& error() const& { assert(!has_value()); return std::get<1>(v_); }
  std::string&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Err e) : error_(std::move(e.message)), failed_(true) {}  // NOLINT: implicit on purpose

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }

  const std::string& error() const& { assert(failed_); return error_; }
  std::string&& error() && { assert(failed_); return std::move(error_); }

 private:
  std::string error_;
  bool failed_ = false;
};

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
