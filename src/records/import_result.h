/*
 * Holds two replies, one for an import and one for its preview, each a set of counts with a list
 * of per-entry items, and the descriptors that give their members camelCase JSON keys. The structs
 * are plain data: nothing here derives the counts from the lists, so the code that fills them must
 * keep the two in step.
 */
#pragma once

// The replies of importing and previewing a data-source list. Absent optional values are left
// out altogether, never written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace vn::records {

struct ImportResultItem {
  std::optional<std::string> id;
  std::string name;
  // Plain text rather than an enum, so the compiler does not catch a misspelt status.
  std::string status;  // "imported", "renamed", "skipped" or "failed"
  std::optional<std::string> message;
  std::optional<std::string> new_name;

  // Compares member by member; an absent optional differs from one that holds an empty text.
  bool operator==(const ImportResultItem&) const = default;
};

struct ImportResult {
  // Starts true and is not tied to failed_count, so a reply that should report failure must set it
  // to false.
  bool success = true;
  std::uint32_t imported_count = 0;
  std::uint32_t skipped_count = 0;
  std::uint32_t failed_count = 0;
  std::vector<ImportResultItem> details;
};

struct ImportPreviewItem {
  std::uint32_t index = 0;  // from 1
  std::string name;
  std::string type;
  std::string host;
  // As wide as the port of an export record, so a number above 65535, such as 70000, can still be
  // held here.
  std::uint32_t port = 0;
  // Starts false, so an entry counts as valid only once it is marked so. The conflict members are
  // separate from it and do not change it.
  bool is_valid = false;
  std::optional<std::string> error_message;
  std::optional<std::string> conflict_type;
  std::optional<std::string> conflict_datasource_id;

  bool operator==(const ImportPreviewItem&) const = default;
};

struct ImportPreview {
  std::uint32_t total_count = 0;
  std::uint32_t valid_count = 0;
  std::uint32_t invalid_count = 0;
  std::uint32_t conflict_count = 0;
  std::vector<ImportPreviewItem> items;
};

}  // namespace vn::records

// An item with only a name "a" and the status "skipped" is written with just those two keys, so a
// receiver has to test whether the others are present.
template <>
struct vn::json::Record<vn::records::ImportResultItem> {
  using I = vn::records::ImportResultItem;
  static constexpr std::string_view name = "ImportResultItem";
  static constexpr auto fields =
      std::tuple{field("id", &I::id, omit_if_none), field("name", &I::name), field("status", &I::status),
                 field("message", &I::message, omit_if_none), field("newName", &I::new_name, omit_if_none)};
};

// No member is marked for omission, so zero counts and an empty `details` are still written.
template <>
struct vn::json::Record<vn::records::ImportResult> {
  using R = vn::records::ImportResult;
  static constexpr std::string_view name = "ImportResult";
  static constexpr auto fields =
      std::tuple{field("success", &R::success), field("importedCount", &R::imported_count),
                 field("skippedCount", &R::skipped_count), field("failedCount", &R::failed_count),
                 field("details", &R::details)};
};

// `isValid` is written even when false; only the three optional texts can be missing.
template <>
struct vn::json::Record<vn::records::ImportPreviewItem> {
  using P = vn::records::ImportPreviewItem;
  static constexpr std::string_view name = "ImportPreviewItem";
  static constexpr auto fields = std::tuple{
      field("index", &P::index),
      field("name", &P::name),
      field("type", &P::type),
      field("host", &P::host),
      field("port", &P::port),
      field("isValid", &P::is_valid),
      field("errorMessage", &P::error_message, omit_if_none),
      field("conflictType", &P::conflict_type, omit_if_none),
      field("conflictDatasourceId", &P::conflict_datasource_id, omit_if_none),
  };
};

template <>
struct vn::json::Record<vn::records::ImportPreview> {
  using P = vn::records::ImportPreview;
  static constexpr std::string_view name = "ImportPreview";
  static constexpr auto fields =
      std::tuple{field("totalCount", &P::total_count), field("validCount", &P::valid_count),
                 field("invalidCount", &P::invalid_count), field("conflictCount", &P::conflict_count),
                 field("items", &P::items)};
};
