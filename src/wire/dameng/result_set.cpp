/*
 * Turns the payload of a query reply into columns and rows, and holds the text decoding and
 * type-name lookup this needs. One Decoder moves forwards through the payload: header, column
 * descriptors, then rows in one of two layouts that the header picks. It asks the source for a
 * range before reading it and releases what lies behind. Values are copied into the result's store
 * while their slots are appended in row order; the row views are built over the slots at the end.
 * The whole-buffer entry wraps its bytes in a source and runs the same decoder.
 */
#include "wire/dameng/result_set.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "text/case.h"
#include "text/utf8.h"

namespace vn::wire::dameng {
namespace {

// Largest distance from a row's start to the end of one of its values: a u16 offset, the
// u16 length and up to 65,535 value bytes.
constexpr std::uint64_t kMarkerScan = 64 * 1024;

// Serves ranges from one buffer that is whole from the start, so ensure cannot fail. It only views
// the bytes, which have to outlive it.
class SpanSource final : public DmPayloadSource {
 public:
  explicit SpanSource(ByteView bytes) : DmPayloadSource(bytes.size()), bytes_(bytes) {}
  DmOutcome<const std::uint8_t*> ensure(std::uint64_t pos, std::uint64_t) override {
    return bytes_.data() + pos;
  }
  void release(std::uint64_t) override {}

 private:
  ByteView bytes_;
};

class Decoder {
 public:
  Decoder(DmPayloadSource& source, bool gb18030_text, std::uint64_t keep, bool keep_without_columns,
          std::uint64_t cap)
      : src_(source),
        L_(source.size()),
        gb_(gb18030_text),
        keep_(keep),
        keep_without_columns_(keep_without_columns),
        cap_(cap) {}

  DmOutcome<DmResultSet> run() {
    const std::uint8_t* h = DM_TRY(src_.ensure(0, std::min<std::uint64_t>(L_, 32)));
    // Read before the size check because a payload too short for the full header still gives its
    // count; it takes 16 bytes to do so.
    out_.count = dm_u32(h + 12);
    if (L_ < 32) {
      src_.release(L_);
      return std::move(out_);
    }
    const std::uint32_t form = dm_u32(h);
    const std::uint16_t attr = dm_u16(h + 20);
    const std::uint16_t n = dm_u16(h + 22);
    std::array<std::uint16_t, 4> lens{};
    for (int i = 0; i < 4; ++i) lens[i] = dm_u16(h + 24 + 2 * i);
    out_.declared_columns = n;

    std::uint64_t v = 16;
    if (n > 0) {
      DmColumn c;
      std::uint64_t p = 32;
      std::string* texts[4] = {&c.name, &c.type_name, &c.third_text, &c.fourth_text};
      // The header's last bytes act as the first column's descriptor, so its texts follow at byte
      // 32. p advances by the announced length even when a text does not fit; it then lies past
      // the end and the later loops read nothing.
      for (int i = 0; i < 4; ++i) {
        *texts[i] = DM_TRY(text(p, lens[i]));
        p += lens[i];
      }
      if (p < L_) {
        const std::uint8_t* b = DM_TRY(src_.ensure(p, p + 1));
        if (*b == 0) ++p;
      }
      c.has_attributes = attr != 0;
      c.kind = dm_type_kind(c.type_name);
      out_.columns.push_back(std::move(c));
      v = p;
      DM_TRY(further_columns(v, form == 7 ? 32u : n, form == 7));
    }
    if (form == 2) {
      DM_TRY(marker_rows(v));
    } else {
      DM_TRY(ordinary_rows(v));
    }
    // A result past the cap leaves here without row views: rows stays empty although row_total and
    // the store are filled.
    if (out_.over_cap) return std::move(out_);
    src_.release(L_);
    finish_rows();
    // The views in rows survive this move, since a moved vector hands over its buffer and the
    // slots keep their addresses.
    return std::move(out_);
  }

 private:
  // A text of `len` bytes at `pos`: taken when not empty and within the payload.
  DmOutcome<std::string> text(std::uint64_t pos, std::uint64_t len) {
    if (len == 0 || pos + len > L_) return std::string();
    src_.release(pos);
    const std::uint8_t* b = DM_TRY(src_.ensure(pos, pos + len));
    return dm_decode_text(ByteView(b, len), gb_);
  }

  // With the declared count as the limit the descriptors are read by position, and a column may
  // have an empty name; under form 7's guessed limit an empty name is where the rows begin.
  DmOutcome<void> further_columns(std::uint64_t& v, std::uint32_t limit, bool guessed_limit) {
    while (out_.columns.size() < limit && v + 32 <= L_) {
      src_.release(v);
      std::array<std::uint8_t, 32> d{};
      // Copied because the text() calls below release this range and ask for others, after which
      // the pointer is no longer valid.
      std::memcpy(d.data(), DM_TRY(src_.ensure(v, v + 32)), 32);
      // v still points at this block when the loop breaks off here or below, so the rows are read
      // from the first bytes not taken as a column.
      if (d[0] == 12) break;
      std::array<std::uint16_t, 4> lens{};
      bool fits = true;
      for (int i = 0; i < 4; ++i) {
        lens[i] = dm_u16(&d[24 + 2 * i]);
        if (lens[i] > 128) fits = false;
      }
      if (!fits || (guessed_limit && lens[0] == 0) || v + 32 + lens[0] > L_) break;
      DmColumn c;
      std::string* texts[4] = {&c.name, &c.type_name, &c.third_text, &c.fourth_text};
      std::uint64_t q = v + 32;
      for (int i = 0; i < 4; ++i) {
        *texts[i] = DM_TRY(text(q, lens[i]));
        q += lens[i];
      }
      if ((d[16] & 2) != 0 && q + 6 <= L_) {
        const std::uint8_t* e = DM_TRY(src_.ensure(q, q + 6));
        c.ext_number = static_cast<std::int32_t>(dm_u32(e));
        c.ext_short = static_cast<std::int16_t>(dm_u16(e + 4));
        q += 6;
      }
      c.has_attributes = d[12] != 0 || d[13] != 0 || d[14] != 0 || d[15] != 0;
      c.kind = dm_type_kind(c.type_name);
      out_.columns.push_back(std::move(c));
      v = q;
    }
    return {};
  }

  bool keeping() const { return out_.row_total < kept_limit(); }
  // keeping(), reserve_slots and finish_rows all go through this limit, so the slots stored and
  // the views made agree. Zero means that rows are counted but not stored.
  std::uint64_t kept_limit() const { return out_.columns.empty() && !keep_without_columns_ ? 0 : keep_; }

  // Counts a kept row of `value_bytes` against the cap; false (and over_cap) once past it.
  bool hold_row(std::uint64_t value_bytes) {
    // The row is already stored when it is counted, so held_ can pass the cap by up to one row.
    // Two values of 10 and 5 bytes add 15 bytes, two slots and one DmRow.
    held_ += value_bytes + per_row_ * sizeof(DmValue) + sizeof(DmRow);
    out_.over_cap = held_ > cap_;
    return !out_.over_cap;
  }

  // An empty value still gets a non-null pointer, as copy() answers a place in a block even for
  // size 0; only that pointer tells it from NULL.
  DmValue keep_value(const std::uint8_t* bytes, std::uint64_t size) {
    return {out_.store.copy(bytes, size), static_cast<std::uint32_t>(size)};
  }

  // Room for the slots of the rows still to come, made once rather than by growing row by row:
  // each row takes at least `row_bytes` of the payload, and no more are kept than the limit or
  // the count the result announces. The payload's size is only the peer's word, so the room made
  // ahead is bounded.
  void reserve_slots(std::uint64_t v, std::uint64_t row_bytes, std::uint64_t per_row) {
    constexpr std::uint64_t kMostSlotsAhead = std::uint64_t{1} << 20;
    if (per_row == 0 || v >= L_ || !keeping()) return;
    // With 1,000 bytes left and two columns a row takes at least 14 bytes, so 1000 / 14 + 1 gives
    // 72 rows, or 144 slots; an announced count of 10 lowers that to 20. The extra row covers a
    // last one cut short.
    std::uint64_t rows = (L_ - v) / row_bytes + 1;
    rows = std::min(rows, kept_limit() - out_.row_total);
    if (out_.count != 0) rows = std::min<std::uint64_t>(rows, out_.count);
    const std::uint64_t slots = std::min(rows * per_row, kMostSlotsAhead);
    out_.store.slots.reserve(out_.store.slots.size() + static_cast<std::size_t>(slots));
  }

  DmOutcome<void> ordinary_rows(std::uint64_t v) {
    const std::uint64_t k = out_.columns.size();
    per_row_ = k;
    std::vector<std::uint16_t> offsets;
    std::vector<std::uint16_t> lengths;
    std::vector<bool> present;
    offsets.reserve(k);
    lengths.reserve(k);
    reserve_slots(v, 10 + 2 * k, k);
    // A row is 10 fixed bytes, k offsets counted from the row's start, then the values, each
    // behind its length. Offsets cut off by the payload's end read as 0.
    while (v + 10 <= L_) {
      src_.release(v);
      const std::uint64_t table_end = std::min(L_, v + 10 + 2 * k);
      const std::uint8_t* row = DM_TRY(src_.ensure(v, table_end));
      const std::uint8_t r = row[0];
      dm_decode_u16_array(ByteView(row, table_end - v), 10, k, offsets);
      const bool kept = keeping();
      // Two reads of the window per row: the value lengths, then the values.
      std::uint64_t lengths_end = table_end;
      for (const std::uint16_t o : offsets) {
        if (v + o + 2 <= L_) lengths_end = std::max(lengths_end, v + o + 2);
      }
      const std::uint8_t* at_v = DM_TRY(src_.ensure(v, lengths_end));
      lengths.assign(k, 0);
      present.assign(k, false);
      std::uint64_t values_end = lengths_end;
      const std::uint64_t fixed_part = 10 + 2 * k;
      for (std::uint64_t i = 0; i < k; ++i) {
        const std::uint64_t at = v + offsets[i];
        if (at + 2 > L_) continue;
        const std::uint16_t len = dm_u16(at_v + offsets[i]);
        if (len > 0 && at + 2 + len <= L_) {
          lengths[i] = len;
          present[i] = true;
          values_end = std::max(values_end, at + 2 + len);
        } else if (len == 0 && offsets[i] >= fixed_part) {
          // A zero length among the values is an empty value; NULL points into the row's
          // fixed part instead.
          present[i] = true;
          values_end = std::max(values_end, at + 2);
        }
      }
      if (values_end > lengths_end) at_v = DM_TRY(src_.ensure(v, values_end));
      std::uint64_t end = v + 10 + 2 * k;
      std::uint64_t value_bytes = 0;
      for (std::uint64_t i = 0; i < k; ++i) {
        DmValue value;
        if (present[i]) {
          if (kept) value = keep_value(at_v + offsets[i] + 2, lengths[i]);
          value_bytes += lengths[i];
          end = std::max(end, v + offsets[i] + 2 + lengths[i]);
        }
        // Absent values get a slot too: finish_rows finds row i at slot i * k, so a missing slot
        // would shift every later row.
        if (kept) out_.store.slots.push_back(value);
      }
      ++out_.row_total;
      if (kept && !hold_row(value_bytes)) return {};
      // The first byte is a row length that counts only when it reaches past the last value. Take
      // a row at 100 with two columns, whose only value has three bytes at offset 14: end is 100 +
      // 14 + 2 + 3 = 119. With r = 24 the next row is at 124, with r = 10 at 119. v grows by at
      // least 10 either way, so the loop ends.
      v = (r > 0 && v + r > end) ? v + r : end;
    }
    return {};
  }

  // The first byte 12 at or after `from`, or the payload's end.
  DmOutcome<std::uint64_t> next_marker(std::uint64_t from) {
    // Each searched step is released before the next is asked for, so a long stretch without a
    // marker does not pile up in the window.
    while (from < L_) {
      src_.release(from);
      const std::uint64_t end = std::min(L_, from + kMarkerScan);
      const std::uint8_t* b = DM_TRY(src_.ensure(from, end));
      const void* hit = std::memchr(b, 12, end - from);
      if (hit != nullptr) return from + static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - b);
      from = end;
    }
    return L_;
  }

  DmOutcome<void> marker_rows(std::uint64_t v) {
    const std::uint64_t k = out_.columns.size();
    // A row of this layout carries one value, which goes into the first slot; the others stay NULL
    // so that rows are as wide as the columns. Without columns the value still needs one slot.
    per_row_ = std::max<std::uint64_t>(k, 1);
    std::uint64_t pos = DM_TRY(next_marker(v));
    while (pos + 4 <= L_) {
      src_.release(pos);
      const std::uint16_t w = dm_u16(DM_TRY(src_.ensure(pos, pos + 4)) + 2);
      if (w == 0 || pos + 4 + w > L_) break;
      const bool kept = keeping();
      if (kept) {
        out_.store.slots.push_back(keep_value(DM_TRY(src_.ensure(pos + 4, pos + 4 + w)), w));
        out_.store.slots.resize(out_.store.slots.size() + per_row_ - 1);
      }
      ++out_.row_total;
      if (kept && !hold_row(w)) return {};
      // The search resumes behind the value, so a byte 12 within it is not taken for the next row.
      pos = DM_TRY(next_marker(pos + 4 + w));
    }
    return {};
  }

  // Every kept row has the same number of slots, so the views are made once the slots have
  // stopped moving.
  void finish_rows() {
    const std::uint64_t kept = std::min(out_.row_total, kept_limit());
    out_.rows.resize(kept);
    const DmValue* base = out_.store.slots.data();
    for (std::uint64_t i = 0; i < kept; ++i) out_.rows[i].values = std::span(base + i * per_row_, per_row_);
  }

  DmPayloadSource& src_;
  const std::uint64_t L_;
  const bool gb_;
  const std::uint64_t keep_;
  const bool keep_without_columns_;
  const std::uint64_t cap_;
  std::uint64_t held_ = 0;  // what the kept rows hold, counted by hold_row
  std::uint64_t per_row_ = 0;
  DmResultSet out_;
};

// Puts one U+FFFD in place of a sequence ICU cannot convert. The error has to be cleared first, or
// ICU would stop the conversion and the write below would do nothing.
void to_unicode_substitute(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                           UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
  *err = U_ZERO_ERROR;
  const UChar sub = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &sub, 1, 0, err);
}

std::string icu_decode(const char* charset, ByteView bytes) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(charset, &err);
  if (U_FAILURE(err)) return text::to_utf8_lossy(text::as_chars(bytes));
  ucnv_setToUCallBack(conv, &to_unicode_substitute, nullptr, nullptr, nullptr, &err);
  std::u16string wide(bytes.size() + 16, u'\0');
  const int32_t n =
      ucnv_toUChars(conv, wide.data(), static_cast<int32_t>(wide.size()),
                    reinterpret_cast<const char*>(bytes.data()), static_cast<int32_t>(bytes.size()), &err);
  ucnv_close(conv);
  // ICU functions do nothing when err already holds a failure, so this one check covers setting
  // the callback and converting. It comes after ucnv_close so that the converter is freed either
  // way.
  if (U_FAILURE(err)) return text::to_utf8_lossy(text::as_chars(bytes));
  std::string out(static_cast<std::size_t>(n) * 3 + 4, '\0');
  int32_t len = 0;
  UErrorCode err2 = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, wide.data(), n, 0xFFFD, nullptr,
                     &err2);
  out.resize(U_SUCCESS(err2) ? static_cast<std::size_t>(len) : 0);
  return out;
}

struct KindName {
  std::string_view name;
  std::uint32_t kind;
};

constexpr KindName kKindNames[] = {
    {"BIT", 1},      {"BOOLEAN", 1},  {"TINYINT", 2},          {"CHAR", 3},       {"VARCHAR", 3},
    {"VARCHAR2", 3}, {"NVARCHAR", 3}, {"NVARCHAR2", 3},        {"BANNECHAR", 3},  {"INT", 4},
    {"INTEGER", 4},  {"NUMBER", 4},   {"BIGINT", 5},           {"LONG", 5},       {"SMALLINT", 6},
    {"FLOAT", 7},    {"DOUBLE", 8},   {"DOUBLE PRECISION", 8}, {"DECIMAL", 9},    {"NUMERIC", 9},
    {"DATE", 10},    {"TIME", 11},    {"DATETIME", 12},        {"DATETIME2", 12}, {"TIMESTAMP", 12},
    {"BLOB", 13},    {"RAW", 13},     {"LONG RAW", 13},        {"CLOB", 14},      {"NCLOB", 14},
    {"TEXT", 14},    {"XMLTYPE", 14}, {"INTERVAL", 15},        {"BINARY", 17},    {"VARBINARY", 17},
    {"ROWID", 18},
};

}  // namespace

const char* DmRowStore::copy(const std::uint8_t* bytes, std::size_t size) {
  if (blocks_.empty() || block_size_ - used_ < size) {
    // Block sizes double from 64 KiB up to 4 MiB, and a larger value gets a block of its own size.
    // Blocks are added and not resized, so pointers handed out earlier stay valid; the previous
    // block's unused tail is given up.
    block_size_ = std::max<std::size_t>(
        size, std::min<std::size_t>(std::max<std::size_t>(block_size_ * 2, 64 * 1024), 4 * 1024 * 1024));
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, bytes, size);
  used_ += size;
  return at;
}

DmOutcome<DmResultSet> dm_decode_result_set(DmPayloadSource& source, bool gb18030_text, std::uint64_t keep,
                                            bool keep_without_columns, std::uint64_t cap) {
  return Decoder(source, gb18030_text, keep, keep_without_columns, cap).run();
}

std::optional<std::string> dm_result_set_fault(const DmResultSet& set) {
  if (set.declared_columns == 0) return std::nullopt;  // its rows are never handed out
  if (set.columns.size() < set.declared_columns) {
    return fmt::format("the result declares {} columns and {} were found", set.declared_columns,
                       set.columns.size());
  }
  // A count of 0 does not say; nor does a result without rows, whose count is an update's.
  if (set.count != 0 && set.row_total != 0 && set.row_total != set.count) {
    // After an over_cap stop row_total covers only the rows read so far, so it can differ from the
    // count although the payload is as announced.
    return fmt::format("the result announces {} rows and holds {}", set.count, set.row_total);
  }
  return std::nullopt;
}

DmParsed<DmResultSet> dm_parse_result_set(ByteView payload, bool gb18030_text, std::uint64_t keep) {
  if (payload.size() < 16) return unexpected(DmProtocolError::incomplete());
  SpanSource source(payload);
  auto decoded = dm_decode_result_set(source, gb18030_text, keep);
  return std::move(decoded).value();  // a whole buffer never fails to deliver
}

std::uint32_t dm_type_kind(std::string_view type_name) {
  const bool ascii = std::all_of(type_name.begin(), type_name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::string upper = ascii ? text::ascii_upper(type_name) : text::to_upper(type_name);
  const auto has = [&](std::string_view part) { return upper.find(part) != std::string::npos; };
  // These partial matches have to come before the next test: DATETIME WITH TIME ZONE also contains
  // TIME WITH TIME ZONE and would otherwise give 11.
  if (has("TIMESTAMP WITH TIME ZONE") || has("DATETIME WITH TIME ZONE") || has("DATETIME2_TZ")) return 12;
  if (has("TIME WITH TIME ZONE")) return 11;
  if (has("INTERVAL DAY") || has("INTERVAL_DS") || has("NUMTODSINTERVAL") || has("INTERVAL YEAR") ||
      has("INTERVAL_YM") || has("NUMTOYMINTERVAL")) {
    return 15;
  }
  for (const KindName& k : kKindNames) {
    if (k.name == upper) return k.kind;
  }
  return 0;
}

std::string dm_decode_text(ByteView b, bool gb18030_text) {
  // A byte order mark takes precedence over gb18030_text and is dropped from the text: FF FE 41 00
  // gives "A" whatever the flag says.
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    return text::to_utf8_lossy(text::as_chars(b.subspan(3)));
  }
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return icu_decode("UTF-16LE", b.subspan(2));
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return icu_decode("UTF-16BE", b.subspan(2));
  if (gb18030_text) return icu_decode("gb18030", b);
  return text::to_utf8_lossy(text::as_chars(b));
}

void dm_decode_u16_array(ByteView bytes, std::uint64_t at, std::size_t count,
                         std::vector<std::uint16_t>& out) {
  // Callers can pass the same vector for row after row and reuse its memory. With 13 bytes, at =
  // 10 and count = 2, the first entry comes from bytes 10 and 11; the second would need byte 13
  // and is 0.
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t p = at + 2 * i;
    out[i] = p + 2 <= bytes.size() ? dm_u16(bytes.data() + p) : 0;
  }
}

}  // namespace vn::wire::dameng
