#pragma once

// A 32-bit float written with the fewest digits that read back to the same 32-bit value (87.5,
// 100.0, 0.1 rather than the 0.10000000149011612 of its double), in the number form of every
// other JSON number; not finite is `null`.

#include <string>

#include "json/record.h"

namespace vn::records {

struct F32 {
  float value = 0;
  constexpr F32() = default;
  constexpr F32(float v) : value(v) {}  // NOLINT: implicit on purpose
  bool operator==(const F32&) const = default;
};

// The JSON text of a float ("null" when not finite).
std::string f32_text(float value);

}  // namespace vn::records

template <>
struct vn::json::Codec<vn::records::F32> {
  static void write(Writer& w, vn::records::F32 v) { w.write_raw(vn::records::f32_text(v.value)); }
};
