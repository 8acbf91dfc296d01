#include "records/float32.h"

#include <charconv>
#include <cmath>

#include "json/number_format.h"

namespace vn::records {

std::string f32_text(float value) {
  if (!std::isfinite(value)) return "null";
  // The float's shortest digits, as the double nearest to them: that double's shortest form is
  // those same digits, laid out as every JSON number is.
  char digits[64];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  double widened = 0;
  std::from_chars(digits, end, widened);
  char out[json::kDoubleTextCapacity];
  return {out, json::format_double(widened, out)};
}

}  // namespace vn::records
