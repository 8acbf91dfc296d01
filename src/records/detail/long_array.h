#pragma once

// The array form of a record, read from text with the rule of parsed values: an array longer
// than the record fails with "invalid length N, expected fewer elements in array" (rather than
// "trailing characters"), so a file reads with the same texts whether it came in as text or as
// parsed values. Lists of such records get the rule through LongArrayListCodec.

#include <algorithm>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "json/record.h"

namespace vn::records::detail {

template <class T>
const std::string& expected_elements() {
  constexpr std::size_t count = json::Codec<T>::positional;  // the member-only fields have no element
  static const std::string text =
      fmt::format("struct {} with {} element{}", json::Record<T>::name, count, count == 1 ? "" : "s");
  return text;
}

template <class T>
const std::string& expected_struct() {
  static const std::string text = fmt::format("struct {}", json::Record<T>::name);
  return text;
}

template <class T, std::size_t... I>
Result<void> read_positional_fields(json::Reader& r, T& out, bool& first, std::index_sequence<I...>) {
  Result<void> result;
  const auto one = [&](const auto& f, std::size_t index) -> Result<void> {
    using M = typename std::remove_cvref_t<decltype(f)>::type;
    if (!VN_TRY(r.next_element(first))) {
      if (f.options.has(json::default_if_absent)) {
        out.*(f.member) = M{};
        return ok();
      }
      return r.error_after_close(json::invalid_length(index, expected_elements<T>()), ']');
    }
    return json::Codec<M>::read(r, out.*(f.member));
  };
  (void)(((result = one(std::get<I>(json::Record<T>::fields), I)).has_value() && ...));
  return result;
}

// The array form at the cursor (the caller saw '[').
template <class T>
Result<void> read_positional(json::Reader& r, T& out) {
  // The member-only fields come last and keep their empty value here.
  constexpr std::size_t count = json::Codec<T>::positional;
  VN_TRY(r.open(true, false, expected_struct<T>()));
  bool first = true;
  VN_TRY(read_positional_fields(r, out, first, std::make_index_sequence<count>{}));
  std::size_t length = count;
  while (VN_TRY(r.next_element(first))) {
    VN_TRY(r.skip_value());
    ++length;
  }
  r.leave();
  if (length > count)
    return r.error_after_close(json::invalid_length(length, "fewer elements in array"), ']');
  return r.end_seq();
}

// One record in either form.
template <class T>
Result<void> read_record(json::Reader& r, T& out) {
  if (r.peek_nonws() == '[') return read_positional(r, out);
  return json::Codec<T>::read(r, out);
}

// Codec of std::vector<E> whose elements are read by read_record. With `reserve_at_most`, room
// for the list is reserved from a guess of its length, so the records are not moved as it
// grows; a text can make the guess no larger than that, and a longer list grows as it is read.
template <class E, std::size_t reserve_at_most = 0>
struct LongArrayListCodec {
  static void write(json::Writer& w, const std::vector<E>& v) {
    w.begin_array();
    for (const auto& element : v) json::Codec<E>::write(w, element);
    w.end_array();
  }
  static Result<void> read(json::Reader& r, std::vector<E>& out) {
    out.clear();
    if constexpr (reserve_at_most > 0) {
      if (r.peek_nonws() == '[') out.reserve(std::min(r.guess_array_length(), reserve_at_most));
    }
    VN_TRY(r.open(true, false, "a sequence"));
    bool first = true;
    while (VN_TRY(r.next_element(first))) {
      E element{};
      VN_TRY(read_record(r, element));
      out.push_back(std::move(element));
    }
    r.leave();
    return r.end_seq();
  }
  static Result<void> from_value(const nlohmann::json& v, std::vector<E>& out) {
    if (!v.is_array()) return err(json::invalid_type(json::unexpected_value(v), "a sequence"));
    out.clear();
    out.reserve(v.size());
    for (const auto& element : v) {
      E item{};
      VN_TRY(json::Codec<E>::from_value(element, item));
      out.push_back(std::move(item));
    }
    return ok();
  }
};

}  // namespace vn::records::detail
