// Feeds arbitrary bytes to the reply token reader, whole and in two pieces, as packets bring
// them: it must answer token, need_more or error, never read past its input or crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/tds/tokens.h"

namespace {

void read_all(std::string_view bytes, std::size_t split) {
  vn::tds::TokenParser parser;
  std::string buffer(bytes.substr(0, split));
  std::size_t pos = 0;
  bool second = false;
  for (int guard = 0; guard < 100000; ++guard) {
    vn::tds::Token token;
    const auto status = parser.next(buffer, pos, token, (guard & 1) == 0);
    if (status == vn::tds::TokenParser::Status::token) continue;
    if (status == vn::tds::TokenParser::Status::error) return;
    if (second) return;
    buffer.append(bytes.substr(split));
    second = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  read_all(bytes, size);
  if (size > 1) read_all(bytes, data[0] % size);
  return 0;
}
