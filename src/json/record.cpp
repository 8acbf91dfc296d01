/*
 * Turns a generic value's number into the Number form that the integer and floating decoders
 * check, or into nullopt.
 */
#include "json/record.h"

namespace vn::json::detail {

std::optional<Number> number_of(const nlohmann::json& value) {
  Number n;
  switch (value.type()) {
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Number::Kind::unsigned_integer;
      n.u = value.get<std::uint64_t>();
      return n;
    case nlohmann::json::value_t::number_integer: {
      const auto i = value.get<std::int64_t>();
      // A non-negative value stored as signed, say 5, becomes unsigned_integer, because
      // integer_from refuses every signed_integer when T is unsigned.
      if (i >= 0) {
        n.kind = Number::Kind::unsigned_integer;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Number::Kind::signed_integer;
        n.i = i;
      }
      return n;
    }
    case nlohmann::json::value_t::number_float:
      n.kind = Number::Kind::floating;
      n.d = value.get<double>();
      return n;
    default:
      return std::nullopt;
  }
}

}  // namespace vn::json::detail
