#include "search/object_copy.h"

#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "search/copy_text.h"

namespace vn::search {

using namespace copy_text;

namespace {

struct CopyRow {
  std::uint32_t name = 0;  // offsets into the folded text: name, then path, each ended by NUL
  std::uint32_t path = 0;
  std::uint32_t id = 0;  // offset into the ids
  std::uint16_t id_len = 0;
  std::uint16_t source = 0;
  std::uint16_t type = 0;
  bool irregular = false;  // NUL or ill-formed UTF-8: byte runs may not show what LIKE sees
};

using Batches = std::vector<std::pair<std::string, std::string>>;

Batches batches_of(const std::map<std::string, SourceState>& sources) {
  Batches out;
  for (const auto& [id, s] : sources)
    if (s.batch) out.emplace_back(id, *s.batch);
  return out;
}

}  // namespace

class ObjectCopy {
 public:
  std::mutex mutex;
  bool built = false;
  Batches batches;
  std::vector<std::string> sources;
  std::vector<std::string> types;
  std::string text;
  std::string ids;
  std::vector<CopyRow> rows;
  std::vector<std::uint32_t> irregular;

  Result<void> build(database::Connection& c, Batches wanted);
  std::string_view name_of(const CopyRow& r) const { return {text.data() + r.name, r.path - r.name - 1}; }
  std::string_view path_of(std::size_t i) const {
    const std::size_t end = i + 1 < rows.size() ? rows[i + 1].name : text.size();
    return {text.data() + rows[i].path, end - rows[i].path - 1};
  }
  std::string_view id_of(const CopyRow& r) const { return {ids.data() + r.id, r.id_len}; }
};

Result<void> ObjectCopy::build(database::Connection& c, Batches wanted) {
  built = false;
  rows.clear();
  text.clear();
  ids.clear();
  irregular.clear();
  sources.clear();
  types.clear();
  // One pass over the table in its own order: a walk by source would read its pages at random.
  auto stmt = VN_TRY(c.prepare(
      "SELECT id, name, path, type, datasource_id, sync_batch_id FROM metadata_objects NOT INDEXED"));
  std::unordered_map<std::string, std::string> batch_of(wanted.begin(), wanted.end());
  struct Loaded {
    std::uint32_t id, id_len, name, name_len, path, path_len;
    std::uint16_t source, type;
  };
  std::string raw;
  std::vector<Loaded> loaded;
  std::unordered_map<std::string, std::uint16_t> source_index, type_index;
  auto index_of = [](std::unordered_map<std::string, std::uint16_t>& index, std::vector<std::string>& names,
                     std::string_view name) -> Result<std::uint16_t> {
    auto it = index.find(std::string(name));
    if (it != index.end()) return it->second;
    if (names.size() >= 65535) return err("too many distinct names for the search copy");
    names.emplace_back(name);
    const auto i = static_cast<std::uint16_t>(names.size() - 1);
    index.emplace(std::string(name), i);
    return i;
  };
  auto append = [&raw](std::string_view s) {
    const auto at = static_cast<std::uint32_t>(raw.size());
    raw.append(s);
    return at;
  };
  while (VN_TRY(stmt.step())) {
    sqlite3_stmt* s = stmt.raw();
    if (sqlite3_column_type(s, 5) == SQLITE_NULL) continue;
    auto batch = batch_of.find(std::string(column_text(s, 4)));
    if (batch == batch_of.end() || batch->second != column_text(s, 5)) continue;
    const std::string_view id = column_text(s, 0), name = column_text(s, 1), path = column_text(s, 2);
    Loaded l{};
    l.id = append(id);
    l.id_len = static_cast<std::uint32_t>(id.size());
    l.name = append(name);
    l.name_len = static_cast<std::uint32_t>(name.size());
    l.path = append(path);
    l.path_len = static_cast<std::uint32_t>(path.size());
    l.type = VN_TRY(index_of(type_index, types, column_text(s, 3)));
    l.source = VN_TRY(index_of(source_index, sources, column_text(s, 4)));
    if (raw.size() > 0xF0000000u || l.id_len > 65535) return err("the search copy would be too large");
    loaded.push_back(l);
  }
  std::vector<std::uint32_t> order(loaded.size());
  std::iota(order.begin(), order.end(), 0u);
  auto view = [&raw](std::uint32_t at, std::uint32_t len) { return std::string_view(raw.data() + at, len); };
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const Loaded& x = loaded[a];
    const Loaded& y = loaded[b];
    if (int r = view(x.name, x.name_len).compare(view(y.name, y.name_len)); r != 0) return r < 0;
    if (int r = view(x.path, x.path_len).compare(view(y.path, y.path_len)); r != 0) return r < 0;
    return view(x.id, x.id_len) < view(y.id, y.id_len);
  });
  rows.reserve(order.size());
  text.reserve(raw.size() + 2 * order.size());
  for (std::uint32_t i : order) {
    const Loaded& l = loaded[i];
    CopyRow r;
    r.name = static_cast<std::uint32_t>(text.size());
    text.append(view(l.name, l.name_len));
    text.push_back('\0');
    r.path = static_cast<std::uint32_t>(text.size());
    text.append(view(l.path, l.path_len));
    text.push_back('\0');
    r.id = static_cast<std::uint32_t>(ids.size());
    ids.append(view(l.id, l.id_len));
    r.id_len = static_cast<std::uint16_t>(l.id_len);
    r.source = l.source;
    r.type = l.type;
    r.irregular = irregular_text(view(l.name, l.name_len)) || irregular_text(view(l.path, l.path_len));
    if (r.irregular) irregular.push_back(static_cast<std::uint32_t>(rows.size()));
    rows.push_back(r);
  }
  fold_ascii(text, 0);
  text.shrink_to_fit();
  ids.shrink_to_fit();
  batches = std::move(wanted);
  built = true;
  return ok();
}

std::shared_ptr<ObjectCopy> object_copy_for(database::Connection& c) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<ObjectCopy>> copies;
  const char* file = sqlite3_db_filename(c.raw(), "main");
  std::lock_guard lock(mutex);
  auto& copy = copies[file == nullptr ? std::string() : std::string(file)];
  if (!copy) copy = std::make_shared<ObjectCopy>();
  return copy;
}

namespace {

Result<std::vector<ObjectHit>> fetch_by_id(database::Connection& c,
                                           const std::vector<std::string_view>& ids) {
  std::vector<ObjectHit> out;
  if (ids.empty()) return out;
  auto stmt =
      VN_TRY(c.prepare(fmt::format("{}WHERE mo.id IN ({})", kObjectSelect, placeholders(ids.size()))));
  std::vector<database::Param> params(ids.begin(), ids.end());
  VN_TRY(stmt.bind_all(params));
  std::unordered_map<std::string, ObjectHit> found;
  for (const auto& row : VN_TRY(stmt.fetch_all())) {
    auto hit = VN_TRY(object_hit_from_row(row));
    std::string id = hit.id;
    found.emplace(std::move(id), std::move(hit));
  }
  for (auto id : ids) {
    auto it = found.find(std::string(id));
    if (it != found.end()) out.push_back(std::move(it->second));
  }
  return out;
}

bool hit_before(const ObjectHit& a, const ObjectHit& b) {
  if (a.name != b.name) return a.name < b.name;
  if (a.path != b.path) return a.path < b.path;
  return a.id < b.id;
}

}  // namespace

Result<std::vector<ObjectHit>> find_objects_in_copy(ObjectCopy& copy, database::Connection& c,
                                                    const CacheQuery& q) {
  const int like_limit = sqlite3_limit(c.raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  if (!q.exact && q.value.size() > static_cast<std::size_t>(like_limit))
    return find_objects_by_statement(c, q);

  std::lock_guard lock(copy.mutex);
  // One snapshot for the source list, the copy's rows and the read-back.
  auto tx = VN_TRY(c.transaction(database::Connection::Begin::deferred));
  auto sources = VN_TRY(read_sources(c));
  Batches wanted = batches_of(sources);
  if (!copy.built || wanted != copy.batches) VN_TRY(copy.build(c, std::move(wanted)));

  auto listed = [](const std::vector<std::string>& list) {
    return std::unordered_set<std::string_view>(list.begin(), list.end());
  };
  const auto kinds = listed(q.datasource_types);
  const auto ids = listed(q.datasource_ids);
  const auto object_types = listed(q.object_types);
  std::vector<bool> source_ok(copy.sources.size());
  for (std::size_t i = 0; i < copy.sources.size(); ++i) {
    auto it = sources.find(copy.sources[i]);
    source_ok[i] = it != sources.end() && (kinds.empty() || kinds.contains(it->second.type)) &&
                   (ids.empty() || ids.contains(copy.sources[i]));
  }
  std::vector<bool> type_ok(copy.types.size(), true);
  if (!object_types.empty())
    for (std::size_t i = 0; i < copy.types.size(); ++i) type_ok[i] = object_types.contains(copy.types[i]);

  std::string pattern = q.value;
  fold_ascii(pattern, 0);
  const std::string key = q.exact ? pattern : literal_key(q.value);

  std::vector<ObjectHit> hits;
  std::vector<std::string_view> pending;  // exact mode: candidates to read back and compare
  auto flush = [&]() -> Result<void> {
    auto read = VN_TRY(fetch_by_id(c, pending));
    pending.clear();
    for (auto& h : read) {
      if (hits.size() >= q.limit) break;
      if (h.name == q.value || h.path == q.value) hits.push_back(std::move(h));
    }
    return ok();
  };
  auto done = [&] { return hits.size() + (q.exact ? 0 : pending.size()) >= q.limit; };
  auto consider = [&](std::size_t i) -> Result<void> {
    const CopyRow& r = copy.rows[i];
    if (!source_ok[r.source] || !type_ok[r.type]) return ok();
    if (q.exact) {
      if (copy.name_of(r) != pattern && copy.path_of(i) != pattern) return ok();
      pending.push_back(copy.id_of(r));
      if (pending.size() >= 200) VN_TRY(flush());
      return ok();
    }
    if (sqlite3_strlike(pattern.c_str(), copy.text.data() + r.name, 0) == 0 ||
        sqlite3_strlike(pattern.c_str(), copy.text.data() + r.path, 0) == 0) {
      pending.push_back(copy.id_of(r));
    }
    return ok();
  };

  VN_TRY(sweep_rows(
      copy.text, copy.rows.size(), copy.irregular, key, !q.exact,
      [&](std::size_t i) { return std::size_t{copy.rows[i].name}; },
      [&](std::size_t i) { return copy.rows[i].irregular; }, done, consider));
  if (q.exact) {
    if (!pending.empty() && hits.size() < q.limit) VN_TRY(flush());
  } else {
    hits = VN_TRY(fetch_by_id(c, pending));
  }

  // Sources without a complete batch yet: the statement, merged in name order.
  bool unswitched = false;
  for (const auto& [id, s] : sources) unswitched = unswitched || !s.batch;
  if (unswitched) {
    auto others = VN_TRY(find_objects_by_statement(c, q, "ds.sync_batch_id IS NULL"));
    std::vector<ObjectHit> merged;
    merged.reserve(hits.size() + others.size());
    std::merge(std::make_move_iterator(hits.begin()), std::make_move_iterator(hits.end()),
               std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()),
               std::back_inserter(merged), hit_before);
    if (merged.size() > q.limit) merged.resize(q.limit);
    hits = std::move(merged);
  }
  VN_TRY(tx.commit());
  return hits;
}

}  // namespace vn::search
