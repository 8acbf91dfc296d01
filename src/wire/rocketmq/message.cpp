#include "wire/rocketmq/message.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include "text/local_zone.h"
#include "text/time.h"
#include "text/utf8.h"

namespace vn::wire::rocketmq {
namespace {

constexpr std::int64_t kLatestMillis = 185'480'451'503'999'999;
constexpr std::int64_t kLatestYear = 262'142;

std::uint64_t be(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Stops at the limit: nullopt when the stream is damaged or would grow past it.
std::optional<std::string> inflate_zlib(std::string_view in, std::size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::string out;
  char buf[64 * 1024];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const std::size_t got = sizeof buf - z.avail_out;
    if (out.size() + got > limit) break;
    out.append(buf, got);
    if (rc == Z_OK && got == 0 && z.avail_in == 0) break;  // truncated
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> inflate_lz4(std::string_view in, std::size_t limit) {
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) return std::nullopt;
  std::string out;
  char buf[64 * 1024];
  const char* src = in.data();
  std::size_t left = in.size();
  std::size_t hint = 1;
  bool failed = false;
  while (hint != 0) {
    std::size_t out_size = sizeof buf;
    std::size_t in_size = left;
    hint = LZ4F_decompress(ctx, buf, &out_size, src, &in_size, nullptr);
    if (LZ4F_isError(hint) || out.size() + out_size > limit) {
      failed = true;
      break;
    }
    out.append(buf, out_size);
    src += in_size;
    left -= in_size;
    if (hint != 0 && left == 0 && out_size == 0) {
      failed = true;  // truncated frame
      break;
    }
  }
  LZ4F_freeDecompressionContext(ctx);
  if (failed) return std::nullopt;
  return out;
}

std::optional<std::string> inflate_zstd(std::string_view in, std::size_t limit) {
  ZSTD_DStream* z = ZSTD_createDStream();
  if (z == nullptr) return std::nullopt;
  std::string out;
  char buf[64 * 1024];
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::size_t rc = 1;
  bool failed = false;
  while (rc != 0) {
    ZSTD_outBuffer output{buf, sizeof buf, 0};
    rc = ZSTD_decompressStream(z, &output, &input);
    if (ZSTD_isError(rc) || out.size() + output.pos > limit) {
      failed = true;
      break;
    }
    out.append(buf, output.pos);
    if (rc != 0 && input.pos == input.size && output.pos == 0) {
      failed = true;
      break;
    }
  }
  ZSTD_freeDStream(z);
  if (failed) return std::nullopt;
  return out;
}

std::optional<std::string> inflate_body(std::string_view stored, std::uint32_t sys_flag, std::size_t limit) {
  switch ((sys_flag >> 8) & 0x7) {
    case 0:
    case 3:
      return inflate_zlib(stored, limit);
    case 1:
      return inflate_lz4(stored, limit);
    case 2:
      return inflate_zstd(stored, limit);
    default:
      return std::nullopt;
  }
}

struct Properties {
  std::optional<std::string> tags;
  std::optional<std::string> keys;
};

Properties read_properties(std::string_view raw) {
  const std::string text = text::to_utf8_lossy(raw);
  std::map<std::string_view, std::string_view> pairs;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto sep = rest.find('\x02');
    std::string_view entry = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    const auto mark = entry.find('\x01');
    if (mark == std::string_view::npos) continue;
    pairs.insert_or_assign(entry.substr(0, mark), entry.substr(mark + 1));
  }
  Properties out;
  auto take = [&](std::string_view name) -> std::optional<std::string> {
    auto it = pairs.find(name);
    if (it == pairs.end() || it->second.empty()) return std::nullopt;
    return std::string(it->second);
  };
  out.tags = take("TAGS");
  out.keys = take("KEYS");
  return out;
}

// The message times of one reply: the zone is read once for all of them.
std::string format_millis_in_zone_as_read(std::int64_t millis) {
  if (millis <= 0 || millis > kLatestMillis) return {};
  auto local = text::local_civil_as_read(text::epoch_time_from_millis(millis));
  if (!local || local->year > kLatestYear) return {};
  std::string out = fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", text::year_text(local->year), local->month,
                                local->day, local->hour, local->minute, local->second);
  if (millis % 1000 != 0) out += fmt::format(".{:03}", millis % 1000);
  return out;
}

}  // namespace

Result<std::vector<records::RocketMQMessage>> decode_rocketmq_messages(std::string_view body, InflateLimits limits) {
  std::vector<records::RocketMQMessage> out;
  text::refresh_local_zone();
  const std::size_t len = body.size();
  const char* data = body.data();
  std::size_t inflated_total = 0;
  std::size_t p = 0;
  while (p + 4 < len) {
    const std::uint64_t size = be(data + p, 4);
    if (size < 4 || p + size > len) break;
    const std::size_t end = p + size;  // fields must lie inside their own record
    auto need = [end](std::size_t at, std::size_t n) { return at <= end && n <= end - at; };
    auto fail = [&](std::size_t at) { return errf("Unexpected end of data at pos {}", at); };

    records::RocketMQMessage m;
    std::size_t c = p + 12;
    if (!need(c, 4)) return fail(c);
    m.queue_id = static_cast<std::int32_t>(be(data + c, 4));
    c += 4;
    if (!need(c, 4)) return fail(c);  // flag
    c += 4;
    if (!need(c, 8)) return fail(c);
    m.queue_offset = static_cast<std::int64_t>(be(data + c, 8));
    c += 8;
    if (!need(c, 8)) return fail(c);  // physical offset
    c += 8;
    if (!need(c, 4)) return fail(c);
    const auto sys_flag = static_cast<std::uint32_t>(be(data + c, 4));
    c += 4;
    if (!need(c, 8)) return fail(c);
    const auto born = static_cast<std::int64_t>(be(data + c, 8));
    c += 8;
    c += (sys_flag & kFlagBornHostV6) ? 20 : 8;
    if (!need(c, 8)) return fail(c);
    const auto stored = static_cast<std::int64_t>(be(data + c, 8));
    c += 8;
    c += ((sys_flag & kFlagStoreHostV6) ? 20 : 8) + 4 + 8;
    if (!need(c, 4)) return fail(c);
    const auto n = static_cast<std::int32_t>(be(data + c, 4));
    c += 4;
    std::string_view body_bytes;
    if (n > 0) {
      if (!need(c, static_cast<std::size_t>(n))) return fail(c);
      body_bytes = body.substr(c, static_cast<std::size_t>(n));
      c += static_cast<std::size_t>(n);
    }
    // The magic lies before the queue id, so it is inside the record by now.
    const bool wide_topic = be(data + p + 4, 4) == kMagicV2;
    const int topic_width = wide_topic ? 2 : 1;
    if (!need(c, topic_width)) return fail(c);
    const auto t = static_cast<std::size_t>(be(data + c, topic_width));
    c += topic_width;
    if (!need(c, t)) return fail(c);
    m.topic = text::to_utf8_lossy(body.substr(c, t));
    c += t;
    if (!need(c, 2)) return fail(c);
    const auto props_len = static_cast<std::size_t>(be(data + c, 2));
    c += 2;
    if (!need(c, props_len)) return fail(c);
    auto props = read_properties(body.substr(c, props_len));

    std::optional<std::string> inflated;
    if ((sys_flag & kFlagCompressed) && n > 0 && inflated_total < limits.per_reply) {
      inflated = inflate_body(body_bytes, sys_flag,
                              std::min(limits.per_message, limits.per_reply - inflated_total));
      if (inflated) inflated_total += inflated->size();
    }
    m.body = text::to_utf8_lossy(inflated ? std::string_view(*inflated) : body_bytes);
    m.tags = std::move(props.tags);
    m.keys = std::move(props.keys);
    m.born_timestamp = format_millis_in_zone_as_read(born);
    m.store_timestamp = format_millis_in_zone_as_read(stored);
    out.push_back(std::move(m));
    p = end;
  }
  return out;
}

std::string format_epoch_millis_local(std::int64_t millis) {
  text::refresh_local_zone();
  return format_millis_in_zone_as_read(millis);
}

}  // namespace vn::wire::rocketmq
