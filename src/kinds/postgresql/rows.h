#pragma once

// The rows of one statement, held at the size of their bytes. libpq hands each row over as a
// result of its own, which costs a few KiB whatever the row holds; here each row's values are
// copied out as it arrives, into blocks shared by many rows, so its result can be freed at once.
// A row is kept as a slot per value (its offset from the row's start, and its length or -1 for
// NULL), then the values' bytes, each followed by a NUL byte as libpq keeps them.

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vn::postgresql {

struct PgColumn {
  std::string name;
  std::uint32_t type = 0;  // the type's oid
  bool text_form = false;  // sent in the server's text form, not in binary
};

class PgRows;

// One row of a PgRows, valid while the rows are.
class PgRow {
 public:
  int columns() const { return columns_; }
  bool is_null(int column) const { return slot(column).length < 0; }
  // The value's bytes (NUL-terminated), or nullptr for NULL.
  const char* value(int column) const {
    const Slot s = slot(column);
    return s.length < 0 ? nullptr : base_ + s.offset;
  }
  // The value's length, or -1 for NULL.
  int length(int column) const { return slot(column).length; }
  std::uint32_t type(int column) const;

 private:
  friend class PgRows;
  struct Slot {
    std::uint32_t offset;
    std::int32_t length;
  };
  PgRow(const PgRows* rows, const char* base, int columns) : rows_(rows), base_(base), columns_(columns) {}
  Slot slot(int column) const {
    Slot s;
    std::memcpy(&s, base_ + sizeof(Slot) * static_cast<std::size_t>(column), sizeof s);
    return s;
  }

  const PgRows* rows_;
  const char* base_;
  int columns_;
};

class PgRows {
 public:
  PgRows() = default;
  // The rows left behind are none, and take no more room in the blocks they gave away.
  PgRows(PgRows&& o) noexcept { *this = std::move(o); }
  PgRows& operator=(PgRows&& o) noexcept {
    if (this == &o) return *this;
    columns_ = std::move(o.columns_);
    blocks_ = std::move(o.blocks_);
    rows_ = std::move(o.rows_);
    free_ = std::exchange(o.free_, nullptr);
    free_bytes_ = std::exchange(o.free_bytes_, 0);
    held_ = std::exchange(o.held_, 0);
    o.clear();
    return *this;
  }
  PgRows(const PgRows&) = delete;
  PgRows& operator=(const PgRows&) = delete;

  // Copies the values of row 0 of a one-row result; the first row also gives the columns.
  void add(const PGresult* row);
  void clear();

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  PgRow operator[](std::size_t i) const { return PgRow(this, rows_[i], static_cast<int>(columns_.size())); }
  PgRow front() const { return (*this)[0]; }
  const std::vector<PgColumn>& columns() const { return columns_; }

  // The memory the rows take: their blocks, the list of rows and the columns.
  std::size_t held_bytes() const { return held_ + rows_.capacity() * sizeof(const char*); }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PgRow;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = PgRow;
    iterator() = default;
    iterator(const PgRows* rows, std::size_t at) : rows_(rows), at_(at) {}
    PgRow operator*() const { return (*rows_)[at_]; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    const PgRows* rows_ = nullptr;
    std::size_t at_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, rows_.size()}; }

 private:
  char* room_for(std::size_t bytes);

  std::vector<PgColumn> columns_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<const char*> rows_;  // where each row starts
  char* free_ = nullptr;           // the unused end of the newest shared block
  std::size_t free_bytes_ = 0;
  std::size_t held_ = 0;  // blocks and columns
};

inline std::uint32_t PgRow::type(int column) const {
  return rows_->columns()[static_cast<std::size_t>(column)].type;
}

}  // namespace vn::postgresql
