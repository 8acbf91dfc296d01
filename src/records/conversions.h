#pragma once

// Item-by-item conversions of raw lists (client-library items, local rows) into reply records
// and texts. None of them rejects an item: bytes that are not text are rendered, unparsable
// texts become null.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/redis.h"
#include "records/results.h"
#include "records/sync_events.h"

namespace vn::records {

// One record fetched from a Kafka partition.
struct KafkaRecordView {
  std::optional<std::string_view> key;
  std::optional<std::string_view> value;
  std::int64_t timestamp_ms = 0;  // as the broker stores it
  std::int64_t offset = 0;
};

// `key` null when absent or not UTF-8, `value` lossy (empty when absent), `timestamp` as local
// date and time. A time stamp whose local form cannot be made is written as the UTC form.
KafkaMessage kafka_message_from_record(const KafkaRecordView& record, std::int32_t partition);

struct KafkaTopicView {
  std::string name;
  std::set<std::int32_t> partitions;
};
std::vector<std::string> kafka_topic_names(const std::vector<KafkaTopicView>& topics);

// Set members and list items: hex-tagged ("(HEX) 00ff" for bytes that are not UTF-8).
std::string redis_value_text(std::string_view bytes);
// The id and each field and value hex-tagged; an odd last field gets the empty value.
RedisStreamEntry redis_stream_entry_from_reply(std::string_view id, const std::vector<std::string>& flat);
// Key names escaped ("a\xff" for the bytes 61 FF); valid UTF-8 unchanged.
std::vector<std::string> redis_key_names_text(const std::vector<std::string>& names);

// The data sources of the entries that are `in_progress`, in the order given.
std::vector<std::string> running_sync_ids(const std::vector<SyncProgress>& progress);

// One row of a column-comment lookup: the column name and the comment (NULL: absent), as bytes.
struct ColumnCommentRow {
  std::string column_name;
  std::optional<std::string> comment;
};
// Keys lossy then lower-cased (full Unicode); a later row with the same key replaces the value.
std::map<std::string, std::optional<std::string>> column_comment_map(
    const std::vector<ColumnCommentRow>& rows);

// Stored names lower-cased (full Unicode), for the import's conflict test.
std::set<std::string> existing_name_set(const std::vector<std::string>& names);

// The last result set that has rows; empty when none has.
template <class Row>
std::vector<Row> last_non_empty_result_set(std::vector<std::vector<Row>> sets) {
  for (auto it = sets.rbegin(); it != sets.rend(); ++it) {
    if (!it->empty()) return std::move(*it);
  }
  return {};
}

}  // namespace vn::records
