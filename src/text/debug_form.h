#pragma once

// The debug form of values in log lines: texts quoted and escaped, optionals as Some(..) or None,
// tuples as (a, b, c) and sequences as [a, b]. For example an optional version triple 1.3.3 shows
// as Some((1, 3, 3)) and an optional name as Some("main") or None.
//
//   vn::log::info(target, "SOCKS5 proxy set to: {}", vn::text::debug(addr));

#include <concepts>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace vn::text {

// `text` in double quotes; \" \\ \n \r \t \0 escaped with a backslash, other control, format,
// separator (except the blank), private-use, unassigned and combining characters as \u{hex};
// ill-formed UTF-8 shows as U+FFFD.
void append_debug_str(std::string& out, std::string_view text);
std::string debug_str(std::string_view text);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_tuple : std::false_type {};
template <class... Ts>
struct is_tuple<std::tuple<Ts...>> : std::true_type {};
template <class A, class B>
struct is_tuple<std::pair<A, B>> : std::true_type {};

template <class T>
concept text_like = std::convertible_to<const T&, std::string_view>;

template <class T>
concept sequence = !text_like<T> && requires(const T& v) {
  std::begin(v);
  std::end(v);
};

}  // namespace detail

template <class T>
void append_debug(std::string& out, const T& value) {
  if constexpr (detail::text_like<T>) {
    append_debug_str(out, std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
    out += "None";
  } else if constexpr (detail::is_optional<T>::value) {
    if (!value) {
      out += "None";
    } else {
      out += "Some(";
      append_debug(out, *value);
      out += ')';
    }
  } else if constexpr (detail::is_tuple<T>::value) {
    out += '(';
    std::apply(
        [&out](const auto&... parts) {
          std::size_t i = 0;
          ((out += (i++ == 0 ? "" : ", "), append_debug(out, parts)), ...);
        },
        value);
    if constexpr (std::tuple_size_v<T> == 1) out += ',';  // a one-tuple keeps its comma: (1,)
    out += ')';
  } else if constexpr (detail::sequence<T>) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, item);
    }
    out += ']';
  } else {
    static_assert(sizeof(T) == 0, "no debug form for this type");
  }
}

template <class T>
std::string debug_form(const T& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

// A reference that fmt writes in the debug form: fmt::format("{}", vn::text::debug(x)).
template <class T>
struct DebugRef {
  const T& value;
};

template <class T>
DebugRef<T> debug(const T& value) {
  return DebugRef<T>{value};
}

}  // namespace vn::text

template <class T>
struct fmt::formatter<vn::text::DebugRef<T>> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const vn::text::DebugRef<T>& d, FormatContext& ctx) const -> decltype(ctx.out()) {
    const std::string text = vn::text::debug_form(d.value);
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};
