/*
 * Turns a record's level name, target and message into a JSON object and hands it to the emit
 * callback; its time is left out.
 */
#include "log/forward_sink.h"

#include "json/writer.h"

namespace vn::log {

std::string log_event_payload(const Record& record) {
  json::Writer w;
  w.begin_object();
  w.key("level");
  w.write_string(level_name(record.level));
  w.key("target");
  w.write_string(record.target);
  w.key("message");
  w.write_string(record.message);
  w.end_object();
  return w.take();
}

void ForwardSink::write(const Record& record) {
  if (emit_) emit_(kLogEventName, log_event_payload(record));
}

}  // namespace vn::log
