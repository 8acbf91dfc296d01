// Feeds arbitrary bytes to the reply reader, whole and cut in two where the first byte says:
// it must hand out replies, ask for more or report a protocol error, and every reply it hands
// out must be walkable to its last node without reading outside it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kinds/redis/resp.h"

namespace {

std::size_t walk(vn::redis::ReplyView v, int depth) {
  std::size_t n = 1;
  (void)v.bytes();
  (void)v.integer();
  if (depth > 100) return n;
  for (vn::redis::ReplyView c : v.elements()) n += walk(c, depth + 1);
  return n;
}

void read_all(std::string_view bytes, std::size_t split) {
  vn::redis::ReaderLimits limits;
  limits.max_bulk = 1 << 16;
  limits.max_line = 1 << 12;
  vn::redis::ReplyReader reader(limits);
  reader.feed(bytes.substr(0, split));
  bool fed_rest = false;
  for (int guard = 0; guard < 100000; ++guard) {
    auto r = reader.next();
    if (!r) return;
    if (*r) {
      walk((*r)->root(), 0);
      continue;
    }
    if (fed_rest) return;
    reader.feed(bytes.substr(split));
    fed_rest = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  read_all(bytes, size);
  if (size > 1) read_all(bytes, data[0] % size);
  return 0;
}
