#pragma once

// What the in-memory copies of the cache share: ASCII folding as LIKE does it, the texts whose
// bytes may not show what LIKE sees, the literal run a pattern is looked up by, and the sources
// as a search sees them.

#include <sqlite3.h>

#include <string.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "database/connection.h"
#include "database/like.h"
#include "text/utf8.h"

namespace vn::search::copy_text {

inline void fold_ascii(std::string& s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    char& ch = s[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
}

inline bool irregular_text(std::string_view s) {
  return s.find('\0') != std::string_view::npos || !text::is_valid_utf8(s);
}

inline std::string_view column_text(sqlite3_stmt* stmt, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  return p == nullptr ? std::string_view()
                      : std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
}

// The longest run of the pattern without wildcards, ASCII-lowered; empty when the pattern has
// none or cannot be looked up by its bytes (NUL, ill-formed UTF-8).
inline std::string literal_key(std::string_view pattern) {
  if (irregular_text(pattern)) return {};
  std::string_view best;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= pattern.size(); ++i) {
    if (i == pattern.size() || pattern[i] == '%' || pattern[i] == '_') {
      if (i - start > best.size()) best = pattern.substr(start, i - start);
      start = i + 1;
    }
  }
  std::string key(best);
  fold_ascii(key, 0);
  return key;
}

struct SourceState {
  std::string type;
  std::optional<std::string> batch;
};

inline Result<std::map<std::string, SourceState>> read_sources(database::Connection& c) {
  auto rows = VN_TRY(c.fetch_all("SELECT id, type, sync_batch_id FROM datasources"));
  std::map<std::string, SourceState> out;
  for (const auto& row : rows) {
    auto id = VN_TRY(row.text("id"));
    SourceState s{VN_TRY(row.text("type")), VN_TRY(row.optional_text("sync_batch_id"))};
    out.emplace(std::move(id), std::move(s));
  }
  return out;
}

// Visits, in row order, every row whose text holds `key` (every row when `key` is empty) and,
// with `with_irregular`, every row marked irregular, until `finished()`. `start(i)` is the offset
// of row i's text, `irregular_row(i)` its mark, `irregular` the marked rows in order.
template <class Start, class IsIrregular, class Finished, class Consider>
Result<void> sweep_rows(std::string_view text, std::size_t row_count,
                        const std::vector<std::uint32_t>& irregular, std::string_view key,
                        bool with_irregular, Start start, IsIrregular irregular_row, Finished finished,
                        Consider consider) {
  if (key.empty()) {
    for (std::size_t i = 0; i < row_count && !finished(); ++i) VN_TRY(consider(i));
    return ok();
  }
  auto row_at = [&](std::size_t offset) {
    std::size_t lo = 0, hi = row_count;  // the last row starting at or before offset
    while (hi - lo > 1) {
      const std::size_t mid = lo + (hi - lo) / 2;
      (start(mid) <= offset ? lo : hi) = mid;
    }
    return lo;
  };
  std::size_t pos = 0;
  std::size_t irr = 0;
  while (!finished()) {
    const void* at =
        pos < text.size() ? ::memmem(text.data() + pos, text.size() - pos, key.data(), key.size()) : nullptr;
    const std::size_t row =
        at ? row_at(static_cast<std::size_t>(static_cast<const char*>(at) - text.data())) : row_count;
    bool seen = false;
    while (with_irregular && irr < irregular.size() && irregular[irr] <= row && !finished()) {
      if (irregular[irr] == row) seen = true;
      VN_TRY(consider(irregular[irr++]));
    }
    if (at == nullptr || finished()) break;
    if (!seen && !(with_irregular && irregular_row(row))) VN_TRY(consider(row));
    pos = row + 1 < row_count ? start(row + 1) : text.size();
  }
  return ok();
}

// The rows of `select` whose `id_column` is one of `ids`, decoded by `decode`, in the order of
// `ids`; ids no longer stored are left out.
template <class Hit>
Result<std::vector<Hit>> read_back_by_id(database::Connection& c, std::string_view select,
                                         std::string_view id_column, const std::vector<std::string_view>& ids,
                                         Result<Hit> (*decode)(const database::Row&)) {
  std::vector<Hit> out;
  if (ids.empty()) return out;
  std::string sql(select);
  sql += "WHERE ";
  sql += id_column;
  sql += " IN (?";
  for (std::size_t i = 1; i < ids.size(); ++i) sql += ", ?";
  sql += ")";
  auto stmt = VN_TRY(c.prepare(sql));
  std::vector<database::Param> params(ids.begin(), ids.end());
  VN_TRY(stmt.bind_all(params));
  std::unordered_map<std::string, Hit> found;
  for (const auto& row : VN_TRY(stmt.fetch_all())) {
    auto hit = VN_TRY(decode(row));
    std::string id = hit.id;
    found.emplace(std::move(id), std::move(hit));
  }
  for (auto id : ids) {
    auto it = found.find(std::string(id));
    if (it != found.end()) out.push_back(std::move(it->second));
  }
  return out;
}

}  // namespace vn::search::copy_text
