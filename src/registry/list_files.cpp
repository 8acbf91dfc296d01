#include "registry/list_files.h"

#include <algorithm>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "json/reader.h"
#include "log/log.h"
#include "platform/paths.h"
#include "records/datasource.h"
#include "records/favorite.h"
#include "registry/input_file.h"
#include "registry/local_call.h"
#include "registry/store.h"
#include "runtime/blocking.h"
#include "text/case.h"
#include "text/time.h"
#include "text/utf8.h"

namespace vn::registry {
namespace {

// ---- CSV

struct Line {
  std::string_view text;  // without its line end
  std::size_t next = 0;   // where the following line starts
};

Line line_at(std::string_view t, std::size_t pos) {
  std::size_t lf = t.find('\n', pos);
  std::size_t end = lf == std::string_view::npos ? t.size() : lf;
  std::string_view text = t.substr(pos, end - pos);
  if (!text.empty() && text.back() == '\r' && lf != std::string_view::npos) text.remove_suffix(1);
  return Line{text, lf == std::string_view::npos ? t.size() : lf + 1};
}

// One field as it is built: blanks outside quotes at either end are trimmed, what stood
// inside quotes is kept as it is.
struct FieldBuffer {
  std::string buf;
  std::size_t quoted_begin = std::string::npos;
  std::size_t quoted_end = 0;

  std::string finish() {
    std::string out;
    if (quoted_begin == std::string::npos) {
      out = std::string(text::trim(buf));
    } else {
      // A line end dropped from the buffer may leave the marks past its end.
      const std::size_t begin = std::min(quoted_begin, buf.size());
      const std::size_t end = std::clamp(quoted_end, begin, buf.size());
      std::string_view all(buf);
      out = std::string(text::trim_start(all.substr(0, begin)));
      out += all.substr(begin, end - begin);
      out += text::trim_end(all.substr(end));
    }
    buf.clear();
    quoted_begin = std::string::npos;
    quoted_end = 0;
    return out;
  }
};

// Where a quote that opens a field closes. Inside quotes two double quotes stand for one, so
// of a run of double quotes only one of odd length ends the quoted part, at its last quote.
class QuoteRuns {
 public:
  explicit QuoteRuns(std::string_view t) : t_(t) {}

  // The position of the quote that closes the part opened at `open` (a double quote that
  // starts a run), or npos when nothing closes it before the end of the text.
  std::size_t close_of(std::size_t open) {
    std::size_t run_end = open;
    while (run_end < t_.size() && t_[run_end] == '"') ++run_end;
    if ((run_end - open) % 2 == 0) return run_end - 1;  // the rest of its own run closes it
    if (!indexed_) index();
    auto it = std::lower_bound(
        odd_runs_.begin(), odd_runs_.end(), run_end,
        [](const std::pair<std::size_t, std::size_t>& run, std::size_t at) { return run.first < at; });
    return it == odd_runs_.end() ? std::string_view::npos : it->second - 1;
  }

 private:
  void index() {
    indexed_ = true;
    std::size_t i = t_.find('"');
    while (i != std::string_view::npos) {
      std::size_t end = i;
      while (end < t_.size() && t_[end] == '"') ++end;
      if ((end - i) % 2 == 1) odd_runs_.emplace_back(i, end);
      i = t_.find('"', end);
    }
  }

  std::string_view t_;
  bool indexed_ = false;
  std::vector<std::pair<std::size_t, std::size_t>> odd_runs_;  // [begin, end) of each odd run
};

// True when the quote at `close` ends its field: only blanks stand between it and a comma, a
// line end or the end of the text.
bool ends_field(std::string_view t, std::size_t close) {
  std::size_t i = close + 1;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  if (i < t.size() && t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
  return i == t.size() || t[i] == ',' || t[i] == '\n';
}

// Reads one record starting at `pos`; sets `pos` past it. `blank` when its text is only white space.
// A quote that opens a field may hold line feeds when it closes that field further on; a
// quote that does not (left open to the end of the text, or closed in the middle of some
// later field) runs to the end of its own line, so a stray quote takes no later line with it.
std::vector<std::string> read_record(std::string_view t, QuoteRuns& quotes, std::size_t& pos, bool& blank) {
  std::vector<std::string> fields;
  FieldBuffer field;
  const std::size_t start = pos;
  bool in_quotes = false;
  bool spans_lines = false;
  std::size_t i = pos;
  const std::size_t n = t.size();
  std::size_t end = n;
  while (i < n) {
    const char c = t[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < n && t[i + 1] == '"') {
          field.buf += '"';
          i += 2;
        } else {
          in_quotes = false;
          ++i;
        }
        field.quoted_end = field.buf.size();
        continue;
      }
      if (c == '\n' && !spans_lines) {
        // The quote ends with its line; a carriage return before the line feed is the line end's.
        in_quotes = false;
        if (!field.buf.empty() && field.buf.back() == '\r') field.buf.pop_back();
        field.quoted_end = std::min(field.quoted_end, field.buf.size());
        end = i;
        ++i;
        break;
      }
      field.buf += c;
      field.quoted_end = field.buf.size();
      ++i;
      continue;
    }
    if (c == '"') {
      in_quotes = true;
      if (field.quoted_begin == std::string::npos) {
        if (text::is_blank(field.buf)) {
          const std::size_t close = quotes.close_of(i);
          spans_lines = close != std::string_view::npos && ends_field(t, close);
        } else {
          spans_lines = false;
        }
        field.quoted_begin = field.buf.size();
        field.quoted_end = field.buf.size();
      } else {
        spans_lines = false;
      }
      ++i;
      continue;
    }
    if (c == ',') {
      fields.push_back(field.finish());
      spans_lines = false;
      ++i;
      continue;
    }
    if (c == '\n') {
      if (!field.buf.empty() && field.buf.back() == '\r' && field.buf.size() > field.quoted_end)
        field.buf.pop_back();
      end = i;
      ++i;
      break;
    }
    field.buf += c;
    ++i;
  }
  fields.push_back(field.finish());
  pos = i;
  blank = text::is_blank(t.substr(start, end - start));
  return fields;
}

// ASCII digits with one optional leading "+", as an unsigned 32-bit number; anything else is 0.
std::uint32_t read_port(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

Result<std::string> read_text_file(const std::string& file_path) {
  auto data = VN_TRY(read_input_file(file_path));
  if (!text::is_valid_utf8(data)) return err("READ_FILE_FAILED: stream did not contain valid UTF-8");
  return data;
}

}  // namespace

Result<EntryList> parse_data_source_csv(std::string_view t) {
  std::size_t pos = 0;
  std::optional<std::string_view> header;
  while (pos < t.size()) {
    Line line = line_at(t, pos);
    pos = line.next;
    std::string_view trimmed = text::trim(line.text);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    header = line.text;
    break;
  }
  if (!header) return err("CSV_EMPTY");

  std::unordered_map<std::string, std::size_t> columns;
  {
    std::size_t index = 0;
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = header->find(',', start);
      std::string_view piece =
          header->substr(start, comma == std::string_view::npos ? header->npos : comma - start);
      columns.emplace(text::to_lower(text::trim(piece)), index++);  // the leftmost of a repeated name counts
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  for (std::string_view required : {"name", "type", "host", "port"}) {
    if (!columns.contains(std::string(required))) return errf("CSV_MISSING_COLUMN: {}", required);
  }
  auto column = [&](const char* name) -> std::optional<std::size_t> {
    auto it = columns.find(name);
    if (it == columns.end()) return std::nullopt;
    return it->second;
  };
  const std::size_t c_name = *column("name"), c_type = *column("type"), c_host = *column("host"),
                    c_port = *column("port");
  const auto c_user = column("username"), c_pass = column("password"), c_db = column("database");

  EntryList entries;
  // Each entry takes a line at least.
  const auto lines =
      static_cast<std::size_t>(std::count(t.begin() + static_cast<std::ptrdiff_t>(pos), t.end(), '\n'));
  entries.reserve(std::min(lines + 1, records::kReservedDataSourcesAtMost));
  QuoteRuns quotes(t);
  while (pos < t.size()) {
    bool blank = false;
    auto fields = read_record(t, quotes, pos, blank);
    if (blank || fields.size() < 4) continue;
    auto at = [&](std::size_t i) { return i < fields.size() ? fields[i] : std::string(); };
    auto optional_at = [&](const std::optional<std::size_t>& i) -> std::optional<std::string> {
      if (!i || *i >= fields.size() || fields[*i].empty()) return std::nullopt;
      return fields[*i];
    };
    records::ExportDataSource entry;
    entry.name = at(c_name);
    entry.type = at(c_type);
    entry.host = at(c_host);
    entry.port = read_port(at(c_port));
    entry.username = optional_at(c_user);
    entry.password = optional_at(c_pass);
    entry.database = optional_at(c_db);
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

// The list read from the text straight into its records, without building the generic value
// first. Nothing when the text is anything but a well-formed list whose every entry reads; the
// caller then reads it the general way, whose errors and their order are the file's answer. A
// key that the general way would keep twice (the last one wins there) also gives nothing.
std::optional<EntryList> read_listed_entries(std::string_view t) {
  json::Reader r(t);
  r.check_skipped_values();
  EntryList entries;
  const int first_byte = r.peek_nonws();
  if (first_byte == '[') {
    if (!json::read(r, entries)) return std::nullopt;
  } else if (first_byte == '{') {
    if (!r.open(false, true, "a map")) return std::nullopt;
    bool first = true;
    bool found = false;
    std::string key;
    for (;;) {
      auto more = r.next_key(first, key);
      if (!more) return std::nullopt;
      if (!*more) break;
      if (!r.object_colon()) return std::nullopt;
      if (key == "datasources") {
        if (found) return std::nullopt;
        found = true;
        if (!json::read(r, entries)) return std::nullopt;
      } else if (!r.skip_value()) {
        return std::nullopt;
      }
    }
    r.leave();
    if (!found || !r.end_map()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!r.end()) return std::nullopt;
  return entries;
}

}  // namespace

Result<EntryList> parse_data_source_json(std::string_view t) {
  if (auto entries = read_listed_entries(t)) return std::move(*entries);
  auto value = json::parse(t);
  if (!value) return errf("JSON_PARSE_FAILED: {}", value.error());
  nlohmann::json* list = nullptr;
  if (value->is_array()) {
    list = &*value;
  } else if (value->is_object() && value->contains("datasources")) {
    list = &(*value)["datasources"];
    if (!list->is_array()) return err("JSON_DATASOURCES_NOT_ARRAY");
  } else {
    return err("JSON_INVALID_FORMAT");
  }
  // The parsed entries move over; they are not needed twice.
  std::vector<nlohmann::json> items = std::move(list->get_ref<nlohmann::json::array_t&>());
  return records::decode_imported_data_sources(items);
}

Result<EntryList> read_data_source_list(const std::string& file_path) {
  auto data = VN_TRY(read_text_file(file_path));
  const std::string lower = text::to_lower(file_path);
  if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".csv") == 0)
    return parse_data_source_csv(data);
  return parse_data_source_json(data);
}

asio::awaitable<Result<records::ImportPreview>> preview_import_file(Context ctx, std::string file_path) {
  auto pool = co_await pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  auto read = [file_path] { return read_data_source_list(file_path); };
  auto listed = co_await runtime::run_blocking(std::move(read));
  if (!listed) co_return Err{std::move(listed).error()};
  if (listed->empty()) co_return err("NO_DATASOURCES_IN_FILE");
  auto fail = [](const std::string& e) { return errf("QUERY_EXISTING_FAILED: {}", e); };
  auto job = [entries = std::move(*listed), fail](database::Connection& c) -> Result<records::ImportPreview> {
    auto rows = c.fetch_all("SELECT id, name, type, port FROM datasources");
    if (!rows) return fail(rows.error());
    std::unordered_map<std::string, std::string> by_name;
    for (const auto& row : *rows) {
      auto id = records::text_column(row, "id");
      auto name = records::text_column(row, "name");
      if (!id || !name) {
        records::log_skipped_data_source(row, !id ? id.error() : name.error());
        continue;
      }
      by_name[text::to_lower(*name)] = *id;  // a later row of the same folded name wins
    }
    records::ImportPreview preview;
    preview.total_count = static_cast<std::uint32_t>(entries.size());
    std::uint32_t index = 0;
    for (const auto& entry : entries) {
      records::ImportPreviewItem item;
      item.index = ++index;
      item.name = entry.name;
      item.type = entry.type;
      item.host = entry.host;
      item.port = entry.port;
      if (auto valid = validate_data_source_config(entry); !valid) {
        item.is_valid = false;
        item.error_message = valid.error();
        ++preview.invalid_count;
      } else {
        item.is_valid = true;
        ++preview.valid_count;
        if (auto it = by_name.find(text::to_lower(entry.name)); it != by_name.end()) {
          item.conflict_type = "name";
          item.conflict_datasource_id = it->second;
          ++preview.conflict_count;
        }
      }
      preview.items.push_back(std::move(item));
    }
    return preview;
  };
  co_return co_await on_connection(ctx.database, std::move(job), fail);
}

namespace {

// The statements one import runs, prepared once on its connection.
struct ImportStatements {
  database::Statement savepoint, release, rollback_to, delete_source, insert_source, insert_favourite;

  static Result<ImportStatements> prepare(database::Connection& conn) {
    return ImportStatements{
        VN_TRY(conn.prepare("SAVEPOINT import_entry")),
        VN_TRY(conn.prepare("RELEASE import_entry")),
        VN_TRY(conn.prepare("ROLLBACK TO import_entry")),
        VN_TRY(conn.prepare("DELETE FROM datasources WHERE id = ?")),
        VN_TRY(conn.prepare("INSERT INTO datasources (id, name, type, host, port, username, password, "
                            "database, params, status, created_at, updated_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'unknown', ?, ?)")),
        VN_TRY(conn.prepare("INSERT OR IGNORE INTO favorites (id, datasource_id, datasource_type, "
                            "object_type, object_name, object_path, navigation_metadata) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?)")),
    };
  }
};

Result<std::int64_t> run_with(database::Statement& stmt, std::initializer_list<database::Param> params) {
  return stmt.run_with(std::span<const database::Param>(params.begin(), params.size()));
}

// What the import knows between entries, with a log of the changes one batch made so that a
// batch whose commit fails can be taken back and run again entry by entry.
struct ImportState {
  // Folded name -> ids of the stored sources; the conflict test and the overwrite use the same folding.
  std::unordered_map<std::string, std::vector<std::string>> stored;
  // Every folded name in use -> whether this import stored it (else it was stored before).
  std::unordered_map<std::string, bool> taken;
  records::ImportResult result;

  struct Mark {
    std::size_t details = 0;
    std::uint32_t imported = 0, skipped = 0, failed = 0;
    std::size_t undo = 0;
  };
  // `imported`: the key went into `taken` (`taken`) or was marked there as imported now
  // (`imported_now`); `stored`: the sources an overwrite replaced, taken out of `stored`.
  enum class Undo : std::uint8_t { imported, stored };
  struct UndoStep {
    Undo kind;
    bool taken = false;
    bool imported_now = false;
    std::string key;
    std::vector<std::string> ids;
  };
  std::vector<UndoStep> undo;

  Mark mark() const {
    return {result.details.size(), result.imported_count, result.skipped_count, result.failed_count,
            undo.size()};
  }
  void take_back(const Mark& m) {
    result.details.resize(m.details);
    result.imported_count = m.imported;
    result.skipped_count = m.skipped;
    result.failed_count = m.failed;
    while (undo.size() > m.undo) {
      UndoStep& step = undo.back();
      switch (step.kind) {
        case Undo::imported:
          if (step.taken) {
            taken.erase(step.key);
          } else if (step.imported_now) {
            taken[step.key] = false;
          }
          break;
        case Undo::stored:
          stored.emplace(std::move(step.key), std::move(step.ids));
          break;
      }
      undo.pop_back();
    }
  }
};

// The `params` of the first of the replaced sources that has any.
Result<std::optional<std::string>> stored_params(database::Connection& conn,
                                                 const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto row = VN_TRY(conn.fetch_optional("SELECT params FROM datasources WHERE id = ?", {id}));
    if (!row) continue;
    auto params = VN_TRY(row->optional_text("params"));
    if (params) return params;
  }
  return std::optional<std::string>{};
}

// The outcome of one entry inside a batch: `lost` when the database dropped the whole
// transaction (a full disk, say), so nothing of the batch holds any more.
enum class EntryOutcome : std::uint8_t { done, lost };

// Decides and stores one entry inside the open transaction, under a savepoint: the overwritten
// sources' deletion, the row and its favourites hold together or not at all.
EntryOutcome import_entry(PasswordSealer& sealer, database::Connection& conn, ImportStatements& st,
                          ImportState& state, const records::ExportDataSource& entry,
                          records::ConflictStrategy strategy, const std::string& now) {
  records::ImportResultItem item;
  item.name = entry.name;
  auto fail = [&](std::string message) {
    ++state.result.failed_count;
    item.status = "failed";
    item.message = std::move(message);
    state.result.details.push_back(std::move(item));
  };
  if (auto valid = validate_data_source_config(entry); !valid) {
    fail(std::move(valid).error());
    return EntryOutcome::done;
  }
  std::string key = text::to_lower(entry.name);
  std::string stored_name = entry.name;
  const std::vector<std::string>* replaced = nullptr;
  if (auto in_use = state.taken.find(key); in_use != state.taken.end()) {
    const bool same_file_twice = in_use->second;
    if (strategy == records::ConflictStrategy::skip ||
        (strategy == records::ConflictStrategy::overwrite && same_file_twice)) {
      // Under overwrite an entry never replaces one this same import just stored.
      ++state.result.skipped_count;
      item.status = "skipped";
      item.message = "NAME_CONFLICT_SKIPPED";
      state.result.details.push_back(std::move(item));
      return EntryOutcome::done;
    }
    if (strategy == records::ConflictStrategy::overwrite) {
      if (auto it = state.stored.find(key); it != state.stored.end()) replaced = &it->second;
    } else {
      for (std::uint64_t n = 1;; ++n) {
        stored_name = n == 1 ? fmt::format("{} (1)", entry.name) : fmt::format("{} ({})", entry.name, n);
        if (!state.taken.contains(text::to_lower(stored_name))) break;
      }
    }
  }
  auto sealed = sealer.seal(entry.password);
  if (!sealed) {
    fail(fmt::format("IMPORT_FAILED: {}", sealed.error()));
    return EntryOutcome::done;
  }
  const std::string id = new_uuid();
  auto store = [&]() -> Result<void> {
    std::optional<std::string> params = entry.params;
    if (replaced != nullptr) {
      // An entry without `params` (every entry of a CSV list, whose columns have none) keeps those
      // of the source it replaces, as an update without them does: a TLS mode the source was
      // saved with is not dropped by a file that cannot carry it.
      if (!params) params = VN_TRY(stored_params(conn, *replaced));
      for (const auto& old_id : *replaced) VN_TRY(run_with(st.delete_source, {old_id}));
    }
    VN_TRY(run_with(st.insert_source, {id, stored_name, entry.type, entry.host, entry.port, entry.username,
                                       *sealed, entry.database, params, now, now}));
    for (const auto& fav : entry.templates) {
      // A repeated (source, type, path) is left out by the unique index; a failing favourite is dropped.
      (void)run_with(st.insert_favourite,
                     {new_uuid(), id, entry.type, fav.object_type, fav.object_name, fav.object_path,
                      records::navigation_text(fav.navigation_metadata)});
      if (conn.autocommit()) return err("the transaction was rolled back");
    }
    return ok();
  };
  // One insert alone is atomic; a deletion or favourites with it go under a savepoint.
  const bool single = replaced == nullptr && entry.templates.empty();
  if (!single) {
    if (auto begun = st.savepoint.run(); !begun) {
      if (conn.autocommit()) return EntryOutcome::lost;
      fail(fmt::format("IMPORT_FAILED: {}", begun.error()));
      return EntryOutcome::done;
    }
  }
  if (auto done = store(); !done) {
    if (conn.autocommit()) return EntryOutcome::lost;
    if (!single) {
      (void)st.rollback_to.run();
      (void)st.release.run();
      if (conn.autocommit()) return EntryOutcome::lost;
    }
    fail(fmt::format("IMPORT_FAILED: {}", done.error()));
    return EntryOutcome::done;
  }
  if (!single) {
    if (auto released = st.release.run(); !released || conn.autocommit()) return EntryOutcome::lost;
  }

  if (replaced != nullptr) {
    auto node = state.stored.extract(key);
    state.undo.push_back(
        {ImportState::Undo::stored, false, false, std::move(node.key()), std::move(node.mapped())});
  }
  std::string stored_key = stored_name == entry.name ? std::move(key) : text::to_lower(stored_name);
  auto [slot, newly_taken] = state.taken.try_emplace(stored_key, true);
  const bool newly_imported = newly_taken || !slot->second;
  slot->second = true;
  if (newly_imported)
    state.undo.push_back(
        {ImportState::Undo::imported, newly_taken, newly_imported, std::move(stored_key), {}});
  ++state.result.imported_count;
  item.id = id;
  if (stored_name == entry.name) {
    item.status = "imported";
  } else {
    item.status = "renamed";
    item.message = fmt::format("RENAMED_TO: {}", stored_name);
    item.new_name = stored_name;
  }
  state.result.details.push_back(std::move(item));
  return EntryOutcome::done;
}

// Entries per transaction: large enough that commits cost little (a commit writes every page
// the batch changed, and the random ids touch pages all over their index), small enough that
// the write lock is held only briefly (a fraction of a second).
constexpr std::size_t kImportBatch = 10000;

// The names in use, read inside the batch's write transaction: an import that another call or
// another process committed before it is seen, and none can commit between the reading and the
// writing. Rows this import stored in earlier batches are among them.
Result<void> read_stored_names(database::Connection& conn, ImportState& state) {
  auto rows = conn.fetch_all("SELECT id, name FROM datasources");
  if (!rows) return Err{std::move(rows).error()};
  state.stored.clear();
  for (const auto& row : *rows) {
    auto id = records::text_column(row, "id");
    auto name = records::text_column(row, "name");
    if (!id || !name) {
      records::log_skipped_data_source(row, !id ? id.error() : name.error());
      continue;
    }
    state.stored[text::to_lower(*name)].push_back(*id);
  }
  for (const auto& [name, ids] : state.stored) state.taken.try_emplace(name, false);
  return ok();
}

// How a batch learns the names in use: `first` must read them (the import cannot go on
// without), `again` reads them when its transaction begins, `known` goes by what it knows (an
// entry run again on its own after its batch failed).
enum class NameRead : std::uint8_t { first, again, known };

// Imports entries [begin, end) in one transaction. When the batch cannot commit as a whole
// (its transaction cannot begin, is dropped or fails to commit), what it did is taken back and
// its entries run again one transaction each, so every entry ends as it would on its own.
// Fails only when the first batch cannot read the names in use: nothing is written then.
Result<void> import_batch(PasswordSealer& sealer, database::Connection& conn, ImportStatements& st,
                          ImportState& state, const EntryList& entries, std::size_t begin, std::size_t end,
                          records::ConflictStrategy strategy, NameRead names) {
  const ImportState::Mark mark = state.mark();
  const std::string now = text::rfc3339_utc_now();
  std::optional<std::string> failure;
  auto tx = conn.transaction();
  if (!tx && names == NameRead::first) return Err{std::move(tx).error()};
  if (tx && names != NameRead::known) {
    if (auto read = read_stored_names(conn, state); !read) {
      if (names == NameRead::first) return read;
      failure = read.error();
    }
  }
  if (!tx) {
    failure = tx.error();
  } else if (!failure) {
    for (std::size_t i = begin; i < end; ++i) {
      if (import_entry(sealer, conn, st, state, entries[i], strategy, now) == EntryOutcome::lost) {
        failure = conn.last_error();
        break;
      }
    }
    if (!failure) {
      if (auto committed = tx->commit(); !committed) failure = committed.error();
    }
  }
  if (!failure) return ok();
  if (tx && !conn.autocommit()) (void)tx->rollback();
  state.take_back(mark);
  if (end - begin > 1) {
    for (std::size_t i = begin; i < end; ++i)
      (void)import_batch(sealer, conn, st, state, entries, i, i + 1, strategy, NameRead::known);
    return ok();
  }
  records::ImportResultItem item;
  item.name = entries[begin].name;
  item.status = "failed";
  item.message = fmt::format("IMPORT_FAILED: {}", *failure);
  ++state.result.failed_count;
  state.result.details.push_back(std::move(item));
  return ok();
}

Err import_existing_failed(const std::string& e) {
  return errf("QUERY_EXISTING_FAILED: {}", e);
}

Result<records::ImportResult> import_now(const Context& ctx, database::Connection& conn,
                                         const EntryList& entries, records::ImportOptions options) {
  ImportState state;
  state.taken.reserve(entries.size());
  // The insert fixes `status` to 'unknown' and leaves `version_compatibility` at its default
  // 'unknown', values the table's two CHECK constraints allow. SQLite still tests both for every
  // row, each through a temporary table it builds and drops again, which made up most of an
  // insert's work. So the import's statements are prepared without CHECK constraints (none of
  // its other statements has one to test); the pool turns them on again as the connection comes
  // back. Without the setting the import is only slower.
  (void)conn.set_check_constraints(false);
  auto statements = ImportStatements::prepare(conn);
  if (!statements) return errf("QUERY_EXISTING_FAILED: {}", statements.error());

  state.result.details.reserve(entries.size());
  state.undo.reserve(std::min(entries.size(), kImportBatch));
  PasswordSealer sealer(ctx);
  for (std::size_t begin = 0; begin < entries.size(); begin += kImportBatch) {
    auto done = import_batch(sealer, conn, *statements, state, entries, begin,
                             std::min(entries.size(), begin + kImportBatch), options.conflict_strategy,
                             begin == 0 ? NameRead::first : NameRead::again);
    if (!done) return errf("QUERY_EXISTING_FAILED: {}", done.error());
    state.undo.clear();
  }
  records::ImportResult result = std::move(state.result);
  log::info(kLogTarget, "Import completed: {} imported, {} skipped, {} failed", result.imported_count,
            result.skipped_count, result.failed_count);
  return result;
}

}  // namespace

asio::awaitable<Result<records::ImportResult>> import_entries(Context ctx, EntryList entries,
                                                              records::ImportOptions options) {
  auto pool = co_await pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  if (entries.empty()) co_return err("NO_DATASOURCES_IN_FILE");
  auto job = [ctx, entries = std::move(entries), options](database::Connection& c) {
    return import_now(ctx, c, entries, options);
  };
  co_return co_await on_connection(ctx.database, std::move(job), import_existing_failed);
}

asio::awaitable<Result<records::ImportResult>> import_data_source_list(Context ctx, std::string file_path,
                                                                       records::ImportOptions options) {
  auto pool = co_await pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  auto read = [file_path] { return read_data_source_list(file_path); };
  auto listed = co_await runtime::run_blocking(std::move(read));
  if (!listed) co_return Err{std::move(listed).error()};
  if (listed->empty()) co_return err("NO_DATASOURCES_IN_FILE");
  auto job = [ctx, entries = std::move(*listed), options](database::Connection& c) {
    return import_now(ctx, c, entries, options);
  };
  co_return co_await on_connection(ctx.database, std::move(job), import_existing_failed);
}

}  // namespace vn::registry
