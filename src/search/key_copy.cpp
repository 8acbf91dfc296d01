/*
 * Answers a search for cached Redis keys from a sorted, ASCII-lowered copy of their names, one
 * copy per database file. A search first compares the file's change counter with the one the copy
 * was made at and falls back to the SQL statement when the copy cannot be used. Otherwise
 * sweep_rows proposes rows from the copy, and their ids are read back from the database and
 * matched again as stored before they become hits. The copy's mutex is held from the counter check
 * to the last read-back, so searches of one file take turns.
 */
#include "search/key_copy.h"

#include <malloc.h>
#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "search/copy_text.h"

namespace vn::search {

using namespace copy_text;

namespace {

// Kept small because there is one per key. The name needs no length: it ends one byte before the
// next row's name starts.
struct KeyRow {
  std::uint32_t name = 0;  // offset of the folded key name, ended by NUL
  std::uint32_t id = 0;
  std::uint16_t id_len = 0;
  std::uint16_t source = 0;
  bool irregular = false;
};

}  // namespace

// The copy and the state that tells whether it may be used, both guarded by mutex. rows and text
// are in the same order, so name offsets rise with the row number, which the binary search in
// sweep_rows relies on.
class KeyCopy {
 public:
  std::mutex mutex;
  std::string file;
  // A connection of its own, because SQLite's data_version shows a connection the commits of
  // others but not its own.
  std::optional<database::Connection> own;
  std::int64_t made_at = -1;  // the change counter the copy was made at
  std::int64_t seen = -1;     // the counter the last search saw
  bool built = false;
  // The distinct data source ids; KeyRow::source is an index into this list.
  std::vector<std::string> sources;
  std::string text;
  std::string ids;
  std::vector<KeyRow> rows;
  // Row numbers of the names marked irregular, ascending because they are added in row order.
  std::vector<std::uint32_t> irregular;

  Result<void> build();
  // The 1 taken off is the closing NUL. For "ab" and "cde" the text has 7 bytes and the names
  // start at 0 and 3: row 0 has 3 - 0 - 1 = 2 bytes, and the last row 7 - 3 - 1 = 3.
  std::string_view name_of(std::size_t i) const {
    const std::size_t end = i + 1 < rows.size() ? rows[i + 1].name : text.size();
    return {text.data() + rows[i].name, end - rows[i].name - 1};
  }
  std::string_view id_of(const KeyRow& r) const { return {ids.data() + r.id, r.id_len}; }
};

Result<void> KeyCopy::build() {
  // Cleared first and set again only at the end, so a build that returns early leaves a copy that
  // no search will use.
  built = false;
  // What an earlier copy held goes before the new one is read, not after.
  rows = {};
  text = {};
  ids = {};
  irregular = {};
  sources.clear();
  {
    // The ids stay in the order they are read (a row finds its own by offset); the names are
    // read into a buffer of their own and written out once more in name order, and the buffer
    // goes before the copy is kept.
    std::string names;
    struct Loaded {
      std::uint32_t id, name, name_len;
      std::uint16_t id_len, source;
    };
    std::vector<Loaded> loaded;
    {
      auto tx = VN_TRY(own->transaction(database::Connection::Begin::deferred));
      auto stmt = VN_TRY(own->prepare("SELECT id, datasource_id, key_name FROM redis_keys NOT INDEXED"));
      std::unordered_map<std::string, std::uint16_t> source_index;
      while (VN_TRY(stmt.step())) {
        sqlite3_stmt* s = stmt.raw();
        // These views point into SQLite's own buffers and end with the next step, so the bytes are
        // appended to ids and names within this pass.
        const std::string_view id = column_text(s, 0), source = column_text(s, 1), name = column_text(s, 2);
        auto it = source_index.find(std::string(source));
        if (it == source_index.end()) {
          // Keeps the highest index at 65534, which fits the 16-bit source field.
          if (sources.size() >= 65535) return err("too many sources for the search copy");
          sources.emplace_back(source);
          it = source_index.emplace(std::string(source), static_cast<std::uint16_t>(sources.size() - 1)).first;
        }
        // Offsets are stored in 32 bits and id lengths in 16, so larger data ends the build with
        // an error instead of being cut short.
        if (names.size() > 0xF0000000u || ids.size() > 0xF0000000u || id.size() > 65535)
          return err("the search copy would be too large");
        loaded.push_back(Loaded{static_cast<std::uint32_t>(ids.size()), static_cast<std::uint32_t>(names.size()),
                                static_cast<std::uint32_t>(name.size()), static_cast<std::uint16_t>(id.size()),
                                it->second});
        ids.append(id);
        names.append(name);
      }
      VN_TRY(tx.commit());
    }
    auto name_of_loaded = [&names](const Loaded& l) { return std::string_view(names.data() + l.name, l.name_len); };
    auto id_of_loaded = [this](const Loaded& l) { return std::string_view(ids.data() + l.id, l.id_len); };
    // Orders by the stored bytes, before any folding, so "B" comes before "a"; equal names are
    // ordered by id. Hits come out in this order.
    std::sort(loaded.begin(), loaded.end(), [&](const Loaded& x, const Loaded& y) {
      if (int r = name_of_loaded(x).compare(name_of_loaded(y)); r != 0) return r < 0;
      return id_of_loaded(x) < id_of_loaded(y);
    });
    rows.reserve(loaded.size());
    text.reserve(names.size() + loaded.size());
    for (const Loaded& l : loaded) {
      KeyRow r;
      r.name = static_cast<std::uint32_t>(text.size());
      text.append(name_of_loaded(l));
      text.push_back('\0');
      r.id = l.id;
      r.id_len = l.id_len;
      r.source = l.source;
      // Judged on the name alone, without the closing NUL, which would otherwise mark every row.
      r.irregular = irregular_text(name_of_loaded(l));
      if (r.irregular) irregular.push_back(static_cast<std::uint32_t>(rows.size()));
      rows.push_back(r);
    }
  }
  // Folding replaces single bytes in place, so the offsets already stored in rows stay right.
  fold_ascii(text, 0);
  ids.shrink_to_fit();
  irregular.shrink_to_fit();
  // The buffers of the making are free now: their pages go back to the system.
  (void)::malloc_trim(0);
  built = true;
  return ok();
}

std::shared_ptr<KeyCopy> key_copy_for(database::Connection& c) {
  static std::mutex mutex;
  // Entries are not removed, so a copy lives as long as the process. The lock here covers only the
  // look-up in the map; building happens under the copy's own mutex.
  static std::map<std::string, std::shared_ptr<KeyCopy>> copies;
  const char* file = sqlite3_db_filename(c.raw(), "main");
  const std::string name = file == nullptr ? std::string() : std::string(file);
  std::lock_guard lock(mutex);
  auto& copy = copies[name];
  if (!copy) {
    copy = std::make_shared<KeyCopy>();
    copy->file = name;
  }
  return copy;
}

Result<std::vector<KeyHit>> find_keys_in_copy(KeyCopy& copy, database::Connection& c, const CacheQuery& q) {
  // Passing -1 reads the limit without changing it. A longer LIKE pattern goes to the statement,
  // so SQLite itself answers for it, as does a database without a file name.
  const int like_limit = sqlite3_limit(c.raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  if (copy.file.empty() || (!q.exact && q.value.size() > static_cast<std::size_t>(like_limit))) {
    return find_keys_by_statement(c, q);
  }
  std::lock_guard lock(copy.mutex);
  if (!copy.own) {
    auto opened = database::Connection::open(copy.file, database::OpenMode::read_write);
    if (!opened) return find_keys_by_statement(c, q);
    copy.own.emplace(std::move(*opened));
  }
  auto counter = copy.own->fetch_one_int("PRAGMA data_version");
  if (!counter) return find_keys_by_statement(c, q);
  // With a steady counter of 5, the first search notes 5 and uses the statement, the second finds
  // it unchanged and builds, and the third uses the copy. A commit makes the next search start
  // over. The counter was read before the build, so a commit during it also shows up as a
  // difference next time.
  if (!copy.built || copy.made_at != *counter) {
    const bool quiet = copy.seen == *counter;
    copy.seen = *counter;
    if (!quiet) return find_keys_by_statement(c, q);
    VN_TRY(copy.build());
    copy.made_at = *counter;
  }

  auto sources = VN_TRY(read_sources(c));
  const std::unordered_set<std::string_view> kinds(q.datasource_types.begin(), q.datasource_types.end());
  const std::unordered_set<std::string_view> wanted(q.datasource_ids.begin(), q.datasource_ids.end());
  // Decides once per source, so each row costs one index look-up. An empty filter admits all, but
  // a source gone from datasources is refused.
  std::vector<bool> source_ok(copy.sources.size());
  for (std::size_t i = 0; i < copy.sources.size(); ++i) {
    auto it = sources.find(copy.sources[i]);
    source_ok[i] = it != sources.end() && (kinds.empty() || kinds.contains(it->second.type)) &&
                   (wanted.empty() || wanted.contains(copy.sources[i]));
  }

  std::string pattern = q.value;
  fold_ascii(pattern, 0);
  // For "user:%_Session" the key is "session", the longest run without wildcards; "%_%" has none,
  // and the empty key makes the sweep visit all rows.
  const std::string key = q.exact ? pattern : literal_key(q.value);
  std::vector<KeyHit> hits;
  // Views into copy.ids, which stay valid because the lock keeps the copy from being rebuilt.
  std::vector<std::string_view> pending;
  // Read back and compared as stored: exact mode looks for equal bytes, and a row written since
  // the copy was checked does not slip through.
  auto flush = [&]() -> Result<void> {
    auto read = VN_TRY(read_back_by_id(c, kKeySelect, "rk.id", pending, &key_hit_from_row));
    pending.clear();
    for (auto& h : read) {
      if (hits.size() >= q.limit) break;
      // Uses the value as typed, not the folded pattern: in exact mode "User" and "user" are equal
      // in the copy, and this test drops the wrong one.
      const bool match =
          q.exact ? h.key_name == q.value : database::like_match(q.value, h.key_name);
      if (match) hits.push_back(std::move(h));
    }
    return ok();
  };
  auto done = [&] { return hits.size() + pending.size() >= q.limit; };
  auto consider = [&](std::size_t i) -> Result<void> {
    const KeyRow& r = copy.rows[i];
    if (!source_ok[r.source]) return ok();
    const bool match = q.exact ? copy.name_of(i) == pattern : database::like_match(pattern, copy.name_of(i));
    if (match) pending.push_back(copy.id_of(r));
    // Exact candidates may still fail on case, so they cannot count towards the limit until read
    // back; batches of 200 let the sweep stop once enough are confirmed. LIKE candidates count at
    // once and are read back together at the end.
    if (q.exact && pending.size() >= 200) VN_TRY(flush());
    return ok();
  };
  auto finished = [&] { return q.exact ? hits.size() >= q.limit : done(); };

  // Marked rows are visited as well only for LIKE, since their bytes may not show the key that
  // LIKE would match; exact mode compares bytes and does not need them.
  VN_TRY(sweep_rows(
      copy.text, copy.rows.size(), copy.irregular, key, !q.exact,
      [&](std::size_t i) { return std::size_t{copy.rows[i].name}; },
      [&](std::size_t i) { return copy.rows[i].irregular; }, finished, consider));
  if (!pending.empty() && hits.size() < q.limit) VN_TRY(flush());
  return hits;
}

}  // namespace vn::search
