/*
 * Turns a decoded value into one line of text, so that a test can compare kind and content with a
 * single string. The visitor picks the text by the alternative the variant holds, and the finer
 * formatting of dates, times and binary data is left to the text helpers.
 */
#pragma once

// One text per value for the tests' tables: the kind is visible where it matters.

#include <fmt/format.h>

#include <string>
#include <variant>

#include "text/time.h"
#include "wire/tds/types.h"
#include "wire/tds/value_text.h"

namespace vn::tds::testing {

// std::visit needs a matching call for each alternative of Value, so a kind that nothing here
// accepts stops the build instead of printing something vague.
inline std::string show(const Value& v) {
  struct Visitor {
    std::string operator()(const Null&) const { return "NULL"; }
    // The quotes tell an empty text, '', from NULL, and a text that reads NULL from the real one.
    // Quotes inside the text are not escaped.
    std::string operator()(const std::string& s) const { return "'" + s + "'"; }
    // The width is part of the text because the digits alone would be equal: 1 as 32 bits gives
    // "i32 1", as 64 bits "i64 1".
    std::string operator()(std::int64_t i) const { return fmt::format("i64 {}", i); }
    std::string operator()(std::int32_t i) const { return fmt::format("i32 {}", i); }
    std::string operator()(std::int16_t i) const { return fmt::format("i16 {}", i); }
    std::string operator()(std::uint8_t i) const { return fmt::format("u8 {}", i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return fmt::format("f64 {}", d); }
    std::string operator()(float f) const { return fmt::format("f32 {}", f); }
    std::string operator()(const Decimal& d) const { return "dec " + d.text; }
    std::string operator()(const DateTime& d) const { return "dt " + text::date_time_text(d.civil); }
    std::string operator()(const Date& d) const {
      return "date " + text::date_text(d.civil.year, d.civil.month, d.civil.day);
    }
    std::string operator()(const TimeOfDay& t) const { return "time " + time_text(t.nanos); }
    // Shows the UTC instant and then the offset in minutes, not the local time. The epoch at
    // +05:30 reads "dto 1970-01-01 00:00:00 330".
    std::string operator()(const DateTimeOffset& o) const {
      return fmt::format("dto {} {}", text::date_time_text(text::utc_civil(o.utc)), o.offset_minutes);
    }
    std::string operator()(const Binary& b) const { return "bin " + binary_text(b.bytes); }
    std::string operator()(const Guid& g) const { return "guid " + g.text; }
    std::string operator()(const Xml& x) const { return "xml " + x.text; }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace vn::tds::testing
