#pragma once

// Which cached objects a reader sees. A sync writes its new batch beside the source's last
// complete one and switches `datasources.sync_batch_id` to it at success, before the old rows
// go; readers see only the rows of that batch, so an object never shows twice and a half-written
// batch never shows. A source whose column is NULL (never switched) shows all its rows.

#include <string_view>

namespace vn::search {

// The condition on `mo` (metadata_objects) and `ds` (its data source).
inline constexpr std::string_view kCurrentBatch =
    "(ds.sync_batch_id IS NULL OR mo.sync_batch_id = ds.sync_batch_id)";

enum class VisibleObjects {
  inner,  // objects of existing sources only
  left,   // objects whose source row is gone count too
};

inline constexpr std::string_view visible_objects_join(VisibleObjects kind) {
  return kind == VisibleObjects::inner
             ? "JOIN datasources ds ON mo.datasource_id = ds.id AND (ds.sync_batch_id IS NULL OR "
               "mo.sync_batch_id = ds.sync_batch_id)"
             : "LEFT JOIN datasources ds ON mo.datasource_id = ds.id WHERE (ds.id IS NULL OR "
               "ds.sync_batch_id IS "
               "NULL OR mo.sync_batch_id = ds.sync_batch_id)";
}

}  // namespace vn::search
