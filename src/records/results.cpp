/*
 * Condenses an opened export file into one summary per data source plus overall totals, in a
 * single pass.
 */
#include "records/results.h"

namespace vn::records {

TeamBundlePreview team_bundle_preview(const ExportFile& file) {
  TeamBundlePreview preview;
  preview.datasources.reserve(file.datasources.size());
  for (const auto& source : file.datasources) {
    const auto count = static_cast<std::uint32_t>(source.templates.size());
    preview.datasources.push_back({source.name, source.type, source.host, source.port, count});
    // Sources with 3 and 2 templates bring this to 5.
    preview.total_templates += count;
  }
  preview.total_datasources = static_cast<std::uint32_t>(file.datasources.size());
  return preview;
}

}  // namespace vn::records
