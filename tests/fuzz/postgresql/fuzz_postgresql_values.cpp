// Arbitrary bytes as a PostgreSQL value in the binary result form: the first byte picks the
// column's type, the rest is the value. Decoding never crashes, never reads past the value, and
// every cell it writes is one JSON value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/writer.h"
#include "kinds/postgresql/values.h"

namespace {

// Built-in types with a decoder, their arrays, and the catalog's kinds of type.
constexpr std::uint32_t kTypes[] = {
    16,   17,   18,   19,   20,   21,   23,   25,   26,   114,  650,  700,  701,  705,  774,  790,  829,
    869,  1042, 1043, 1082, 1083, 1114, 1184, 1186, 1266, 1560, 1562, 1700, 2950, 3802, 1000, 1001, 1005,
    1007, 1009, 1016, 1021, 1022, 1115, 1182, 1183, 1185, 1187, 1231, 1270, 1561, 1563, 2951, 3807,
    3904, 70001, 70002, 70003, 70004};

const vn::postgresql::PgCatalogTypes& catalog() {
  static const vn::postgresql::PgCatalogTypes types = {
      {70001, {"mood", 'e', 'E', 0, 0}},
      {70002, {"_mood", 'b', 'A', 0, 70001}},
      {70003, {"positive", 'd', 'N', 23, 0}},
      {70004, {"_positive", 'b', 'A', 0, 70003}},
  };
  return types;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t oid = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  // A copy of exactly the value's size, so that a read past it is caught.
  const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
  vn::json::Writer out;
  vn::postgresql::write_pg_cell(out, oid, value.data(), static_cast<int>(value.size()), catalog());
  if (!vn::json::document_json(out.text())) std::abort();
  std::string text;
  (void)vn::postgresql::pg_text_form(text, oid, value.data(), static_cast<int>(value.size()), catalog());
  return 0;
}
