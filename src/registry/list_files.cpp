#include "registry/list_files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "json/reader.h"
#include "log/log.h"
#include "platform/paths.h"
#include "records/favorite.h"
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
      std::string_view all(buf);
      out = std::string(text::trim_start(all.substr(0, quoted_begin)));
      out += all.substr(quoted_begin, quoted_end - quoted_begin);
      out += text::trim_end(all.substr(quoted_end));
    }
    buf.clear();
    quoted_begin = std::string::npos;
    quoted_end = 0;
    return out;
  }
};

// Reads one record starting at `pos`; sets `pos` past it. `blank` when its text is only white space.
std::vector<std::string> read_record(std::string_view t, std::size_t& pos, bool& blank) {
  std::vector<std::string> fields;
  FieldBuffer field;
  const std::size_t start = pos;
  bool in_quotes = false;
  bool spans_lines = false;  // a quote that opens a field may hold line feeds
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
        // A quote opened inside a field ends with its line.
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
        spans_lines = text::is_blank(field.buf);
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

std::string read_file_failed(int error_number) {
  return fmt::format("READ_FILE_FAILED: {}", platform::os_error_text(error_number));
}

Result<std::string> read_text_file(const std::string& file_path) {
  std::ifstream in(file_path, std::ios::binary);
  if (!in) return err(read_file_failed(errno != 0 ? errno : ENOENT));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return err(read_file_failed(errno != 0 ? errno : EIO));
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
  while (pos < t.size()) {
    bool blank = false;
    auto fields = read_record(t, pos, blank);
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

Result<EntryList> parse_data_source_json(std::string_view t) {
  auto value = json::parse(t);
  if (!value) return errf("JSON_PARSE_FAILED: {}", value.error());
  const nlohmann::json* list = nullptr;
  if (value->is_array()) {
    list = &*value;
  } else if (value->is_object() && value->contains("datasources")) {
    list = &(*value)["datasources"];
    if (!list->is_array()) return err("JSON_DATASOURCES_NOT_ARRAY");
  } else {
    return err("JSON_INVALID_FORMAT");
  }
  std::vector<nlohmann::json> items(list->begin(), list->end());
  return records::decode_imported_data_sources(items);
}

Result<EntryList> read_data_source_list(const std::string& file_path) {
  errno = 0;
  auto data = VN_TRY(read_text_file(file_path));
  const std::string lower = text::to_lower(file_path);
  if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".csv") == 0)
    return parse_data_source_csv(data);
  return parse_data_source_json(data);
}

asio::awaitable<Result<records::ImportPreview>> preview_import_file(Context ctx, std::string file_path) {
  auto pool = co_await pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  auto job = [p = *pool, file_path]() mutable -> Result<records::ImportPreview> {
    auto entries = VN_TRY(read_data_source_list(file_path));
    if (entries.empty()) return err("NO_DATASOURCES_IN_FILE");
    auto rows = p.fetch_all("SELECT id, name, type, port FROM datasources");
    if (!rows) return errf("QUERY_EXISTING_FAILED: {}", rows.error());
    std::unordered_map<std::string, std::string> by_name;
    for (const auto& row : *rows) {
      auto id = row.text("id");
      auto name = row.text("name");
      if (!id || !name) continue;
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
  co_return co_await runtime::run_blocking(std::move(job));
}

namespace {

// Stores one entry in one transaction: the overwritten sources' deletion, the row and its
// favourites commit together or not at all.
Result<void> store_entry(const Context& ctx, database::Connection& conn,
                         const records::ExportDataSource& entry, const std::string& id,
                         const std::string& stored_name, const std::vector<std::string>& replaced_ids) {
  auto sealed = VN_TRY(seal_password(ctx, entry.password));
  auto tx = VN_TRY(conn.transaction());
  for (const auto& old_id : replaced_ids)
    VN_TRY(conn.execute("DELETE FROM datasources WHERE id = ?", {old_id}));
  const std::string now = text::rfc3339_utc_now();
  VN_TRY(
      conn.execute("INSERT INTO datasources (id, name, type, host, port, username, password, database, "
                   "status, created_at, "
                   "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'unknown', ?, ?)",
                   {id, stored_name, entry.type, entry.host, entry.port, entry.username, sealed,
                    entry.database, now, now}));
  for (const auto& item : entry.templates) {
    // A repeated (source, type, path) is left out by the unique index; a failing favourite is dropped.
    (void)conn.execute(
        "INSERT OR IGNORE INTO favorites (id, datasource_id, datasource_type, object_type, object_name, "
        "object_path, "
        "navigation_metadata) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {new_uuid(), id, entry.type, item.object_type, item.object_name, item.object_path,
         records::navigation_text(item.navigation_metadata)});
  }
  return tx.commit();
}

Result<records::ImportResult> import_now(const Context& ctx, database::Pool& pool, const EntryList& entries,
                                         records::ImportOptions options) {
  auto conn = pool.acquire_blocking();
  if (!conn) return errf("QUERY_EXISTING_FAILED: {}", conn.error());
  auto rows = (*conn)->fetch_all("SELECT id, name FROM datasources");
  if (!rows) return errf("QUERY_EXISTING_FAILED: {}", rows.error());
  // Folded name -> ids of the stored sources; the conflict test and the overwrite use the same folding.
  std::unordered_map<std::string, std::vector<std::string>> stored;
  for (const auto& row : *rows) {
    auto id = row.text("id");
    auto name = row.text("name");
    if (!id || !name) return errf("QUERY_EXISTING_FAILED: {}", !id ? id.error() : name.error());
    stored[text::to_lower(*name)].push_back(*id);
  }
  std::unordered_set<std::string> taken;  // every folded name in use, stored or imported now
  for (const auto& [name, ids] : stored) taken.insert(name);
  std::unordered_set<std::string> imported_now;

  records::ImportResult result;
  for (const auto& entry : entries) {
    records::ImportResultItem item;
    item.name = entry.name;
    if (auto valid = validate_data_source_config(entry); !valid) {
      ++result.failed_count;
      item.status = "failed";
      item.message = valid.error();
      result.details.push_back(std::move(item));
      continue;
    }
    const std::string key = text::to_lower(entry.name);
    std::string stored_name = entry.name;
    std::vector<std::string> replaced;
    if (taken.contains(key)) {
      const bool same_file_twice = imported_now.contains(key);
      if (options.conflict_strategy == records::ConflictStrategy::skip ||
          (options.conflict_strategy == records::ConflictStrategy::overwrite && same_file_twice)) {
        // Under overwrite an entry never replaces one this same import just stored.
        ++result.skipped_count;
        item.status = "skipped";
        item.message = "NAME_CONFLICT_SKIPPED";
        result.details.push_back(std::move(item));
        continue;
      }
      if (options.conflict_strategy == records::ConflictStrategy::overwrite) {
        if (auto it = stored.find(key); it != stored.end()) replaced = it->second;
      } else {
        for (std::uint64_t n = 1;; ++n) {
          stored_name = n == 1 ? fmt::format("{} (1)", entry.name) : fmt::format("{} ({})", entry.name, n);
          if (!taken.contains(text::to_lower(stored_name))) break;
        }
      }
    }
    const std::string id = new_uuid();
    if (auto done = store_entry(ctx, **conn, entry, id, stored_name, replaced); !done) {
      ++result.failed_count;
      item.status = "failed";
      item.message = fmt::format("IMPORT_FAILED: {}", done.error());
      result.details.push_back(std::move(item));
      continue;
    }
    if (!replaced.empty()) stored.erase(key);
    const std::string stored_key = text::to_lower(stored_name);
    taken.insert(stored_key);
    imported_now.insert(stored_key);
    ++result.imported_count;
    item.id = id;
    if (stored_name == entry.name) {
      item.status = "imported";
    } else {
      item.status = "renamed";
      item.message = fmt::format("RENAMED_TO: {}", stored_name);
      item.new_name = stored_name;
    }
    result.details.push_back(std::move(item));
  }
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
  auto job = [ctx, p = *pool, entries = std::move(entries), options]() mutable {
    return import_now(ctx, p, entries, options);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

asio::awaitable<Result<records::ImportResult>> import_data_source_list(Context ctx, std::string file_path,
                                                                       records::ImportOptions options) {
  auto pool = co_await pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  auto job = [ctx, p = *pool, file_path, options]() mutable -> Result<records::ImportResult> {
    auto entries = VN_TRY(read_data_source_list(file_path));
    if (entries.empty()) return err("NO_DATASOURCES_IN_FILE");
    return import_now(ctx, p, entries, options);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

}  // namespace vn::registry
