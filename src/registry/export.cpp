/*
 * Turns stored data sources into export text, as CSV or as pretty-printed JSON, and supplies
 * example templates for imports. load_export_records does the database work: it selects the rows,
 * opens their passwords, and on request attaches each source's favourites. export_data_sources
 * runs it on a pooled connection and passes the records to the writer for the chosen format. The
 * records hold clear-text passwords, and one password that cannot be opened fails the whole load.
 */
#include "registry/export.h"

#include <iterator>
#include <unordered_map>

#include <fmt/format.h>

#include "log/log.h"
#include "records/datasource.h"
#include "registry/list_files.h"
#include "registry/local_call.h"
#include "text/time.h"
#include "text/utf8.h"

namespace vn::registry {

// Quotes only where a comma, a double quote or a line feed would break the row, and doubles inner
// quotes: a"b becomes "a""b", while ab stays as it is.
std::string quote_csv_field(std::string_view value) {
  if (value.find_first_of(",\"\n") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Stricter than quote_csv_field: a carriage return, or an edge that text::trim would remove, also
// forces quotes, so that a reader which trims bare fields still sees the value whole. Other values
// follow the plain rule.
std::string csv_export_field(std::string_view value) {
  const bool edge_blank = !value.empty() && (text::trim(value).size() != value.size());
  if (!edge_blank && value.find('\r') == std::string_view::npos) return quote_csv_field(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string write_data_source_csv(const std::vector<records::ExportDataSource>& entries) {
  std::string out = "name,type,host,port,username,password,database\n";
  // An absent value and an empty one are both written as nothing, so the CSV does not tell them
  // apart.
  auto optional_field = [](const std::optional<std::string>& v) {
    return v && !v->empty() ? csv_export_field(*v) : std::string();
  };
  // The values must keep the order of the header above. Favourites and connection params have no
  // column here, so the CSV leaves them out.
  for (const auto& e : entries) {
    out += fmt::format("{},{},{},{},{},{},{}\n", csv_export_field(e.name), csv_export_field(e.type),
                       csv_export_field(e.host), e.port, optional_field(e.username),
                       optional_field(e.password), optional_field(e.database));
  }
  return out;
}

// Without ids it loads every source, newest first. With ids it loads the matching rows in whatever
// order the database returns them, and an id that matches nothing is passed over without an error.
// failure_code starts the text of the query errors, so each caller reports under its own code.
Result<std::vector<records::ExportDataSource>> load_export_records(
    const Context& ctx, database::Connection& conn, const std::optional<std::vector<std::string>>& ids,
    std::string_view failure_code, bool with_templates, bool log_bundle) {
  // The same columns and decoding as the list the front end shows, so that both leave out the
  // same rows.
  const std::string kSelect = fmt::format("SELECT {} FROM datasources", records::data_source_columns(true));
  Result<std::vector<database::Row>> rows = std::vector<database::Row>{};
  if (!ids) {
    rows = conn.fetch_all(fmt::format("{} ORDER BY created_at DESC", kSelect));
  } else {
    // An empty list is refused rather than read as "all"; only an absent list means that.
    if (ids->empty()) return err("NO_DATASOURCES_SELECTED");
    std::string sql = fmt::format("{} WHERE id IN (", kSelect);
    // Three ids give "?,?,?". The ids are bound as values below and do not become part of the SQL
    // text.
    for (std::size_t i = 0; i < ids->size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    auto stmt = conn.prepare(sql);
    if (!stmt) return errf("{}: {}", failure_code, stmt.error());
    for (std::size_t i = 0; i < ids->size(); ++i) {
      if (auto b = stmt->bind(static_cast<int>(i + 1), (*ids)[i]); !b)
        return errf("{}: {}", failure_code, b.error());
    }
    rows = stmt->fetch_all();
  }
  if (!rows) return errf("{}: {}", failure_code, rows.error());

  std::vector<records::ExportDataSource> out;
  std::vector<std::string> row_ids;
  std::string unreadable;  // the sources whose password does not open, as the error lists them
  std::size_t unreadable_count = 0;
  for (const auto& row : *rows) {
    auto decoded = records::data_source_from_row(row);
    if (!decoded) {
      records::log_skipped_data_source(row, decoded.error());
      continue;
    }
    // The initialisers are positional and must follow the order of the struct's fields. The
    // password and the templates start empty and are filled in further down. The name is copied,
    // not moved, because the messages below still need it.
    records::ExportDataSource record{decoded->name,     decoded->type, decoded->host,     decoded->port,
                                     decoded->username, std::nullopt,  decoded->database, {},
                                     decoded->params};
    // An export that left a password out would look whole and import as a source that cannot
    // sign in: every source whose password does not open is named, and nothing is exported.
    auto stored = records::optional_text_column(row, "password");
    auto opened = stored ? open_password(ctx, std::move(*stored))
                         : Result<std::optional<std::string>>(Err{std::move(stored).error()});
    if (opened) {
      record.password = std::move(*opened);
    } else {
      log::warn(kLogTarget, "The saved password of data source {} ({}) cannot be exported: {}",
                decoded->name, decoded->id, opened.error());
      // Builds the list for the final error, such as "A" (1), "B" (2). The loop carries on after a
      // failure so that a single error names all the sources to be fixed.
      fmt::format_to(std::back_inserter(unreadable), "{}\"{}\" ({})", unreadable_count == 0 ? "" : ", ",
                     decoded->name, decoded->id);
      ++unreadable_count;
    }
    out.push_back(std::move(record));
    // Grows in step with out, so row_ids[i] is the id of out[i]; the favourites are matched
    // through that index. The id is moved only here, after its last use in the messages.
    row_ids.push_back(std::move(decoded->id));
  }
  if (unreadable_count != 0) {
    return errf(
        "PASSWORD_UNREADABLE: the saved passwords of {} data sources cannot be opened with this "
        "installation's secret key (enter them again, or leave these sources out): {}",
        unreadable_count, unreadable);
  }
  if (!with_templates || out.empty()) return out;

  // Favourites go with the data source they belong to, by id: two sources of the same name
  // each keep their own.
  std::unordered_map<std::string, std::vector<records::ExportTemplateItem>> by_source;
  // Reads the favourites of all sources, not just the chosen ones; those of other sources stay in
  // the map unused. The join drops favourites whose data source no longer exists.
  auto favs = conn.fetch_all(
      "SELECT f.datasource_id, f.object_type, f.object_name, f.object_path, f.navigation_metadata, ds.name "
      "AS ds_name "
      "FROM favorites f JOIN datasources ds ON f.datasource_id = ds.id");
  if (favs) {  // a failing favourites query exports no templates
    for (const auto& row : *favs) {
      auto source = row.text("datasource_id");
      auto type = row.text("object_type");
      auto name = row.text("object_name");
      auto path = row.text("object_path");
      auto nav = row.optional_text("navigation_metadata");
      auto ds_name = row.text("ds_name");
      // A column that cannot be read skips this one favourite. Null navigation metadata is no
      // failure: nav then holds an empty optional, which is passed on as an empty string.
      if (!source || !type || !name || !path || !nav || !ds_name) continue;
      if (log_bundle)
        log::info(kLogTarget, "[Bundle] fav_row: ds_name={}, obj={}/{}", *ds_name, *type, *name);
      by_source[*source].push_back(records::template_item_from_favourite(
          std::move(*type), std::move(*name), std::move(*path), nav->value_or("")));
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (auto it = by_source.find(row_ids[i]); it != by_source.end()) {
      out[i].templates = std::move(it->second);
      by_source.erase(it);  // an id listed twice carries its favourites once
    }
    if (log_bundle)
      log::info(kLogTarget, "[Bundle] export ds: name={}, templates={}", out[i].name,
                out[i].templates.size());
  }
  return out;
}

asio::awaitable<Result<std::string>> export_data_sources(Context ctx,
                                                         std::optional<std::vector<std::string>> ids,
                                                         records::ExportFormat format) {
  auto pool = co_await pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  auto fail = [](const std::string& e) { return errf("QUERY_DATASOURCES_FAILED: {}", e); };
  auto job = [ctx, ids = std::move(ids), format](database::Connection& c) -> Result<std::string> {
    const bool json = format == records::ExportFormat::json;
    // The json flag doubles as with_templates, so the favourites query is not run for a CSV export
    // that could not hold them.
    auto records = VN_TRY(load_export_records(ctx, c, ids, "QUERY_DATASOURCES_FAILED", json, false));
    // Also reached when rows were found but none of them could be decoded.
    if (records.empty()) return err("NO_DATASOURCES_TO_EXPORT");
    // Taken now because the JSON branch moves the records away before the log line needs their
    // number.
    const std::size_t count = records.size();
    std::string text;
    if (json) {
      records::ExportFile file{std::string(records::kExportFormatVersion), text::rfc3339_local_now(),
                               std::move(records)};
      text = records::export_file_pretty(file);
    } else {
      text = write_data_source_csv(records);
    }
    log::info(kLogTarget, "Exported {} datasources", count);
    return text;
  };
  co_return co_await on_connection(ctx.database, std::move(job), fail);
}

// The CSV form explains its columns in lines starting with # and uses the same header as
// write_data_source_csv. exported_at appears only in the JSON form.
std::string import_template(records::ExportFormat format, std::string_view exported_at) {
  if (format == records::ExportFormat::csv) {
    return "# Data Source Import Template\n"
           "# name: Data source name (required)\n"
           "# type: Data source type - mysql/redis/kafka (required)\n"
           "# host: Host address (required)\n"
           "# port: Port number (required)\n"
           "# username: Username (optional)\n"
           "# password: Password (optional)\n"
           "# database: Database name (optional)\n"
           "#\n"
           "name,type,host,port,username,password,database\n"
           "MySQL Example,mysql,192.168.1.100,3306,root,<your_password>,mydb\n"
           "Redis Example,redis,192.168.1.101,6379,,<your_password>,0\n"
           "Kafka Example,kafka,192.168.1.102,9092,,,\n";
  }
  records::ExportFile file;
  file.version = std::string(records::kExportFormatVersion);
  file.exported_at = std::string(exported_at);
  // The same three examples as in the CSV text, to be changed together. A field left empty there
  // is nullopt here, like the Redis username.
  file.datasources = {
      {"MySQL Example", "mysql", "192.168.1.100", 3306, "root", "<your_password>", "mydb", {}},
      {"Redis Example", "redis", "192.168.1.101", 6379, std::nullopt, "<your_password>", "0", {}},
      {"Kafka Example", "kafka", "192.168.1.102", 9092, std::nullopt, std::nullopt, std::nullopt, {}},
  };
  return records::export_file_pretty(file);
}

}  // namespace vn::registry
