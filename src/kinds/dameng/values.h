#pragma once

// The JSON value of one Dameng result cell, the schemas the Dameng listing leaves out, and the
// texts a user reads for a failed Dameng operation.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/writer.h"
#include "wire/dameng/error.h"
#include "wire/dameng/result_set.h"

namespace vn::query {

inline constexpr std::string_view kDamengAuthFailedText = "认证失败：用户名或密码错误";

// Cell `index` of `row`, read by its column's type kind (the number dm_type_kind gives):
// 1, 2, 4, 5, 6 integers (a 1- or 2-byte value as a little-endian signed number of its width),
// 7, 8 doubles, 12 date-times, 10 dates, anything else text. A value its kind's reading refuses
// is read as text. NULL, an empty value and an index past the row are null; an integer whose
// magnitude reaches 2^53 is its decimal text; a double that is not finite is null.
void write_dameng_value(json::Writer& out, const wire::dameng::DmRow& row, std::size_t index,
                        std::uint32_t kind);

// The same as a JSON text (for tests and single values).
std::string dameng_value_to_json(const wire::dameng::DmRow& row, std::size_t index, std::uint32_t kind);

bool is_dameng_system_schema(std::string_view name);

// A login failure becomes the fixed authentication text; a connection failure the connection
// text with the client's own text appended; anything else passes unchanged.
std::string translate_dameng_error(std::string_view display_text);
std::string translate_dameng_error(const wire::dameng::DmError& error);

}  // namespace vn::query
