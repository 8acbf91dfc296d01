#include "kinds/oracle/client/number.h"

namespace vn::kinds::oracle::client {

// The value bytes: an exponent byte, then base-100 digits, most significant first. Positive
// values have the exponent byte's top bit set, the exponent (a power of 100) in its low bits
// offset by 65, and each digit stored plus one. Negative values store the exponent byte's
// complement and each digit as 101 minus the digit, ending with a byte 102 when fewer than 20
// digits are stored. Zero is the exponent byte 0x80 alone.
std::optional<std::string> varnum_to_decimal(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::size_t length = bytes[0];
  if (length == 0 || length >= bytes.size()) return std::nullopt;
  const std::uint8_t exponent_byte = bytes[1];
  std::span<const std::uint8_t> digits = bytes.subspan(2, length - 1);
  if (digits.empty()) {
    if (exponent_byte == 0x80) return std::string("0");
    return std::nullopt;  // negative infinity, or no value at all
  }
  const bool negative = (exponent_byte & 0x80) == 0;
  if (negative && digits.back() == 102) digits = digits.first(digits.size() - 1);
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  const int exponent = (negative ? (~exponent_byte & 0x7F) : (exponent_byte & 0x7F)) - 65;

  // Two decimal digits per stored digit; the point stands after 2 * (exponent + 1) of them.
  std::string pairs;
  pairs.reserve(digits.size() * 2);
  for (const std::uint8_t stored : digits) {
    const int d = negative ? 101 - stored : stored - 1;
    if (d < 0 || d > 99) return std::nullopt;  // also positive infinity's byte 101
    pairs.push_back(static_cast<char>('0' + d / 10));
    pairs.push_back(static_cast<char>('0' + d % 10));
  }
  const long point = 2L * (exponent + 1);
  std::string whole, fraction;
  if (point <= 0) {
    fraction.assign(static_cast<std::size_t>(-point), '0');
    fraction += pairs;
  } else if (static_cast<std::size_t>(point) >= pairs.size()) {
    whole = pairs;
    whole.append(static_cast<std::size_t>(point) - pairs.size(), '0');
  } else {
    whole = pairs.substr(0, static_cast<std::size_t>(point));
    fraction = pairs.substr(static_cast<std::size_t>(point));
  }
  const std::size_t first = whole.find_first_not_of('0');
  whole = first == std::string::npos ? std::string("0") : whole.substr(first);
  const std::size_t last = fraction.find_last_not_of('0');
  fraction.resize(last == std::string::npos ? 0 : last + 1);

  std::string out;
  out.reserve(whole.size() + fraction.size() + 2);
  if (negative) out.push_back('-');
  out += whole;
  if (!fraction.empty()) {
    out.push_back('.');
    out += fraction;
  }
  return out;
}

}  // namespace vn::kinds::oracle::client
