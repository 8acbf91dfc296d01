// Arbitrary bytes through every decoder of the Dameng client: the frame header, the start-up
// and login replies, result sets (whole, in fuzz-chosen pieces, and through the client's own
// frame reader with fuzz-chosen read sizes, all three giving the same result), every getter on
// every value, the descriptor text decoder and the type kinds. Nothing may crash, read past its
// input or disagree.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wire/dameng/client.h"
#include "wire/dameng/protocol.h"
#include "wire/dameng/result_set.h"
#include "wire/dameng/row.h"
#include "wire/dameng/transport.h"

namespace {

using namespace vn::wire::dameng;
using namespace std::chrono_literals;

void check(bool condition) {
  if (!condition) std::abort();
}

// Read sizes drawn in turn from a few fuzz-chosen bytes (1 to 256 bytes per read).
struct Sizes {
  std::vector<std::uint8_t> steps;
  std::size_t next = 0;
  std::size_t take(std::size_t room) {
    if (steps.empty()) return room;
    const std::size_t n = steps[next++ % steps.size()] + 1u;
    return std::min(room, n);
  }
};

class Pieces final : public DmPayloadSource {
 public:
  Pieces(ByteView bytes, Sizes sizes)
      : DmPayloadSource(bytes.size()), bytes_(bytes), sizes_(std::move(sizes)) {}
  DmOutcome<const std::uint8_t*> ensure(std::uint64_t pos, std::uint64_t end) override {
    check(end <= size());
    while (base_ + held_.size() < end) {
      const std::uint64_t from = base_ + held_.size();
      const std::uint64_t to = from + sizes_.take(size() - from);
      held_.insert(held_.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(from),
                   bytes_.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return held_.data() + (pos - base_);
  }
  void release(std::uint64_t pos) override {
    pos = std::min(pos, size());
    if (pos <= base_) return;
    const std::uint64_t drop = std::min<std::uint64_t>(pos - base_, held_.size());
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(drop));
    base_ = pos;
  }

 private:
  ByteView bytes_;
  Sizes sizes_;
  std::uint64_t base_ = 0;
  Bytes held_;
};

class Memory final : public DmByteSource {
 public:
  Memory(ByteView bytes, Sizes sizes) : bytes_(bytes), sizes_(std::move(sizes)) {}
  std::size_t read(std::uint8_t* into, std::size_t room) override {
    const std::size_t n = std::min(sizes_.take(room), bytes_.size() - at_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, into);
    at_ += n;
    return n;
  }

 private:
  ByteView bytes_;
  Sizes sizes_;
  std::size_t at_ = 0;
};

std::optional<std::string> slot(const DmRow& row, std::size_t i) {
  if (row.values[i].is_null()) return std::nullopt;
  return std::string(row.values[i].bytes());
}

template <class A, class B>
void same_rows(const A& a, const B& b) {
  check(a.columns.size() == b.columns.size());
  for (std::size_t i = 0; i < a.columns.size(); ++i) {
    check(a.columns[i].name == b.columns[i].name && a.columns[i].type_name == b.columns[i].type_name);
  }
  check(a.row_total == b.row_total && a.rows.size() == b.rows.size());
  for (std::size_t r = 0; r < a.rows.size(); ++r) {
    check(a.rows[r].values.size() == b.rows[r].values.size());
    for (std::size_t i = 0; i < a.rows[r].values.size(); ++i) check(slot(a.rows[r], i) == slot(b.rows[r], i));
  }
}

void every_getter(const DmResultSet& set) {
  for (const DmRow& row : set.rows) {
    for (std::size_t i = 0; i <= row.values.size(); ++i) {
      (void)dm_row_get_string(row, i);
      (void)dm_row_get_str(row, i);
      (void)dm_row_get_datetime(row, i);
      (void)dm_row_get_date(row, i);
      (void)dm_row_get_f64(row, i);
      (void)dm_row_get_i64(row, i);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const bool gb = (data[0] & 1) != 0;
  const std::uint64_t keep = data[1] & 0x7F ? data[1] & 0x7F : kDmKeepAllRows;
  Sizes sizes{std::vector<std::uint8_t>(data + 2, data + 4)};
  const ByteView input(data + 4, size - 4);

  (void)dm_decode_header_bytes(input);
  (void)dm_parse_startup_response(input, input.size() > 0 && (input[0] & 1) ? -1 : 0);
  if (auto login = dm_parse_login_response(input)) check(login->texts[0].size() <= input.size() * 3);
  (void)dm_decode_text(input, gb);
  (void)dm_type_kind(std::string(input.begin(), input.begin() + std::min<std::size_t>(input.size(), 64)));

  auto whole = dm_parse_result_set(input, gb, keep);
  if (!whole) {
    check(input.size() < 16);
  } else {
    every_getter(*whole);
    Pieces pieces(input, sizes);
    auto streamed = dm_decode_result_set(pieces, gb, keep);
    check(streamed.has_value());
    same_rows(*whole, *streamed);
  }

  // The same bytes as the payload of an execute reply, read through the client's frame reader
  // with its receive buffer; then the input itself as a stream of frames.
  Bytes framed;
  const auto h =
      dm_encode_header(0, data[0] & 2 ? kDmAck : kDmExecResponse, static_cast<std::uint32_t>(input.size()));
  framed.insert(framed.end(), h.begin(), h.end());
  framed.insert(framed.end(), input.begin(), input.end());
  for (const ByteView stream : {ByteView(framed), input}) {
    // Reads from memory never wait, and each one ends at the input's end; deadlines past any
    // run keep the path the same on a slow machine as on a fast one.
    DmClient client("fuzz", 0, DmStop{}, DmTimeouts{1h, 1h, 1ms});
    Memory memory(stream, sizes);
    client.transport = std::make_unique<DmConnection>(-1, client.stop);
    client.transport->source = &memory;
    client.gb18030_text = gb;
    for (int i = 0; i < 4; ++i) {
      auto reply = dm_read_exec_response(client, true, keep);
      if (stream.data() == framed.data() && i == 0 && whole && !dm_result_set_fault(*whole)) {
        check(reply.has_value());
        if (whole->declared_columns != 0) same_rows(*whole, *reply);
      }
      if (!reply) break;
    }
    (void)dm_read_frame_deadline(client);
    (void)dm_read_frame(client);
  }
  return 0;
}
