/*
 * Works out how long a sync took and turns progress and health records into JSON text. Most
 * serialisers hand the record to json::to_text; only the creation check's payload is assembled by
 * hand.
 */
#include "records/sync_events.h"

#include <nlohmann/json.hpp>

#include "json/writer.h"
#include "text/time.h"

namespace vn::records {

std::optional<std::uint64_t> sync_duration_ms(std::string_view start_time, std::string_view end_time) {
  const auto start = text::parse_rfc3339_epoch(start_time);
  const auto end = text::parse_rfc3339_epoch(end_time);
  if (!start || !end) return std::nullopt;
  std::int64_t seconds = end->seconds - start->seconds;
  std::int64_t nanos = static_cast<std::int64_t>(end->nanos) - static_cast<std::int64_t>(start->nanos);
  // Borrows a second so that `nanos` is not negative: 10.9 s to 12.1 s starts as 2 s and
  // -800000000 ns, becomes 1 s and 200000000 ns, and yields 1200 ms.
  if (nanos < 0) {
    --seconds;
    nanos += 1'000'000'000;
  }
  // Tested after the borrow, so an end only 1 ms before the start, by now -1 s, also counts as 0.
  if (seconds < 0) return 0;
  const std::int64_t millis = seconds * 1000 + nanos / 1'000'000;
  return static_cast<std::uint64_t>(millis);
}

std::string health_event_payload(const std::vector<DatasourceHealthEvent>& events) {
  return json::to_text(events);
}

std::string created_health_event_payload(const DatasourceHealthEvent& event) {
  // nlohmann's default object sorts its keys, so the order of these assignments has no effect.
  nlohmann::json element = nlohmann::json::object();
  element["id"] = event.id;
  element["status"] = event.status;
  element["checked_at"] = event.checked_at;
  json::Writer w;
  w.begin_array();
  w.write_value(element);
  w.end_array();
  return w.take();
}

std::string sync_progress_json(const SyncProgress& progress) {
  return json::to_text(progress);
}

std::string optional_sync_progress_json(const std::optional<SyncProgress>& progress) {
  return json::to_text(progress);
}

std::string sync_progress_list_json(const std::vector<SyncProgress>& progress) {
  return json::to_text(progress);
}

}  // namespace vn::records
