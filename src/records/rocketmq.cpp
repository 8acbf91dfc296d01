/*
 * Writes one RocketMQ message straight from string views to the JSON writer, so its texts need not
 * be copied into a record first.
 */
#include "records/rocketmq.h"

#include "json/writer.h"

namespace vn::records {

void write_rocketmq_message(json::Writer& w, const RocketMQMessageView& m) {
  // The keys go in already quoted: a reply holds a thousand of these objects.
  auto text_or_null = [&w](std::optional<std::string_view> v) {
    // A present but empty text is written as a string, so it stays distinct from an absent one.
    if (v) {
      w.write_string(*v);
    } else {
      w.write_null();
    }
  };
  w.begin_object();
  // The raw literal includes the quotation marks, so a new key must bring its own.
  w.key_text(R"("queue_id")");
  w.write_int(m.queue_id);
  w.key_text(R"("queue_offset")");
  w.write_int(m.queue_offset);
  w.key_text(R"("born_timestamp")");
  w.write_string(m.born_timestamp);
  w.key_text(R"("body")");
  w.write_string(m.body);
  w.key_text(R"("topic")");
  w.write_string(m.topic);
  w.key_text(R"("tags")");
  text_or_null(m.tags);
  w.key_text(R"("keys")");
  text_or_null(m.keys);
  w.key_text(R"("store_timestamp")");
  w.write_string(m.store_timestamp);
  w.end_object();
}

}  // namespace vn::records
