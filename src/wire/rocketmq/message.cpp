#include "wire/rocketmq/message.h"

#include <algorithm>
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

// TAGS and KEYS of a record's properties, as their bytes (a later entry of the same name
// wins; an empty value is none). The separators are ASCII, so splitting the bytes before they
// are made valid UTF-8 splits them where splitting the valid text would.
struct Properties {
  std::optional<std::string_view> tags;
  std::optional<std::string_view> keys;
};

Properties read_properties(std::string_view raw) {
  Properties out;
  std::string_view rest = raw;
  while (!rest.empty()) {
    const auto sep = rest.find('\x02');
    std::string_view entry = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    const auto mark = entry.find('\x01');
    if (mark == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, mark);
    const std::string_view value = entry.substr(mark + 1);
    const auto found = value.empty() ? std::nullopt : std::optional<std::string_view>(value);
    if (name == "TAGS") out.tags = found;
    if (name == "KEYS") out.keys = found;
  }
  return out;
}

// The message times of one reply: the zone is read once for all of them.
std::string format_millis_in_zone_as_read(std::int64_t millis) {
  if (millis <= 0 || millis > kLatestMillis) return {};
  auto local = text::local_civil_as_read(text::epoch_time_from_millis(millis));
  if (!local || local->year > kLatestYear) return {};
  std::string out = fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", text::year_text(local->year),
                                local->month, local->day, local->hour, local->minute, local->second);
  if (millis % 1000 != 0) out += fmt::format(".{:03}", millis % 1000);
  return out;
}

// The same for the many times of one reply, which mostly share their second: the text of the
// last second is kept, and only the milliseconds are added to it again. A text holds until the
// next call.
class TimeTexts {
 public:
  std::string_view operator()(std::int64_t millis) {
    if (millis < 1000 || millis > kLatestMillis) {
      text_ = format_millis_in_zone_as_read(millis);
      return text_;
    }
    const std::int64_t second = millis / 1000;
    if (second != second_) {
      second_ = second;
      whole_ = format_millis_in_zone_as_read(second * 1000);
    }
    const auto ms = static_cast<int>(millis % 1000);
    if (whole_.empty() || ms == 0) return whole_;
    text_.assign(whole_);
    const char digits[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                            static_cast<char>('0' + ms % 10)};
    text_.append(digits, sizeof digits);
    return text_;
  }

 private:
  std::int64_t second_ = -1;
  std::string whole_;
  std::string text_;
};

// One stored record's fields, as views into the body they came in.
struct RecordView {
  std::int32_t queue_id = 0;
  std::int64_t queue_offset = 0;
  std::uint32_t sys_flag = 0;
  std::int64_t born = 0;
  std::int64_t stored = 0;
  std::string_view body;  // as stored (empty for a length of 0 or less)
  std::string_view topic;
  std::string_view properties;
};

// Calls `on_record` with each record of `body` in order; fails as decode_rocketmq_messages says.
template <class OnRecord>
Result<void> walk_records(std::string_view body, OnRecord&& on_record) {
  const std::size_t len = body.size();
  const char* data = body.data();
  std::size_t p = 0;
  while (p + 4 < len) {
    const std::uint64_t size = be(data + p, 4);
    if (size < 4 || p + size > len) break;
    const std::size_t end = p + size;  // fields must lie inside their own record
    auto need = [end](std::size_t at, std::size_t n) { return at <= end && n <= end - at; };
    auto fail = [&](std::size_t at) { return errf("Unexpected end of data at pos {}", at); };

    RecordView v;
    std::size_t c = p + 12;
    if (!need(c, 4)) return fail(c);
    v.queue_id = static_cast<std::int32_t>(be(data + c, 4));
    c += 4;
    if (!need(c, 4)) return fail(c);  // flag
    c += 4;
    if (!need(c, 8)) return fail(c);
    v.queue_offset = static_cast<std::int64_t>(be(data + c, 8));
    c += 8;
    if (!need(c, 8)) return fail(c);  // physical offset
    c += 8;
    if (!need(c, 4)) return fail(c);
    v.sys_flag = static_cast<std::uint32_t>(be(data + c, 4));
    c += 4;
    if (!need(c, 8)) return fail(c);
    v.born = static_cast<std::int64_t>(be(data + c, 8));
    c += 8;
    c += (v.sys_flag & kFlagBornHostV6) ? 20 : 8;
    if (!need(c, 8)) return fail(c);
    v.stored = static_cast<std::int64_t>(be(data + c, 8));
    c += 8;
    c += ((v.sys_flag & kFlagStoreHostV6) ? 20 : 8) + 4 + 8;
    if (!need(c, 4)) return fail(c);
    const auto n = static_cast<std::int32_t>(be(data + c, 4));
    c += 4;
    if (n > 0) {
      if (!need(c, static_cast<std::size_t>(n))) return fail(c);
      v.body = body.substr(c, static_cast<std::size_t>(n));
      c += static_cast<std::size_t>(n);
    }
    // The magic lies before the queue id, so it is inside the record by now.
    const bool wide_topic = be(data + p + 4, 4) == kMagicV2;
    const int topic_width = wide_topic ? 2 : 1;
    if (!need(c, topic_width)) return fail(c);
    const auto t = static_cast<std::size_t>(be(data + c, topic_width));
    c += topic_width;
    if (!need(c, t)) return fail(c);
    v.topic = body.substr(c, t);
    c += t;
    if (!need(c, 2)) return fail(c);
    const auto props_len = static_cast<std::size_t>(be(data + c, 2));
    c += 2;
    if (!need(c, props_len)) return fail(c);
    v.properties = body.substr(c, props_len);
    on_record(v);
    p = end;
  }
  return ok();
}

// A record's body inflated within what is left of the reply's allowance, or nothing when it is
// not compressed or cannot be inflated (it then shows as stored).
class Inflater {
 public:
  explicit Inflater(InflateLimits limits) : limits_(limits) {}
  std::optional<std::string> operator()(const RecordView& v) {
    if (!(v.sys_flag & kFlagCompressed) || v.body.empty() || total_ >= limits_.per_reply) return std::nullopt;
    auto inflated =
        inflate_body(v.body, v.sys_flag, std::min(limits_.per_message, limits_.per_reply - total_));
    if (inflated) total_ += inflated->size();
    return inflated;
  }

 private:
  InflateLimits limits_;
  std::size_t total_ = 0;
};

// Each record of `body` as a message of views: its texts as stored (the body inflated when it
// can be), its times as text. The views hold until the next message.
template <class OnMessage>
Result<void> walk_messages(std::string_view body, InflateLimits limits, OnMessage&& on_message) {
  Inflater inflate(limits);
  TimeTexts born_text;
  TimeTexts store_text;
  return walk_records(body, [&](const RecordView& v) {
    const Properties props = read_properties(v.properties);
    const std::optional<std::string> inflated = inflate(v);
    on_message(records::RocketMQMessageView{v.queue_id, v.queue_offset, born_text(v.born),
                                            inflated ? std::string_view(*inflated) : v.body, v.topic,
                                            props.tags, props.keys, store_text(v.stored)});
  });
}

std::optional<std::string> lossy(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return text::to_utf8_lossy(*v);
}

// The record of a message: its texts made valid UTF-8 (each invalid sequence as U+FFFD).
records::RocketMQMessage owned(const records::RocketMQMessageView& m) {
  return records::RocketMQMessage{m.queue_id,
                                  m.queue_offset,
                                  std::string(m.born_timestamp),
                                  text::to_utf8_lossy(m.body),
                                  text::to_utf8_lossy(m.topic),
                                  lossy(m.tags),
                                  lossy(m.keys),
                                  std::string(m.store_timestamp)};
}

}  // namespace

Result<std::vector<records::RocketMQMessage>> decode_rocketmq_messages(std::string_view body,
                                                                       InflateLimits limits) {
  std::vector<records::RocketMQMessage> out;
  text::refresh_local_zone();
  auto walked =
      walk_messages(body, limits, [&out](const records::RocketMQMessageView& m) { out.push_back(owned(m)); });
  if (!walked) return Err{std::move(walked).error()};
  return out;
}

Result<void> RocketMQMessageBatch::add(std::string body) {
  std::size_t records = 0;
  auto walked = walk_records(body, [&records](const RecordView&) { ++records; });
  if (!walked) return walked;
  count_ += records;
  bodies_.push_back(std::move(body));
  return ok();
}

std::vector<records::RocketMQMessage> RocketMQMessageBatch::messages() const {
  std::vector<records::RocketMQMessage> out;
  out.reserve(count_);
  text::refresh_local_zone();
  for (const auto& body : bodies_) {  // each checked when it was added
    (void)walk_messages(body, limits_,
                        [&out](const records::RocketMQMessageView& m) { out.push_back(owned(m)); });
  }
  return out;
}

void RocketMQMessageBatch::write_json(json::Writer& w) const {
  text::refresh_local_zone();
  // The fields go in as they came: the writer makes them valid UTF-8 as the records' own texts
  // are made, so the text is the records' text without a copy of each.
  w.begin_array();
  for (const auto& body : bodies_) {  // each checked when it was added
    (void)walk_messages(body, limits_, [&w](const records::RocketMQMessageView& m) {
      records::write_rocketmq_message(w, m);
    });
  }
  w.end_array();
}

std::string format_epoch_millis_local(std::int64_t millis) {
  text::refresh_local_zone();
  return format_millis_in_zone_as_read(millis);
}

}  // namespace vn::wire::rocketmq
