// Result-set decoding: the hand-checked payloads, the tolerant rules, the type kinds, the
// descriptor texts, and the streamed decoder against the whole-payload one.

#include "wire/dameng/result_set.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "annotated_frames.h"
#include "wire/dameng/row.h"

namespace vn::wire::dameng {
namespace {

std::optional<std::string> value(const DmRow& row, std::size_t i) {
  if (i >= row.values.size() || row.values[i].is_null()) return std::nullopt;
  return std::string(row.values[i].bytes());
}

void put_u16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void set_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(DmResultSet, OrdinaryPayloadByHand) {
  auto set = dm_parse_result_set(testing::annotated_frames().at("ordinary_payload"), false);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->count, 3u);
  EXPECT_EQ(set->declared_columns, 2);
  ASSERT_EQ(set->columns.size(), 2u);
  EXPECT_EQ(set->columns[0].name, "ID");
  EXPECT_EQ(set->columns[0].type_name, "INT");
  EXPECT_EQ(set->columns[0].kind, 4u);
  EXPECT_FALSE(set->columns[0].has_attributes);
  EXPECT_EQ(set->columns[1].name, "NAME");
  EXPECT_EQ(set->columns[1].kind, 3u);
  EXPECT_TRUE(set->columns[1].has_attributes);
  EXPECT_EQ(set->columns[1].ext_number, 32);
  EXPECT_EQ(set->columns[1].ext_short, 5);
  ASSERT_EQ(set->rows.size(), 3u);
  EXPECT_EQ(set->row_total, 3u);
  EXPECT_EQ(dm_row_get_i64(set->rows[0], 0).value(), 1);
  EXPECT_EQ(value(set->rows[0], 1), "bob");
  EXPECT_EQ(dm_row_get_i64(set->rows[1], 0).value(), 2);  // after a row whose length byte is 0
  EXPECT_EQ(value(set->rows[1], 1), std::nullopt);
  EXPECT_EQ(value(set->rows[2], 0), std::nullopt);  // overruns the payload
  EXPECT_EQ(value(set->rows[2], 1), std::nullopt);  // offset past the payload
}

TEST(DmResultSet, MarkerPayloadByHand) {
  auto set = dm_parse_result_set(testing::annotated_frames().at("marker_payload"), false);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->columns.size(), 2u);
  EXPECT_EQ(set->columns[1].kind, 14u);
  ASSERT_EQ(set->rows.size(), 3u);
  const char* expected[] = {"abc", "z", "hi"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(value(set->rows[i], 0), expected[i]);
    EXPECT_EQ(set->rows[i].values.size(), 2u);
    EXPECT_EQ(value(set->rows[i], 1), std::nullopt);
  }
}

// A header with `n` declared columns and a first column named "A" of type "INT".
Bytes head(std::uint32_t form, std::uint16_t n, std::uint32_t count = 0) {
  Bytes p(32, 0);
  set_u32(p, 0, form);
  set_u32(p, 12, count);
  put_u16(p, 22, n);
  if (n == 0) return Bytes(p.begin(), p.begin() + 16);
  put_u16(p, 24, 1);
  put_u16(p, 26, 3);
  p.push_back('A');
  for (char c : std::string("INT")) p.push_back(static_cast<std::uint8_t>(c));
  p.push_back(0);
  return p;
}

Bytes descriptor(std::string_view name, std::string_view type, std::uint16_t first_len,
                 std::uint8_t ext_flag = 0) {
  Bytes d(32, 0);
  d[16] = ext_flag;
  put_u16(d, 24, first_len);
  put_u16(d, 26, static_cast<std::uint16_t>(type.size()));
  d.insert(d.end(), name.begin(), name.end());
  d.insert(d.end(), type.begin(), type.end());
  return d;
}

TEST(DmResultSet, ShortPayloads) {
  EXPECT_EQ(dm_parse_result_set(Bytes(15, 0), false).error().display(), "incomplete protocol data");
  Bytes twenty(20, 0);
  set_u32(twenty, 12, 42);
  auto set = dm_parse_result_set(twenty, false);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->count, 42u);
  EXPECT_TRUE(set->columns.empty());
  EXPECT_TRUE(set->rows.empty());
  EXPECT_EQ(set->declared_columns, 0);
}

TEST(DmResultSet, NoDeclaredColumnsReadsRowsFromSixteen) {
  Bytes p = head(0, 0, 9);
  p.resize(16 + 25, 0);  // two rows of 10 bytes each with length byte 0, and 5 bytes left over
  auto set = dm_parse_result_set(p, false);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->columns.empty());
  EXPECT_EQ(set->rows.size(), 2u);
  EXPECT_TRUE(set->rows[0].values.empty());
}

TEST(DmResultSet, DescriptorLimitAndStops) {
  // Form 7 raises the limit to 32 descriptors even with one declared.
  Bytes p = head(7, 1);
  for (int i = 0; i < 3; ++i) {
    const Bytes d = descriptor("B", "DATE", 1);
    p.insert(p.end(), d.begin(), d.end());
  }
  p.resize(p.size() + 40, 0);  // a row: its bytes 24-25 are 0, which ends the descriptors
  auto set = dm_parse_result_set(p, false);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->columns.size(), 4u);
  Bytes q = p;
  set_u32(q, 0, 0);  // another form: only the declared column
  EXPECT_EQ(dm_parse_result_set(q, false)->columns.size(), 1u);

  // A text length of 129 ends the descriptors; the rows begin at that descriptor.
  Bytes r = head(0, 3);
  Bytes bad = descriptor("B", "DATE", 1);
  put_u16(bad, 28, 129);
  r.insert(r.end(), bad.begin(), bad.end());
  set = dm_parse_result_set(r, false);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->columns.size(), 1u);
  EXPECT_GT(set->row_total, 0u);  // the rejected descriptor's bytes are read as rows
}

// Under the declared count the descriptors are read by position: an empty name does not end
// them. A zero length among the values is an empty value; one in the row's fixed part is NULL.
TEST(DmResultSet, EmptyNamesAndEmptyValuesByPosition) {
  Bytes p = head(0, 3, 1);
  for (const Bytes& d : {descriptor("", "VARCHAR", 0), descriptor("C", "VARCHAR", 1)}) {
    p.insert(p.end(), d.begin(), d.end());
  }
  // One row: r = 0, offsets 1 (NULL), 16 (empty) and 18 ("z").
  Bytes row(16, 0);
  put_u16(row, 10, 1);
  put_u16(row, 12, 16);
  put_u16(row, 14, 18);
  row.insert(row.end(), {0, 0, 1, 0, 'z'});
  p.insert(p.end(), row.begin(), row.end());
  auto set = dm_parse_result_set(p, false);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->columns.size(), 3u);
  EXPECT_EQ(set->columns[1].name, "");
  EXPECT_EQ(set->columns[1].kind, 3u);
  EXPECT_EQ(set->columns[2].name, "C");
  ASSERT_EQ(set->rows.size(), 1u);
  EXPECT_TRUE(set->rows[0].values[0].is_null());
  EXPECT_FALSE(set->rows[0].values[1].is_null());
  EXPECT_EQ(set->rows[0].values[1].bytes(), "");
  EXPECT_EQ(value(set->rows[0], 2), "z");
  EXPECT_EQ(dm_result_set_fault(*set), std::nullopt);

  // Under form 7's guessed limit an empty name still ends the descriptors.
  set_u32(p, 0, 7);
  EXPECT_EQ(dm_parse_result_set(p, false)->columns.size(), 1u);
}

TEST(DmResultSet, FaultsOfColumnsAndRowCount) {
  DmResultSet set;
  set.declared_columns = 3;
  set.columns.resize(1);
  EXPECT_EQ(dm_result_set_fault(set), "the result declares 3 columns and 1 were found");
  set.columns.resize(3);
  set.count = 2;
  set.row_total = 11;
  EXPECT_EQ(dm_result_set_fault(set), "the result announces 2 rows and holds 11");
  set.row_total = 2;
  EXPECT_EQ(dm_result_set_fault(set), std::nullopt);
  set.row_total = 0;  // an update's count over a result without rows
  EXPECT_EQ(dm_result_set_fault(set), std::nullopt);
  set.count = 0;  // no count given
  set.row_total = 5;
  EXPECT_EQ(dm_result_set_fault(set), std::nullopt);
  set.declared_columns = 0;  // rows of a set without columns are not handed out
  set.columns.clear();
  set.count = 7;
  EXPECT_EQ(dm_result_set_fault(set), std::nullopt);
}

TEST(DmResultSet, ExtensionThatDoesNotFitReadsAsZero) {
  Bytes p = head(0, 2);
  Bytes d = descriptor("B", "DATE", 1, 2);
  d.insert(d.end(), {1, 0, 0, 0, 2});  // five of the six extension bytes
  p.insert(p.end(), d.begin(), d.end());
  auto set = dm_parse_result_set(p, false);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->columns.size(), 2u);
  EXPECT_EQ(set->columns[1].ext_number, 0);
  EXPECT_EQ(set->columns[1].ext_short, 0);
}

TEST(DmResultSet, KeepLimitCountsTheRest) {
  const Bytes p = testing::annotated_frames().at("ordinary_payload");
  auto set = dm_parse_result_set(p, false, 1);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->rows.size(), 1u);
  EXPECT_EQ(set->row_total, 3u);
  EXPECT_EQ(value(set->rows[0], 1), "bob");
}

TEST(DmTypeKind, NamesAndContainment) {
  const struct {
    const char* name;
    std::uint32_t kind;
  } cases[] = {
      {"varchar2", 3},
      {"TIMESTAMP WITH LOCAL TIME ZONE", 0},
      {"INTERVAL DAY TO SECOND", 15},
      {"TIMESTAMP WITH TIME ZONE", 12},
      {"time with time zone", 11},
      {"DOUBLE PRECISION", 8},
      {"NUMBER", 4},
      {"BANNECHAR", 3},
      {"NUMBER ", 0},
      {"", 0},
      {"LONG RAW", 13},
      {"ROWID", 18},
      {"VarBinary", 17},
      {"datetime2_tz(6)", 12},
      {"NUMTOYMINTERVAL", 15},
      {"bigint", 5},
      {"\xC3\x9F", 0},
      {"int\xFF", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(dm_type_kind(c.name), c.kind) << c.name;
}

TEST(DmDecodeText, MarksAndFallback) {
  const auto b = [](std::initializer_list<std::uint8_t> v) { return Bytes(v); };
  EXPECT_EQ(dm_decode_text(b({0xEF, 0xBB, 0xBF, 'a'}), true), "a");
  EXPECT_EQ(dm_decode_text(b({0xD6, 0xD0}), true), "\xE4\xB8\xAD");  // U+4E2D
  EXPECT_EQ(dm_decode_text(b({0xD6, 0xD0}), false), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(dm_decode_text(b({0xFF, 0xFE, 'h', 0, 'i', 0}), false), "hi");
  EXPECT_EQ(dm_decode_text(b({0xFE, 0xFF, 0, 'h', 0, 'i'}), true), "hi");
  EXPECT_EQ(dm_decode_text(b({0xFF, 0xFE, 'h', 0, 'i'}), false), "h\xEF\xBF\xBD");  // odd byte left
  EXPECT_EQ(dm_decode_text(b({0x81}), true), "\xEF\xBF\xBD");                       // GB18030 cut short
}

// Delivers a payload in pieces of chosen sizes, holding only what the decoder has not released,
// and remembers the most it ever had to hold.
class PieceSource final : public DmPayloadSource {
 public:
  PieceSource(const Bytes& payload, std::size_t piece)
      : DmPayloadSource(payload.size()), payload_(payload), piece_(piece) {}

  DmOutcome<const std::uint8_t*> ensure(std::uint64_t pos, std::uint64_t end) override {
    EXPECT_LE(end, size());
    while (base_ + held_.size() < end) {
      const std::uint64_t from = base_ + held_.size();
      const std::uint64_t to = std::min<std::uint64_t>(size(), from + piece_);
      held_.insert(held_.end(), payload_.begin() + static_cast<std::ptrdiff_t>(from),
                   payload_.begin() + static_cast<std::ptrdiff_t>(to));
    }
    most_held = std::max<std::uint64_t>(most_held, held_.size());
    furthest = std::max(furthest, end);
    return held_.data() + (pos - base_);
  }
  void release(std::uint64_t pos) override {
    pos = std::min(pos, size());
    if (pos <= base_) return;
    const std::uint64_t drop = std::min<std::uint64_t>(pos - base_, held_.size());
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(drop));
    base_ = pos;
  }
  std::uint64_t most_held = 0;
  std::uint64_t furthest = 0;  // the end of the furthest range asked for

 private:
  const Bytes& payload_;
  std::size_t piece_;
  std::uint64_t base_ = 0;
  Bytes held_;
};

void expect_same(const DmResultSet& a, const DmResultSet& b) {
  ASSERT_EQ(a.columns.size(), b.columns.size());
  for (std::size_t i = 0; i < a.columns.size(); ++i) EXPECT_EQ(a.columns[i].name, b.columns[i].name);
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.row_total, b.row_total);
  ASSERT_EQ(a.rows.size(), b.rows.size());
  for (std::size_t r = 0; r < a.rows.size(); ++r) {
    ASSERT_EQ(a.rows[r].values.size(), b.rows[r].values.size());
    for (std::size_t i = 0; i < a.rows[r].values.size(); ++i)
      EXPECT_EQ(value(a.rows[r], i), value(b.rows[r], i));
  }
}

// Two columns, one row whose second value lies before its first.
Bytes backward_offsets() {
  Bytes p = head(0, 2);
  const Bytes d = descriptor("B", "VARCHAR", 1);
  p.insert(p.end(), d.begin(), d.end());
  Bytes row(22, 0);
  put_u16(row, 10, 18);
  put_u16(row, 12, 14);
  put_u16(row, 14, 2);
  row[16] = 'a';
  row[17] = 'b';
  put_u16(row, 18, 2);
  row[20] = 'c';
  row[21] = 'd';
  p.insert(p.end(), row.begin(), row.end());
  return p;
}

TEST(DmResultSet, StreamedInPiecesGivesTheWholePayloadResult) {
  auto frames = testing::annotated_frames();
  frames["backward_offsets"] = backward_offsets();
  EXPECT_EQ(value(dm_parse_result_set(frames["backward_offsets"], false)->rows.at(0), 1), "ab");
  for (const char* name : {"ordinary_payload", "marker_payload", "backward_offsets"}) {
    const Bytes& p = frames.at(name);
    const auto whole = dm_parse_result_set(p, false);
    for (std::size_t piece : {1, 3, 64, 4096}) {
      PieceSource source(p, piece);
      const auto streamed = dm_decode_result_set(source, false);
      ASSERT_TRUE(streamed);
      expect_same(*whole, *streamed);
    }
  }
}

TEST(DmResultSet, StreamHoldsOneRowAtATime) {
  // 20,000 rows of two values of 1,000 bytes each: 40 MB of values, decoded through a window.
  Bytes p = head(0, 2);
  const Bytes d = descriptor("B", "VARCHAR", 1);
  p.insert(p.end(), d.begin(), d.end());
  Bytes row(14 + 2 * 1002, 'x');
  std::fill(row.begin(), row.begin() + 14, 0);
  put_u16(row, 10, 14);
  put_u16(row, 12, 14 + 1002);
  put_u16(row, 14, 1000);
  put_u16(row, 14 + 1002, 1000);
  for (int i = 0; i < 20000; ++i) p.insert(p.end(), row.begin(), row.end());
  PieceSource source(p, 65536);
  const auto set = dm_decode_result_set(source, false, 5);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->row_total, 20000u);
  EXPECT_EQ(set->rows.size(), 5u);
  EXPECT_LE(source.most_held, 65536u + 128u * 1024u);
}

// Both row forms, 20,000 rows of one 1,000-byte value: under a 64 KiB cap each kept row counts
// its value and its slot and view (1,032 bytes), so the 64th row passes the cap, and decoding stops
// there without asking for the rows after it.
TEST(DmResultSet, ACapEndsTheRowsItCannotHold) {
  for (const std::uint32_t form : {0u, 2u}) {
    SCOPED_TRACE(form);
    Bytes p = head(form, 1);
    const std::size_t rows_start = p.size();
    Bytes row;
    if (form == 0) {
      row.assign(14 + 1000, 'x');
      std::fill(row.begin(), row.begin() + 14, 0);
      put_u16(row, 10, 12);
      put_u16(row, 12, 1000);
    } else {
      row.assign(4 + 1000, 'x');
      row[0] = 12;
      row[1] = 0;
      put_u16(row, 2, 1000);
    }
    for (int i = 0; i < 20000; ++i) p.insert(p.end(), row.begin(), row.end());
    PieceSource source(p, 4096);
    const auto set = dm_decode_result_set(source, false, kDmKeepAllRows, true, 64 * 1024);
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->over_cap);
    EXPECT_EQ(set->row_total, 64u);
    EXPECT_LT(source.furthest, rows_start + 66 * row.size() + 64 * 1024);
    PieceSource whole(p, 65536);
    const auto uncapped = dm_decode_result_set(whole, false);
    ASSERT_TRUE(uncapped);
    EXPECT_FALSE(uncapped->over_cap);
    EXPECT_EQ(uncapped->rows.size(), 20000u);
  }
}

}  // namespace
}  // namespace vn::wire::dameng
