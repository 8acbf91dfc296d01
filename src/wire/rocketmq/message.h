#pragma once

// The stored-message records in the body of a pull answer, and the local time text of their
// two time stamps.
//
// A record, all numbers big-endian, offsets from its start:
//   0 size S | 4 magic | 8 body crc | 12 queue id | 16 flag | 20 queue offset (8) |
//   28 physical offset (8) | 36 system flag | 40 born time ms (8) | 48 born host (8, or 20 for
//   IPv6) | store time ms (8) | store host (8 or 20) | reconsume count (4) | prepared offset (8) |
//   body length N (4) | N body bytes | topic length T (1; 2 under the second magic) | T bytes |
//   properties length P (2) | P bytes: name 0x01 value, entries separated by 0x02.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "json/writer.h"
#include "records/rocketmq.h"

namespace vn::wire::rocketmq {

inline constexpr std::uint32_t kMagicV1 = 0xDAA320A7u;
inline constexpr std::uint32_t kMagicV2 = 0xDAA320ABu;  // its topic length takes 2 bytes

// System flag bits.
inline constexpr std::uint32_t kFlagCompressed = 0x1;
inline constexpr std::uint32_t kFlagBornHostV6 = 0x10;
inline constexpr std::uint32_t kFlagStoreHostV6 = 0x20;
// Bits 8..10 under kFlagCompressed: 0 or 3 zlib, 1 LZ4 frame, 2 zstd.

struct InflateLimits {
  std::size_t per_message = 16u * 1024 * 1024;
  std::size_t per_reply = 64u * 1024 * 1024;
};

// The records in body order. A field past its record or past the body fails the whole body with
// "Unexpected end of data at pos {}" (the field's offset in the body); a size under 4 or a
// record past the body ends the run quietly. A compressed body is inflated within the limits;
// one that cannot be (unknown type, damaged, too large) shows its stored bytes.
Result<std::vector<records::RocketMQMessage>> decode_rocketmq_messages(std::string_view body,
                                                                       InflateLimits limits = {});

// The records of one or more pull answers, kept as the bytes that came. Each body is checked as
// decode_rocketmq_messages checks it when it is added; in a reply every record is then written
// as a RocketMQMessage object straight from those bytes, the same text its decoded record
// gives, without the record in between.
class RocketMQMessageBatch {
 public:
  // Keeps `body` when its records are whole; otherwise fails with the decoder's text and keeps
  // nothing of it.
  Result<void> add(std::string body);
  std::size_t size() const { return count_; }
  std::vector<records::RocketMQMessage> messages() const;
  // The JSON array of the messages, the zone read once for all of them.
  void write_json(json::Writer& w) const;

 private:
  std::vector<std::string> bodies_;
  std::size_t count_ = 0;
  InflateLimits limits_;
};

// "YYYY-MM-DD HH:MM:SS" in the machine's zone at that instant, ".mmm" added when the value is not
// whole seconds; a year past 9999 as "+YYYYY". Empty for 0, negative and out-of-range values.
std::string format_epoch_millis_local(std::int64_t millis);

}  // namespace vn::wire::rocketmq

template <>
struct vn::json::Codec<vn::wire::rocketmq::RocketMQMessageBatch> {
  static void write(Writer& w, const vn::wire::rocketmq::RocketMQMessageBatch& batch) { batch.write_json(w); }
};
