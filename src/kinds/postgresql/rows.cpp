#include "kinds/postgresql/rows.h"

#include <algorithm>

namespace vn::postgresql {

namespace {

// Rows share blocks of this size; a row larger than a quarter of one gets a block of its own, so
// that at most a quarter of a shared block is left unused when the next row does not fit.
constexpr std::size_t kBlockBytes = std::size_t{64} << 10;
constexpr std::size_t kOwnBlockFrom = kBlockBytes / 4;
constexpr std::size_t kRowAlign = alignof(std::uint32_t);

}  // namespace

char* PgRows::room_for(std::size_t bytes) {
  bytes = (bytes + kRowAlign - 1) / kRowAlign * kRowAlign;
  if (bytes >= kOwnBlockFrom) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    held_ += bytes + sizeof(blocks_.back());
    return blocks_.back().get();  // the shared block's unused end stays for the rows after it
  }
  if (bytes > free_bytes_) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockBytes));
    held_ += kBlockBytes + sizeof(blocks_.back());
    free_ = blocks_.back().get();
    free_bytes_ = kBlockBytes;
  }
  char* at = free_;
  free_ += bytes;
  free_bytes_ -= bytes;
  return at;
}

void PgRows::add(const PGresult* row) {
  const int fields = PQnfields(row);
  if (rows_.empty() && columns_.empty()) {
    columns_.reserve(static_cast<std::size_t>(fields));
    for (int i = 0; i < fields; ++i) {
      columns_.push_back(
          {PQfname(row, i), static_cast<std::uint32_t>(PQftype(row, i)), PQfformat(row, i) == 0});
      held_ += sizeof(PgColumn) + columns_.back().name.capacity();
    }
  }
  // Every row of a statement has the statement's columns; a value past them is not kept and a
  // missing one reads as NULL.
  const int columns = static_cast<int>(columns_.size());
  const int present = PQntuples(row) < 1 ? 0 : std::min(fields, columns);
  std::size_t bytes = sizeof(PgRow::Slot) * static_cast<std::size_t>(columns);
  for (int c = 0; c < present; ++c) {
    if (!PQgetisnull(row, 0, c)) bytes += static_cast<std::size_t>(PQgetlength(row, 0, c)) + 1;
  }
  char* base = room_for(bytes);
  std::size_t at = sizeof(PgRow::Slot) * static_cast<std::size_t>(columns);
  for (int c = 0; c < columns; ++c) {
    PgRow::Slot slot{0, -1};
    if (c < present && !PQgetisnull(row, 0, c)) {
      const int length = PQgetlength(row, 0, c);
      slot = {static_cast<std::uint32_t>(at), length};
      std::memcpy(base + at, PQgetvalue(row, 0, c), static_cast<std::size_t>(length));
      base[at + static_cast<std::size_t>(length)] = '\0';
      at += static_cast<std::size_t>(length) + 1;
    }
    std::memcpy(base + sizeof(PgRow::Slot) * static_cast<std::size_t>(c), &slot, sizeof slot);
  }
  rows_.push_back(base);
}

void PgRows::clear() {
  columns_.clear();
  blocks_.clear();
  rows_.clear();
  free_ = nullptr;
  free_bytes_ = 0;
  held_ = 0;
}

}  // namespace vn::postgresql
