#pragma once

// A value or a typed error. The Dameng client keeps the kind, code and text of an error up to
// its caller, so its operations answer with this rather than with the text-only vn::Result.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vn::wire::dameng {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&
      (!std::is_same_v<std::remove_cvref_t<U>, Expected>)Expected(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit
  template <class G>
  Expected(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT: implicit

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> e) : e_(std::move(e.error)) {}  // NOLINT: implicit

  bool has_value() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }

  const E& error() const& {
    assert(e_);
    return *e_;
  }
  E&& error() && {
    assert(e_);
    return std::move(*e_);
  }

 private:
  std::optional<E> e_;
};

}  // namespace vn::wire::dameng

// DM_TRY(expr): on error returns the error from the enclosing function, else yields the value.
#define DM_TRY(...)                                                                      \
  __extension__({                                                                        \
    auto&& dm_try_r_ = (__VA_ARGS__);                                                    \
    if (!dm_try_r_) return ::vn::wire::dameng::unexpected(std::move(dm_try_r_).error()); \
    std::move(dm_try_r_).value();                                                        \
  })
