#pragma once

// Writing data-source list files (CSV or JSON, passwords included, favourites as templates)
// and the ready-made import templates.

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "database/connection.h"
#include "records/arguments.h"
#include "records/export_file.h"
#include "registry/context.h"

namespace vn::registry {

// A value that holds a comma, a double quote or a line feed, in double quotes with inner quotes
// doubled; anything else unchanged.
std::string quote_csv_field(std::string_view value);
// The export's form of a field: also quoted when blanks at either end or a carriage return
// would otherwise be lost on reading, so an exported file reads back as the same entries.
std::string csv_export_field(std::string_view value);

// The CSV list file of these entries (header and one line per entry, each ended by a line feed).
std::string write_data_source_csv(const std::vector<records::ExportDataSource>& entries);

// The selected data sources with their passwords opened and their favourites attached by data
// source id. `failure_code` prefixes a failing query ("QUERY_DATASOURCES_FAILED", "QUERY_FAILED").
// "NO_DATASOURCES_SELECTED" for an empty id list; no rows is an empty list;
// "PASSWORD_UNREADABLE: {}" names, each as its quoted name and id, every selected source whose
// saved password does not open. With `log_bundle` the team bundle's log lines are written.
Result<std::vector<records::ExportDataSource>> load_export_records(
    const Context& ctx, database::Connection& conn, const std::optional<std::vector<std::string>>& ids,
    std::string_view failure_code, bool with_templates, bool log_bundle);

asio::awaitable<Result<std::string>> export_data_sources(Context ctx,
                                                         std::optional<std::vector<std::string>> ids,
                                                         records::ExportFormat format);

// The template's text; `exported_at` is the JSON form's time stamp.
std::string import_template(records::ExportFormat format, std::string_view exported_at);

}  // namespace vn::registry
