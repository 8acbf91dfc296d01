/*
 * Keeps one in-memory snapshot of the cached objects for each database file and answers object
 * look-ups from it. A look-up reads the sources' current batches, sweeps the folded text for
 * candidates, reads those back by id and merges in the statement's rows for sources the snapshot
 * does not cover. Snapshots are immutable and shared by pointer, so the holder's mutex guards only
 * the current pointer and its two flags. Whoever sets the making flag must also clear it, because
 * waiters poll it and a refresh does nothing while it is set.
 */
#include "search/object_copy.h"

#include <malloc.h>
#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "runtime/timer.h"
#include "search/copy_text.h"

namespace vn::search {

using namespace copy_text;

namespace {

// One object as offsets into the snapshot's shared buffers, which spares three separate strings
// for each row. The source and type are positions in the snapshot's lists of distinct names.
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

// Sources without a complete batch are left out. The map's order makes the result sorted by source
// id, so two lists can be compared with == and searched by halves.
Batches batches_of(const std::map<std::string, SourceState>& sources) {
  Batches out;
  for (const auto& [id, s] : sources)
    if (s.batch) out.emplace_back(id, *s.batch);
  return out;
}

// One copy as made from one read of the file: it never changes once made.
struct Snapshot {
  // What the snapshot was made from, sorted by source id; comparing it with the file's current
  // batches shows whether the snapshot is outdated.
  Batches batches;
  std::vector<std::string> sources;
  std::vector<std::string> types;
  std::string text;
  std::string ids;
  std::vector<CopyRow> rows;
  // Positions in rows of the irregular ones, in ascending order, so a sweep can be given them
  // apart from the key.
  std::vector<std::uint32_t> irregular;

  // The length comes from the next offset less the NUL: name "ab" at 0 and path "x/ab" at 3 give 3
  // - 0 - 1 = 2 bytes.
  std::string_view name_of(const CopyRow& r) const { return {text.data() + r.name, r.path - r.name - 1}; }
  std::string_view path_of(std::size_t i) const {
    // A path ends where the next row's name begins, and the last one at the end of the text. With
    // a path at 3 and the next name at 8, it is 8 - 3 - 1 = 4 bytes long. This needs the rows to
    // lie in the text in their own order.
    const std::size_t end = i + 1 < rows.size() ? rows[i + 1].name : text.size();
    return {text.data() + rows[i].path, end - rows[i].path - 1};
  }
  std::string_view id_of(const CopyRow& r) const { return {ids.data() + r.id, r.id_len}; }
  // The batch the copy holds of `source`, if any.
  const std::string* batch_of(std::string_view source) const {
    // The binary search relies on the order that batches_of gives the list.
    auto it = std::lower_bound(batches.begin(), batches.end(), source,
                               [](const auto& b, std::string_view id) { return b.first < id; });
    return it != batches.end() && it->first == source ? &it->second : nullptr;
  }
};

Result<std::shared_ptr<const Snapshot>> make_snapshot(database::Connection& c, Batches wanted,
                                                      const std::atomic<bool>* stop);

}  // namespace

// The holder shared by all connections to one file. Readers copy the pointer under the mutex and
// then read the snapshot without it; a replaced snapshot lives until its last reader lets go.
class ObjectCopy {
 public:
  std::mutex mutex;
  // Null until a first making succeeds; after that it is only ever replaced by another snapshot.
  std::shared_ptr<const Snapshot> current;
  bool making = false;    // a copy is being made, by a look-up or a refresh
  bool outdated = false;  // the last look-up found batches the copy does not hold

  // Ends a making begun under the lock: installs the copy when there is one.
  void finish(const Result<std::shared_ptr<const Snapshot>>& snapshot) {
    // The buffers of the making are free now: their pages go back to the system.
    (void)::malloc_trim(0);
    // Taken after the trim, so look-ups are not held up by it. A failed making clears only the
    // making flag: the snapshot there was stays in use, and the outdated mark still asks for a new
    // one.
    std::lock_guard lock(mutex);
    making = false;
    if (snapshot) {
      current = *snapshot;
      outdated = false;
    }
  }
};

namespace {

// Loads the rows of the wanted batches in table order, sorts them by name, path and id, then lays
// them out in that order in the final buffers. The caller keeps a transaction open around it, so
// that the rows match the batches it read.
Result<std::shared_ptr<const Snapshot>> make_snapshot(database::Connection& c, Batches wanted,
                                                      const std::atomic<bool>* stop) {
  auto out = std::make_shared<Snapshot>();
  Snapshot& copy = *out;
  // One pass over the table in its own order: a walk by source would read its pages at random.
  auto stmt = VN_TRY(c.prepare(
      "SELECT id, name, path, type, datasource_id, sync_batch_id FROM metadata_objects NOT INDEXED"));
  std::unordered_map<std::string, std::string> batch_of(wanted.begin(), wanted.end());
  struct Loaded {
    std::uint32_t id, id_len, name, name_len, path, path_len;
    std::uint16_t source, type;
  };
  // Texts are gathered in one buffer and addressed by offset, since the buffer moves as it grows
  // and pointers into it would not last.
  std::string raw;
  std::vector<Loaded> loaded;
  std::unordered_map<std::string, std::uint16_t> source_index, type_index;
  auto index_of = [](std::unordered_map<std::string, std::uint16_t>& index, std::vector<std::string>& names,
                     std::string_view name) -> Result<std::uint16_t> {
    auto it = index.find(std::string(name));
    if (it != index.end()) return it->second;
    // Positions are 16 bits wide. The 65535th distinct name still fits, at position 65534; one
    // more fails the whole making, while names already listed are still found.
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
    // Looked at on every row, so a stop takes effect soon even in a large table. Relaxed order is
    // enough because the flag guards no other data.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return err("stopped");
    sqlite3_stmt* s = stmt.raw();
    if (sqlite3_column_type(s, 5) == SQLITE_NULL) continue;
    auto batch = batch_of.find(std::string(column_text(s, 4)));
    // Keeps a row only if it belongs to its source's current batch; rows of another batch, or of a
    // source without a complete one, are passed over.
    if (batch == batch_of.end() || batch->second != column_text(s, 5)) continue;
    // SQLite's column texts last only until the next step, so their bytes are copied into the
    // buffer before the loop goes on.
    const std::string_view id = column_text(s, 0), name = column_text(s, 1), path = column_text(s, 2);
    Loaded l{};
    l.id = append(id);
    l.id_len = static_cast<std::uint32_t>(id.size());
    l.name = append(name);
    l.name_len = static_cast<std::uint32_t>(name.size());
    l.path = append(path);
    l.path_len = static_cast<std::uint32_t>(path.size());
    l.type = VN_TRY(index_of(type_index, copy.types, column_text(s, 3)));
    l.source = VN_TRY(index_of(source_index, copy.sources, column_text(s, 4)));
    // Offsets are 32 bits wide. Stopping at 0xF0000000 leaves about 268 million bytes below their
    // limit, which the two NULs added to each row can draw on. The id length must fit the 16 bits
    // it has in CopyRow.
    if (raw.size() > 0xF0000000u || l.id_len > 65535) return err("the search copy would be too large");
    loaded.push_back(l);
  }
  // Positions are sorted instead of the records. The order is by the stored bytes, before folding,
  // and must agree with hit_before, or the later merge would go wrong.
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
  copy.rows.reserve(order.size());
  // Room for every byte and two NULs a row. The ids are counted too though they go elsewhere, and
  // the surplus is offered back by shrink_to_fit below.
  copy.text.reserve(raw.size() + 2 * order.size());
  for (std::uint32_t i : order) {
    const Loaded& l = loaded[i];
    CopyRow r;
    r.name = static_cast<std::uint32_t>(copy.text.size());
    copy.text.append(view(l.name, l.name_len));
    copy.text.push_back('\0');
    r.path = static_cast<std::uint32_t>(copy.text.size());
    copy.text.append(view(l.path, l.path_len));
    copy.text.push_back('\0');
    r.id = static_cast<std::uint32_t>(copy.ids.size());
    copy.ids.append(view(l.id, l.id_len));
    r.id_len = static_cast<std::uint16_t>(l.id_len);
    r.source = l.source;
    r.type = l.type;
    // Judged on the stored text, before the NULs that end each part are added, so only a NUL
    // inside the name or path counts.
    r.irregular = irregular_text(view(l.name, l.name_len)) || irregular_text(view(l.path, l.path_len));
    if (r.irregular) copy.irregular.push_back(static_cast<std::uint32_t>(copy.rows.size()));
    copy.rows.push_back(r);
  }
  // The whole text is folded in one go after the offsets are set; they stay right because folding
  // ASCII letters changes no lengths.
  fold_ascii(copy.text, 0);
  copy.text.shrink_to_fit();
  copy.ids.shrink_to_fit();
  copy.batches = std::move(wanted);
  return std::shared_ptr<const Snapshot>(std::move(out));
}

}  // namespace

std::shared_ptr<ObjectCopy> object_copy_for(database::Connection& c) {
  // This mutex guards only the map. Holders are made on first use and stay for the life of the
  // process, so every caller for a file gets the same one.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<ObjectCopy>> copies;
  const char* file = sqlite3_db_filename(c.raw(), "main");
  std::lock_guard lock(mutex);
  auto& copy = copies[file == nullptr ? std::string() : std::string(file)];
  if (!copy) copy = std::make_shared<ObjectCopy>();
  return copy;
}

namespace {

// A copy's making, with a throw (out of memory) read as a failure, so the one making it always
// ends it.
template <class F>
Result<std::shared_ptr<const Snapshot>> guarded(F make) {
  try {
    return make();
  } catch (const std::exception& e) {
    return err(e.what());
  }
}

// The same order as the sort in make_snapshot, with the id settling equal names and paths.
bool hit_before(const ObjectHit& a, const ObjectHit& b) {
  if (a.name != b.name) return a.name < b.name;
  if (a.path != b.path) return a.path < b.path;
  return a.id < b.id;
}

}  // namespace

Result<std::vector<ObjectHit>> find_objects_in_copy(ObjectCopy& holder, database::Connection& c,
                                                    const CacheQuery& q) {
  // Passing -1 reads the limit without changing it. A longer pattern is left to the statement, so
  // the outcome is the one the database itself gives.
  const int like_limit = sqlite3_limit(c.raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  if (!q.exact && q.value.size() > static_cast<std::size_t>(like_limit))
    return find_objects_by_statement(c, q);

  // One snapshot of the file for the source list, the copy's rows and the read-back.
  auto tx = VN_TRY(c.transaction(database::Connection::Begin::deferred));
  auto sources = VN_TRY(read_sources(c));
  Batches wanted = batches_of(sources);
  std::shared_ptr<const Snapshot> snapshot;
  {
    std::lock_guard lock(holder.mutex);
    // With no copy yet it is made here; one being made is not waited for on this thread.
    if (!holder.current && holder.making) return find_objects_by_statement(c, q);
    snapshot = holder.current;
    // Claimed under the same lock as the check, so two look-ups cannot both begin the first copy.
    if (!snapshot) holder.making = true;
  }
  if (!snapshot) {
    // No stop flag is passed, so this making runs until it is done or fails. The list is copied
    // because it is compared and walked again below.
    auto made = guarded([&] { return make_snapshot(c, wanted, nullptr); });
    holder.finish(made);
    // The error is passed on only after finish has cleared the making flag; returning earlier
    // would leave waiters polling.
    snapshot = VN_TRY(std::move(made));
  }
  const Snapshot& copy = *snapshot;
  {
    std::lock_guard lock(holder.mutex);
    // Compares all sources, whatever the query filters on, so that any search can notice an
    // outdated copy.
    holder.outdated = copy.batches != wanted;
  }

  auto listed = [](const std::vector<std::string>& list) {
    return std::unordered_set<std::string_view>(list.begin(), list.end());
  };
  const auto kinds = listed(q.datasource_types);
  const auto ids = listed(q.datasource_ids);
  const auto object_types = listed(q.object_types);
  // The copy answers for a source only while it holds the source's current batch.
  std::vector<bool> source_ok(copy.sources.size());
  for (std::size_t i = 0; i < copy.sources.size(); ++i) {
    auto it = sources.find(copy.sources[i]);
    const std::string* held = copy.batch_of(copy.sources[i]);
    // A source that is gone, or has no complete batch now, fails this test and none of its rows
    // are taken from the copy. An empty filter list lets everything through.
    source_ok[i] = it != sources.end() && held != nullptr && it->second.batch == *held &&
                   (kinds.empty() || kinds.contains(it->second.type)) &&
                   (ids.empty() || ids.contains(copy.sources[i]));
  }
  // Filters are settled once for each distinct source and type, so checking a row takes two
  // look-ups by position and no text comparison.
  std::vector<bool> type_ok(copy.types.size(), true);
  if (!object_types.empty())
    for (std::size_t i = 0; i < copy.types.size(); ++i) type_ok[i] = object_types.contains(copy.types[i]);

  std::string pattern = q.value;
  // The copy holds folded text, so the pattern must be folded as well before the two are compared.
  fold_ascii(pattern, 0);
  const std::string key = q.exact ? pattern : literal_key(q.value);

  std::vector<ObjectHit> hits;
  std::vector<std::string_view> pending;  // exact mode: candidates to read back and compare
  // Folding can only suggest an exact hit: a query "Users" also picks the row "users", and
  // comparing the stored text drops it here.
  auto flush = [&]() -> Result<void> {
    auto read = VN_TRY(read_back_by_id(c, kObjectSelect, "mo.id", pending, &object_hit_from_row));
    pending.clear();
    for (auto& h : read) {
      if (hits.size() >= q.limit) break;
      if (h.name == q.value || h.path == q.value) hits.push_back(std::move(h));
    }
    return ok();
  };
  // In exact mode pending rows may still be dropped, so only confirmed hits count; otherwise each
  // pending row has already matched.
  auto done = [&] { return hits.size() + (q.exact ? 0 : pending.size()) >= q.limit; };
  auto consider = [&](std::size_t i) -> Result<void> {
    const CopyRow& r = copy.rows[i];
    if (!source_ok[r.source] || !type_ok[r.type]) return ok();
    if (q.exact) {
      if (copy.name_of(r) != pattern && copy.path_of(i) != pattern) return ok();
      pending.push_back(copy.id_of(r));
      // Reading back in groups of 200 lets an exact search reach its limit without first gathering
      // every candidate.
      if (pending.size() >= 200) VN_TRY(flush());
      return ok();
    }
    if (database::like_match(pattern, copy.name_of(r)) || database::like_match(pattern, copy.path_of(i))) {
      pending.push_back(copy.id_of(r));
    }
    return ok();
  };

  VN_TRY(sweep_rows(
      copy.text, copy.rows.size(), copy.irregular, key, !q.exact,
      [&](std::size_t i) { return std::size_t{copy.rows[i].name}; },
      [&](std::size_t i) { return copy.rows[i].irregular; }, done, consider));
  if (q.exact) {
    // The last group is usually smaller than 200 and has not been read back yet.
    if (!pending.empty() && hits.size() < q.limit) VN_TRY(flush());
  } else {
    hits = VN_TRY(read_back_by_id(c, kObjectSelect, "mo.id", pending, &object_hit_from_row));
  }

  // Sources without a complete batch yet, and sources whose batch changed since the copy was
  // made: the statement, merged in name order.
  std::vector<std::vector<ObjectHit>> parts;
  bool unswitched = false;
  for (const auto& [id, s] : sources) unswitched = unswitched || !s.batch;
  if (unswitched) parts.push_back(VN_TRY(find_objects_by_statement(c, q, "ds.sync_batch_id IS NULL")));
  CacheQuery changed = q;
  // Starts empty and takes only changed sources that the query's own filter allows, so the
  // statement does not repeat rows the copy has answered.
  changed.datasource_ids.clear();
  for (const auto& [id, batch] : wanted) {
    const std::string* held = copy.batch_of(id);
    if ((held == nullptr || *held != batch) && (ids.empty() || ids.contains(id)))
      changed.datasource_ids.push_back(id);
  }
  // The check matters because an empty list means no filter: the statement would then search all
  // sources and bring in duplicates.
  if (!changed.datasource_ids.empty()) parts.push_back(VN_TRY(find_objects_by_statement(c, changed)));
  for (auto& others : parts) {
    std::vector<ObjectHit> merged;
    merged.reserve(hits.size() + others.size());
    // Merging needs both sides in hit_before order. With a limit of 10, ten hits from the copy and
    // three others become 13 and are cut to the first 10.
    std::merge(std::make_move_iterator(hits.begin()), std::make_move_iterator(hits.end()),
               std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()),
               std::back_inserter(merged), hit_before);
    if (merged.size() > q.limit) merged.resize(q.limit);
    hits = std::move(merged);
  }
  VN_TRY(tx.commit());
  return hits;
}

std::shared_ptr<ObjectCopy> first_copy_being_made(database::Connection& c) {
  auto holder = object_copy_for(c);
  std::lock_guard lock(holder->mutex);
  return !holder->current && holder->making ? holder : nullptr;
}

asio::awaitable<void> wait_for_object_copy(std::shared_ptr<ObjectCopy> copy) {
  // Waits by polling every 10 milliseconds. The lock is released before each sleep, since a mutex
  // must not be held while the coroutine is suspended. A failed making ends the wait too, and the
  // caller's next look-up may then begin its own.
  constexpr auto kLookAgain = std::chrono::milliseconds(10);
  for (;;) {
    {
      std::lock_guard lock(copy->mutex);
      if (copy->current || !copy->making) co_return;
    }
    co_await runtime::sleep_for(kLookAgain);
  }
}

std::shared_ptr<void> hold_object_copy_making(database::Connection& c) {
  auto holder = object_copy_for(c);
  {
    std::lock_guard lock(holder->mutex);
    holder->making = true;
  }
  // The pointer's deleter does the work: it owns the holder and clears the flag when the last
  // handle goes.
  return std::shared_ptr<void>(holder.get(), [holder](void*) {
    std::lock_guard lock(holder->mutex);
    holder->making = false;
  });
}

bool object_copy_outdated(database::Connection& c) {
  auto holder = object_copy_for(c);
  std::lock_guard lock(holder->mutex);
  // False while a copy is being made, so searches in the meantime do not ask for another.
  return holder->outdated && !holder->making;
}

Result<void> refresh_object_copy(database::Connection& c, const std::atomic<bool>* stop) {
  auto holder = object_copy_for(c);
  {
    std::lock_guard lock(holder->mutex);
    // A making already under way counts as success, and returning here leaves its flag for its own
    // maker to clear.
    if (holder->making) return ok();
    holder->making = true;
  }
  auto make = [&]() -> Result<std::shared_ptr<const Snapshot>> {
    auto tx = VN_TRY(c.transaction(database::Connection::Begin::deferred));
    Batches wanted = batches_of(VN_TRY(read_sources(c)));
    {
      std::lock_guard lock(holder->mutex);
      // Returning the current snapshot makes finish install the same one again, which clears an
      // outdated mark without rereading the table.
      if (holder->current && holder->current->batches == wanted) return holder->current;
    }
    auto made = VN_TRY(make_snapshot(c, std::move(wanted), stop));
    VN_TRY(tx.commit());
    return made;
  };
  auto made = guarded(make);
  // Reached on success, failure, stop or a caught exception alike, so the flag set above is
  // cleared in each case.
  holder->finish(made);
  if (!made) return Err{std::move(made).error()};
  return ok();
}

}  // namespace vn::search
