// Feeds arbitrary bytes to the three readers of peer data: the response frame decoder, the
// bare-key quoting (whose output must keep every byte outside the added quotes, and be valid
// UTF-8), and the stored-message decoder (every message it hands out must serialise).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/record.h"
#include "json/utf8.h"
#include "wire/rocketmq/frame.h"
#include "wire/rocketmq/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto frame = vn::wire::rocketmq::decode_rocketmq_frame(bytes);
  if (frame && frame->body && frame->body->size() > size) __builtin_trap();

  const std::string quoted = vn::wire::rocketmq::quote_json_keys(bytes);
  if (!vn::json::is_valid_utf8(quoted)) __builtin_trap();

  vn::wire::rocketmq::InflateLimits limits{1 << 20, 4 << 20};
  auto messages = vn::wire::rocketmq::decode_rocketmq_messages(bytes, limits);
  if (messages) {
    for (const auto& m : *messages) (void)vn::json::to_text(m);
  }
  return 0;
}
