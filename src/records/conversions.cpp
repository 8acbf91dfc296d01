/*
 * Turns items from Kafka, Redis and local rows into reply records and texts, one item at a time.
 * The text helpers differ in how they treat bytes that are not UTF-8: they are replaced,
 * hex-tagged or escaped, or the value is left null, depending on the field.
 */
#include "records/conversions.h"

#include "text/case.h"
#include "text/hex.h"
#include "text/time.h"
#include "text/utf8.h"

namespace vn::records {

KafkaMessage kafka_message_from_record(const KafkaRecordView& record, std::int32_t partition) {
  KafkaMessage m;
  m.partition = partition;
  m.offset = record.offset;
  const text::EpochTime when = text::epoch_time_from_millis(record.timestamp_ms);
  // The local form can be missing for a time stamp; the UTC form then takes its place, so the
  // message has a timestamp either way.
  auto local = text::local_date_time_text(when);
  m.timestamp = local ? std::move(*local) : text::date_time_text(text::utc_civil(when));
  // An invalid key is dropped to null, whereas an invalid value is kept in lossy form.
  if (record.key && text::is_valid_utf8(*record.key)) m.key = std::string(*record.key);
  if (record.value) m.value = text::to_utf8_lossy(*record.value);
  return m;
}

std::vector<std::string> kafka_topic_names(const std::vector<KafkaTopicView>& topics) {
  std::vector<std::string> names;
  names.reserve(topics.size());
  for (const auto& topic : topics) names.push_back(topic.name);
  return names;
}

std::string redis_value_text(std::string_view bytes) {
  return text::hex_tagged_text(bytes);
}

RedisStreamEntry redis_stream_entry_from_reply(std::string_view id, const std::vector<std::string>& flat) {
  RedisStreamEntry entry;
  entry.id = text::hex_tagged_text(id);
  // Rounds up for an odd count: five items make three entries, the last with an empty value.
  entry.fields.reserve((flat.size() + 1) / 2);
  for (std::size_t i = 0; i < flat.size(); i += 2) {
    entry.fields.push_back({text::hex_tagged_text(flat[i]),
                            i + 1 < flat.size() ? text::hex_tagged_text(flat[i + 1]) : std::string()});
  }
  return entry;
}

std::vector<std::string> redis_key_names_text(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(text::escaped_text(name));
  return out;
}

std::vector<std::string> running_sync_ids(const std::vector<SyncProgress>& progress) {
  std::vector<std::string> ids;
  for (const auto& p : progress) {
    if (p.status == SyncStatus::in_progress) ids.push_back(p.datasource_id);
  }
  return ids;
}

std::map<std::string, std::optional<std::string>> column_comment_map(
    const std::vector<ColumnCommentRow>& rows) {
  std::map<std::string, std::optional<std::string>> map;
  for (const auto& row : rows) {
    std::optional<std::string> comment;
    if (row.comment) comment = text::to_utf8_lossy(*row.comment);
    // Assignment, not insertion: for rows "ID" and "id" the later comment wins, even when it is
    // null.
    map[text::to_lower(text::to_utf8_lossy(row.column_name))] = std::move(comment);
  }
  return map;
}

std::set<std::string> existing_name_set(const std::vector<std::string>& names) {
  std::set<std::string> set;
  // Names that differ only in case fall together into one entry, so the set can be smaller than
  // the list. Look-ups must lower-case their name the same way.
  for (const auto& name : names) set.insert(text::to_lower(name));
  return set;
}

}  // namespace vn::records
