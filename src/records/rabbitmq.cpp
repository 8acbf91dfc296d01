/*
 * Reads RabbitMQ answers that are lists of objects, and writes such lists as JSON. The three
 * readers share one template, which walks the array element by element; the first error ends the
 * read and drops the elements already gathered.
 */
#include "records/rabbitmq.h"

#include "json/reader.h"
#include "json/unexpected.h"

namespace vn::records {

namespace {

// An array of objects: the array form that other records accept is refused for these answers.
template <class T>
Result<std::vector<T>> read_object_list(std::string_view body) {
  json::Reader r(body);
  std::vector<T> out;
  VN_TRY(r.open(true, false, "a sequence"));
  bool first = true;
  while (VN_TRY(r.next_element(first))) {
    // This must come before json::read, which would accept an array as a record's values by
    // position. So [["a"]] is refused here, while an element starting with an object goes on to be
    // read.
    if (r.peek_nonws() == '[') {
      static const std::string expected = std::string("struct ") + std::string(json::Record<T>::name);
      return r.peek_error(json::invalid_type("sequence", expected));
    }
    T element{};
    VN_TRY(json::read(r, element));
    out.push_back(std::move(element));
  }
  r.leave();
  VN_TRY(r.end_seq());
  // Refuses further text after the closing bracket of the list.
  VN_TRY(r.end());
  return out;
}

}  // namespace

Result<std::vector<RabbitMQQueue>> read_rabbitmq_queues(std::string_view body) {
  return read_object_list<RabbitMQQueue>(body);
}

Result<std::vector<RabbitMQExchange>> read_rabbitmq_exchanges(std::string_view body) {
  return read_object_list<RabbitMQExchange>(body);
}

Result<std::vector<RabbitMQMessage>> read_rabbitmq_messages(std::string_view body) {
  return read_object_list<RabbitMQMessage>(body);
}

std::string rabbitmq_queues_json(const std::vector<RabbitMQQueue>& queues) {
  return json::to_text(queues);
}

std::string rabbitmq_exchanges_json(const std::vector<RabbitMQExchange>& exchanges) {
  return json::to_text(exchanges);
}

std::string rabbitmq_messages_json(const std::vector<RabbitMQMessage>& messages) {
  return json::to_text(messages);
}

}  // namespace vn::records
