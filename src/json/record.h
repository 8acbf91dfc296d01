#pragma once

// Records and their JSON forms, declared once. A record names its fields in a Record<T>
// specialisation and gets its writer, its text reader and its generic-value decoder from it:
//
//   struct Port { std::string host; std::uint32_t port; std::optional<std::string> user; };
//   template <> struct vn::json::Record<Port> {
//     static constexpr std::string_view name = "Port";
//     static constexpr auto fields = std::tuple{
//         field("host", &Port::host), field("port", &Port::port), field("user", &Port::user, omit_if_none)};
//   };
//
// Reading follows the system's rules: object or array form, unknown members skipped, duplicate
// and missing fields, type and range errors, nesting limit, and positions in text errors.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "json/reader.h"
#include "json/unexpected.h"
#include "json/writer.h"

namespace vn::json {

// ---- declarations

struct FieldOptions {
  unsigned bits = 0;
  constexpr FieldOptions operator|(FieldOptions other) const { return {bits | other.bits}; }
  constexpr bool has(FieldOptions other) const { return (bits & other.bits) != 0; }
};

// An absent optional is left out instead of being written `null`.
inline constexpr FieldOptions omit_if_none{1};
// An empty list (or text) is left out.
inline constexpr FieldOptions omit_if_empty{2};
// A missing member (or a missing trailing element of the array form) reads as the empty value.
inline constexpr FieldOptions default_if_absent{4};
// Only ever a member of the object form: the array form has no element for it, so its length
// rules stay those of the other fields. Such fields come after all the others.
inline constexpr FieldOptions member_only{8};

template <class C, class M>
struct Field {
  using type = M;
  std::string_view key;
  M C::*member;
  FieldOptions options;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, FieldOptions options = {}) {
  return {key, member, options};
}

// Specialise with `name` and `fields` (a std::tuple of field(...)).
template <class T>
struct Record {};

// Specialise with `values`: an array of EnumText, in the order of the enumeration's list.
template <class E>
struct EnumText {
  E value;
  std::string_view text;
};
template <class E>
struct Enum {};

template <class T>
concept record_type = requires {
  Record<T>::name;
  Record<T>::fields;
};

template <class T>
concept enum_type = requires {
  Enum<T>::values;
};

// Codec<T>: write(Writer&, const T&), read(Reader&, T&), from_value(const json&, T&).
template <class T>
struct Codec;

// ---- public API

template <class T>
void write(Writer& writer, const T& value) {
  Codec<T>::write(writer, value);
}

template <class T>
std::string to_text(const T& value) {
  Writer writer;
  Codec<T>::write(writer, value);
  return writer.take();
}

template <class T>
std::string to_pretty(const T& value) {
  Writer writer(Style::pretty);
  Codec<T>::write(writer, value);
  return writer.take();
}

// Reads one value at the reader's cursor (for texts whose outer shape the caller reads itself).
template <class T>
Result<void> read(Reader& reader, T& out) {
  return Codec<T>::read(reader, out);
}

// A whole text; errors end in " at line L column C". Only white space may follow the value.
template <class T>
Result<T> from_text(std::string_view text) {
  Reader reader(text);
  T out{};
  VN_TRY(Codec<T>::read(reader, out));
  VN_TRY(reader.end());
  return out;
}

// A generic value that was already parsed (command arguments): the same rules and texts,
// without positions.
template <class T>
Result<T> from_value(const nlohmann::json& value) {
  T out{};
  VN_TRY(Codec<T>::from_value(value, out));
  return out;
}

// ---- codecs

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
constexpr std::string_view integer_name() {
  constexpr std::size_t bits = sizeof(T) * 8;
  if constexpr (std::is_signed_v<T>) {
    return bits == 8 ? "i8" : bits == 16 ? "i16" : bits == 32 ? "i32" : "i64";
  } else {
    return bits == 8 ? "u8" : bits == 16 ? "u16" : bits == 32 ? "u32" : "u64";
  }
}

// A generic number as the reader would have classified it; nullopt when it is no number.
std::optional<Number> number_of(const nlohmann::json& value);

// The integer, or the error text when the number is a double or outside T's range.
template <class T>
std::optional<std::string> integer_from(const Number& n, T& out) {
  constexpr auto name = integer_name<T>();
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(n.u);
        return std::nullopt;
      }
      return invalid_value(unexpected_unsigned(n.u), name);
    case Number::Kind::signed_integer:
      if constexpr (std::is_signed_v<T>) {
        if (n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          out = static_cast<T>(n.i);
          return std::nullopt;
        }
      }
      return invalid_value(unexpected_signed(n.i), name);
    case Number::Kind::floating:
      break;
  }
  return invalid_type(unexpected_float(n.d), name);
}

inline double double_from(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      return static_cast<double>(n.u);
    case Number::Kind::signed_integer:
      return static_cast<double>(n.i);
    case Number::Kind::floating:
      break;
  }
  return n.d;
}

template <class T>
concept plain_integer =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

}  // namespace detail

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.write_bool(v); }
  static Result<void> read(Reader& r, bool& out) { return r.read_bool(out); }
  static Result<void> from_value(const nlohmann::json& v, bool& out) {
    if (!v.is_boolean()) return err(invalid_type(unexpected_value(v), "a boolean"));
    out = v.get<bool>();
    return ok();
  }
};

template <detail::plain_integer T>
struct Codec<T> {
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.write_int(v);
    } else {
      w.write_uint(v);
    }
  }
  static Result<void> read(Reader& r, T& out) {
    const Number n = VN_TRY(r.read_number(detail::integer_name<T>()));
    if (auto e = detail::integer_from(n, out)) return r.error_here(*e);
    return ok();
  }
  static Result<void> from_value(const nlohmann::json& v, T& out) {
    const auto n = detail::number_of(v);
    if (!n) return err(invalid_type(unexpected_value(v), detail::integer_name<T>()));
    if (auto e = detail::integer_from(*n, out)) return err(std::move(*e));
    return ok();
  }
};

template <std::floating_point T>
struct Codec<T> {
  static constexpr std::string_view name = sizeof(T) == 4 ? "f32" : "f64";
  static void write(Writer& w, T v) { w.write_double(static_cast<double>(v)); }
  static Result<void> read(Reader& r, T& out) {
    const Number n = VN_TRY(r.read_number(name));
    out = static_cast<T>(detail::double_from(n));
    return ok();
  }
  static Result<void> from_value(const nlohmann::json& v, T& out) {
    const auto n = detail::number_of(v);
    if (!n) return err(invalid_type(unexpected_value(v), name));
    out = static_cast<T>(detail::double_from(*n));
    return ok();
  }
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.write_string(v); }
  static Result<void> read(Reader& r, std::string& out) { return r.read_string(out, "a string"); }
  static Result<void> from_value(const nlohmann::json& v, std::string& out) {
    if (!v.is_string()) return err(invalid_type(unexpected_value(v), "a string"));
    out = v.get_ref<const std::string&>();
    return ok();
  }
};

// Generic JSON, carried whole.
template <>
struct Codec<nlohmann::json> {
  static void write(Writer& w, const nlohmann::json& v) { w.write_value(v); }
  static Result<void> read(Reader& r, nlohmann::json& out) { return r.read_any(out); }
  static Result<void> from_value(const nlohmann::json& v, nlohmann::json& out) {
    out = v;
    return ok();
  }
};

// `null` is no value.
template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.write_null();
    }
  }
  static Result<void> read(Reader& r, std::optional<T>& out) {
    if (VN_TRY(r.read_null())) {
      out.reset();
      return ok();
    }
    return Codec<T>::read(r, out.emplace());
  }
  static Result<void> from_value(const nlohmann::json& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return ok();
    }
    return Codec<T>::from_value(v, out.emplace());
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& element : v) Codec<T>::write(w, element);
    w.end_array();
  }
  static Result<void> read(Reader& r, std::vector<T>& out) {
    out.clear();
    VN_TRY(r.open(true, false, "a sequence"));
    bool first = true;
    while (VN_TRY(r.next_element(first))) {
      T element{};
      VN_TRY(Codec<T>::read(r, element));
      out.push_back(std::move(element));
    }
    r.leave();
    return r.end_seq();
  }
  static Result<void> from_value(const nlohmann::json& v, std::vector<T>& out) {
    if (!v.is_array()) return err(invalid_type(unexpected_value(v), "a sequence"));
    out.clear();
    out.reserve(v.size());
    for (const auto& element : v) {
      T item{};
      VN_TRY(Codec<T>::from_value(element, item));
      out.push_back(std::move(item));
    }
    return ok();
  }
};

// Enumerations as their texts; read from the text or from the one-key object {"text": null}.
template <enum_type E>
struct Codec<E> {
  static constexpr std::size_t count = std::size(Enum<E>::values);
  static constexpr std::array<std::string_view, count> texts = [] {
    std::array<std::string_view, count> t{};
    for (std::size_t i = 0; i < count; ++i) t[i] = Enum<E>::values[i].text;
    return t;
  }();

  static void write(Writer& w, E v) {
    for (const auto& entry : Enum<E>::values) {
      if (entry.value == v) {
        w.write_string(entry.text);
        return;
      }
    }
    w.write_null();  // a value outside the declared list has no text
  }
  static Result<void> read(Reader& r, E& out) {
    const std::size_t index = VN_TRY(r.read_unit_variant(texts));
    out = Enum<E>::values[index].value;
    return ok();
  }
  static Result<void> from_value(const nlohmann::json& v, E& out) {
    const nlohmann::json* unit = nullptr;
    const std::string* text = nullptr;
    if (v.is_string()) {
      text = &v.get_ref<const std::string&>();
    } else if (v.is_object()) {
      if (v.size() != 1) return err(invalid_value("map", "map with a single key"));
      text = &v.begin().key();
      unit = &v.begin().value();
    } else {
      return err(invalid_type(unexpected_value(v), "string or map"));
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (texts[i] == *text) {
        if (unit && !unit->is_null()) return err(invalid_type(unexpected_value(*unit), "unit"));
        out = Enum<E>::values[i].value;
        return ok();
      }
    }
    return err(unknown_variant(*text, texts));
  }
};

template <record_type T>
struct Codec<T> {
  using R = Record<T>;
  using Fields = std::remove_cvref_t<decltype(R::fields)>;
  static constexpr std::size_t count = std::tuple_size_v<Fields>;
  // The fields the array form holds: all but the member-only ones at the end.
  static constexpr std::size_t positional = std::apply(
      [](const auto&... f) { return (std::size_t{0} + ... + (f.options.has(member_only) ? 0 : 1)); }, R::fields);

  static const std::string& expected() {
    static const std::string text = fmt::format("struct {}", R::name);
    return text;
  }
  static const std::string& expected_elements() {
    static const std::string text =
        fmt::format("struct {} with {} element{}", R::name, positional, positional == 1 ? "" : "s");
    return text;
  }

  static void write(Writer& w, const T& v) {
    w.begin_object();
    std::apply([&](const auto&... f) { (write_field(w, v, f), ...); }, R::fields);
    w.end_object();
  }

  static Result<void> read(Reader& r, T& out) {
    const char open = VN_TRY(r.open(true, true, expected()));
    if (open == '{') {
      VN_TRY(read_members(r, out));
      r.leave();
      return r.end_map();
    }
    VN_TRY(read_elements(r, out));
    r.leave();
    return r.end_seq();
  }

  static Result<void> from_value(const nlohmann::json& v, T& out) {
    if (v.is_object()) {
      std::array<bool, count> seen{};
      for (const auto& entry : v.get_ref<const nlohmann::json::object_t&>()) {
        const nlohmann::json& member = entry.second;
        const std::size_t index = find(entry.first);
        if (index == count) continue;
        seen[index] = true;
        VN_TRY(at(index, [&](const auto& f) {
          using M = typename std::remove_cvref_t<decltype(f)>::type;
          return Codec<M>::from_value(member, out.*(f.member));
        }));
      }
      return finish_absent(seen, out, [](std::string message) { return err(std::move(message)); });
    }
    if (v.is_array()) {
      const auto& elements = v.get_ref<const nlohmann::json::array_t&>();
      VN_TRY(each([&](const auto& f, std::size_t i) -> Result<void> {
        using M = typename std::remove_cvref_t<decltype(f)>::type;
        if (f.options.has(member_only)) {
          out.*(f.member) = M{};
          return ok();
        }
        if (i >= elements.size()) {
          if (f.options.has(default_if_absent)) {
            out.*(f.member) = M{};
            return ok();
          }
          return err(invalid_length(i, expected_elements()));
        }
        return Codec<M>::from_value(elements[i], out.*(f.member));
      }));
      if (elements.size() > positional)
        return err(invalid_length(elements.size(), "fewer elements in array"));
      return ok();
    }
    return err(invalid_type(unexpected_value(v), expected()));
  }

 private:
  template <class F>
  static void write_field(Writer& w, const T& v, const F& f) {
    const auto& m = v.*(f.member);
    if constexpr (detail::is_optional<typename F::type>::value) {
      if (f.options.has(omit_if_none) && !m.has_value()) return;
    }
    if constexpr (requires { m.empty(); }) {
      if (f.options.has(omit_if_empty) && m.empty()) return;
    }
    w.key(f.key);
    Codec<typename F::type>::write(w, m);
  }

  static Result<void> read_members(Reader& r, T& out) {
    std::array<bool, count> seen{};
    bool first = true;
    std::string key;
    while (VN_TRY(r.next_key(first, key))) {
      const std::size_t index = find(key);
      if (index == count) {
        VN_TRY(r.object_colon());
        VN_TRY(r.skip_value());
        continue;
      }
      if (seen[index]) return r.error_after_close(duplicate_field(key), '}');
      seen[index] = true;
      VN_TRY(r.object_colon());
      VN_TRY(at(index, [&](const auto& f) {
        using M = typename std::remove_cvref_t<decltype(f)>::type;
        return Codec<M>::read(r, out.*(f.member));
      }));
    }
    return finish_absent(seen, out, [&](std::string message) { return r.error_after_close(message, '}'); });
  }

  static Result<void> read_elements(Reader& r, T& out) {
    bool first = true;
    return each([&](const auto& f, std::size_t i) -> Result<void> {
      using M = typename std::remove_cvref_t<decltype(f)>::type;
      if (f.options.has(member_only)) {
        out.*(f.member) = M{};
        return ok();
      }
      if (!VN_TRY(r.next_element(first))) {
        if (f.options.has(default_if_absent)) {
          out.*(f.member) = M{};
          return ok();
        }
        return r.error_after_close(invalid_length(i, expected_elements()), ']');
      }
      return Codec<M>::read(r, out.*(f.member));
    });
  }

  // Fields that did not occur: optional ones are no value, defaulted ones empty; the first
  // other one, in declared order, is missing.
  template <class Fail>
  static Result<void> finish_absent(const std::array<bool, count>& seen, T& out, Fail&& fail) {
    return each([&](const auto& f, std::size_t i) -> Result<void> {
      using M = typename std::remove_cvref_t<decltype(f)>::type;
      if (seen[i]) return ok();
      if constexpr (detail::is_optional<M>::value) {
        out.*(f.member) = std::nullopt;
        return ok();
      } else {
        if (f.options.has(default_if_absent)) {
          out.*(f.member) = M{};
          return ok();
        }
        return fail(missing_field(f.key));
      }
    });
  }

  static std::size_t find(std::string_view key) { return find_impl(key, std::make_index_sequence<count>{}); }
  template <std::size_t... I>
  static std::size_t find_impl(std::string_view key, std::index_sequence<I...>) {
    std::size_t found = count;
    (void)((std::get<I>(R::fields).key == key ? (found = I, true) : false) || ...);
    return found;
  }

  // Calls fn(field, index) for each field in declared order until one fails.
  template <class Fn>
  static Result<void> each(Fn&& fn) {
    return each_impl(fn, std::make_index_sequence<count>{});
  }
  template <class Fn, std::size_t... I>
  static Result<void> each_impl(Fn& fn, std::index_sequence<I...>) {
    Result<void> result;
    (void)(((result = fn(std::get<I>(R::fields), I)).has_value() && ...));
    return result;
  }

  // Calls fn(field) for the field at `index`.
  template <class Fn>
  static Result<void> at(std::size_t index, Fn&& fn) {
    return at_impl(index, fn, std::make_index_sequence<count>{});
  }
  template <class Fn, std::size_t... I>
  static Result<void> at_impl(std::size_t index, Fn& fn, std::index_sequence<I...>) {
    Result<void> result;
    (void)((index == I ? (result = fn(std::get<I>(R::fields)), true) : false) || ...);
    return result;
  }
};

}  // namespace vn::json
