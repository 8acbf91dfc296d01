#pragma once

// Result sets of execute replies: the header, the column descriptors and the rows, decoded as
// the payload arrives. The decoder is tolerant: it takes what fits in the payload, stops at the
// first descriptor that does not look like one, and reads a value that does not fit as NULL.
//
// Memory stays bounded whatever the payload declares: the decoder reads the payload through a
// window that only ever needs the bytes of one row (its values lie within 128 KiB of the row's
// start, its offset table within 10 + 2k bytes for k columns), keeps up to a chosen number of
// rows with all their values in one arena per result, and only counts the rows after those.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/dameng/error.h"
#include "wire/dameng/protocol.h"

namespace vn::wire::dameng {

struct DmColumn {
  std::string name;
  std::string type_name;
  std::string third_text;
  std::string fourth_text;
  std::uint32_t kind = 0;  // dm_type_kind(type_name)
  std::int32_t ext_number = 0;
  std::int16_t ext_short = 0;
  bool has_attributes = false;
};

// One value slot: its bytes, or absent (NULL). A value of length 0 is absent too.
struct DmValue {
  const char* data = nullptr;
  std::uint32_t size = 0;

  bool is_null() const { return data == nullptr; }
  std::string_view bytes() const { return {data, size}; }
};

// One row: a view of its value slots, owned by the result that holds the row.
struct DmRow {
  std::span<const DmValue> values;
};

// Owns the bytes and slots of the kept rows: values are packed into large blocks, so a
// result costs a few allocations whatever its number of values.
class DmRowStore {
 public:
  DmRowStore() = default;
  DmRowStore(DmRowStore&&) noexcept = default;
  DmRowStore& operator=(DmRowStore&&) noexcept = default;
  DmRowStore(const DmRowStore&) = delete;
  DmRowStore& operator=(const DmRowStore&) = delete;

  const char* copy(const std::uint8_t* bytes, std::size_t size);
  std::vector<DmValue> slots;

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_size_ = 0;
  std::size_t used_ = 0;
};

inline constexpr std::uint64_t kDmKeepAllRows = std::numeric_limits<std::uint64_t>::max();

// A decoded result-set payload. Move-only: the rows point into `store`.
struct DmResultSet {
  std::vector<DmColumn> columns;
  std::vector<DmRow> rows;  // the first `keep` rows of the payload
  std::uint32_t count = 0;
  std::uint16_t declared_columns = 0;
  std::uint64_t row_total = 0;  // rows the payload held, kept or not
  bool over_cap = false;        // the kept rows came to more than the cap: decoding stopped there
  DmRowStore store;

  DmResultSet() = default;
  DmResultSet(DmResultSet&&) noexcept = default;
  DmResultSet& operator=(DmResultSet&&) noexcept = default;
};

// Where the decoder reads the payload from: a whole buffer or the connection. Positions are
// payload offsets; a source never has to hold more than the bytes from the last released
// position up to the end of the last range asked for.
class DmPayloadSource {
 public:
  explicit DmPayloadSource(std::uint64_t size) : size_(size) {}
  virtual ~DmPayloadSource() = default;
  std::uint64_t size() const { return size_; }

  // Makes payload bytes [pos, end) readable (last released position <= pos, end <= size())
  // and answers a pointer to byte pos, valid until the next ensure or release.
  virtual DmOutcome<const std::uint8_t*> ensure(std::uint64_t pos, std::uint64_t end) = 0;
  // Bytes before `pos` are no longer needed.
  virtual void release(std::uint64_t pos) = 0;

 private:
  std::uint64_t size_;
};

// Decodes the result set that `source` delivers (its size is at least 16 bytes), keeping the
// first `keep` rows (none when no column was decoded and `keep_without_columns` is off; they
// are still counted). Once the kept rows hold more than `cap` bytes (their values' bytes and
// slots) it stops there, with `over_cap` set and the rest of the payload not asked for. Fails
// only when the source fails.
DmOutcome<DmResultSet> dm_decode_result_set(DmPayloadSource& source, bool gb18030_text,
                                            std::uint64_t keep = kDmKeepAllRows,
                                            bool keep_without_columns = true,
                                            std::uint64_t cap = kDmKeepAllRows);

// What makes a decoded result not the one the payload announced, or nothing: fewer columns
// than it declares, or a row count other than the one it gives. Such a result would show rows
// under the wrong columns, so it is refused rather than handed out.
std::optional<std::string> dm_result_set_fault(const DmResultSet& set);

// The whole-payload form: exactly what the streamed form gives for the same bytes.
DmParsed<DmResultSet> dm_parse_result_set(ByteView payload, bool gb18030_text,
                                          std::uint64_t keep = kDmKeepAllRows);

std::uint32_t dm_type_kind(std::string_view type_name);
std::string dm_decode_text(ByteView bytes, bool gb18030_text);

// Reads `count` little-endian u16 entries of `bytes` from `at`; an entry whose two bytes do
// not lie wholly within `bytes` reads as 0.
void dm_decode_u16_array(ByteView bytes, std::uint64_t at, std::size_t count,
                         std::vector<std::uint16_t>& out);

}  // namespace vn::wire::dameng
