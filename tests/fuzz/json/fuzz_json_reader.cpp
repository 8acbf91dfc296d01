// Arbitrary bytes through the reader: parsing never crashes, every error carries a position, and
// whatever parses is written and read back to the same value (compact and pretty forms).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.h"

namespace {

enum class Kind { alpha, beta, gamma };

struct Entry {
  std::string label;
  nlohmann::json payload;
};

// One member for each shape the round trip covers: text, unsigned and signed integers, an
// optional, a double, a flag, an enum and a list of nested records.
struct Sample {
  std::string name;
  std::uint32_t port = 0;
  std::optional<std::string> user;
  std::int64_t offset = 0;
  double ratio = 0;
  bool enabled = false;
  Kind kind = Kind::alpha;
  std::vector<Entry> entries;
};

}  // namespace

// This specialisation and the two below sit outside the unnamed namespace because they belong to
// vn::json, and must precede the first use that would instantiate the primary template.
template <>
struct vn::json::Enum<Kind> {
  static constexpr EnumText<Kind> values[] = {
      {Kind::alpha, "alpha"}, {Kind::beta, "beta"}, {Kind::gamma, "gamma"}};
};

template <>
struct vn::json::Record<Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields = std::tuple{field("label", &Entry::label), field("payload", &Entry::payload)};
};

template <>
struct vn::json::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{
      field("name", &Sample::name),
      field("port", &Sample::port),
      field("user", &Sample::user, omit_if_none),
      field("offset", &Sample::offset),
      field("ratio", &Sample::ratio),
      field("enabled", &Sample::enabled),
      field("kind", &Sample::kind),
      field("entries", &Sample::entries, default_if_absent | omit_if_empty),
  };
};

namespace {

// Calls abort instead of using assert, so a failed check still stops the fuzzer when NDEBUG is
// defined.
void check(bool condition) {
  if (!condition) std::abort();
}

bool positioned(const std::string& error) {
  return error.find(" at line ") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = vn::json::parse(text);
  if (value) {
    // Both texts are temporaries held by the braced list, which lives until the loop ends.
    for (const std::string& written : {vn::json::to_text(*value), vn::json::to_pretty(*value)}) {
      auto back = vn::json::parse(written);
      check(back.has_value());
      check(*back == *value);
    }
    // Decoding an already parsed value never crashes either.
    (void)vn::json::from_value<Sample>(*value);
  } else {
    check(positioned(value.error()));
  }

  // The same input again, now straight into a typed record: valid JSON of the wrong shape fails
  // here, and that error needs a position too.
  auto sample = vn::json::from_text<Sample>(text);
  if (sample) {
    const std::string written = vn::json::to_text(*sample);
    auto back = vn::json::from_text<Sample>(written);
    check(back.has_value());
    // Sample has no operator==, so the second writing is compared with the first. The input itself
    // may differ from both, for instance in whitespace.
    check(vn::json::to_text(*back) == written);
  } else {
    check(positioned(sample.error()));
  }
  return 0;
}
