#pragma once

// Data-source list files (CSV or JSON): reading them, previewing them against the saved data
// sources, and importing their entries with their favourites.

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "records/export_file.h"
#include "records/import_result.h"
#include "registry/context.h"

namespace vn::registry {

using EntryList = std::vector<records::ExportDataSource>;

// CSV: comment and blank lines before the header are skipped, header names are matched
// case-insensitively and trimmed; a quoted field may hold commas and doubled quotes, and line
// feeds when its closing quote ends the field; a quote that is not closed so runs to the end of
// its line. Blanks outside the quotes are trimmed. Never throws, whatever the bytes.
Result<EntryList> parse_data_source_csv(std::string_view text);
// JSON: an array of entries, or an object whose `datasources` is one.
Result<EntryList> parse_data_source_json(std::string_view text);
// The whole file as UTF-8 ("READ_FILE_FAILED: {}": also a folder, a device, a file over
// kMaxInputFileBytes); a name ending in .csv (any case) is read as CSV, anything else as JSON.
Result<EntryList> read_data_source_list(const std::string& file_path);

asio::awaitable<Result<records::ImportPreview>> preview_import_file(Context ctx, std::string file_path);

// Reads the file and imports its entries.
asio::awaitable<Result<records::ImportResult>> import_data_source_list(Context ctx, std::string file_path,
                                                                       records::ImportOptions options);
// Imports entries already read (a team bundle hands its list over in memory). Each entry is
// stored in its own transaction: under `overwrite` the old source goes only when the new one
// is stored.
asio::awaitable<Result<records::ImportResult>> import_entries(Context ctx, EntryList entries,
                                                              records::ImportOptions options);

}  // namespace vn::registry
