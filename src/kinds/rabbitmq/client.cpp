#include "kinds/rabbitmq/client.h"

#include <cstdlib>
#include <variant>

#include <fmt/format.h>

namespace vn::kinds::rabbitmq {
namespace {

net::HttpRequest make_request(const RabbitMQConfig& c, std::string method, std::string path,
                              const HttpTimings& timings) {
  net::HttpRequest r = net::request_to(c.host, c.port, c.params, c.proxy, timings.limit, timings.deadline);
  r.method = std::move(method);
  r.path = std::move(path);
  r.username = c.username;  // always, an empty password included
  r.password = c.password;
  return r;
}

Result<net::HttpResponse> head_of(net::HttpOutcome outcome, std::string_view send_prefix,
                                  const HttpTimings& timings) {
  if (auto* response = std::get_if<net::HttpResponse>(&outcome)) return std::move(*response);
  auto& failure = std::get<net::HttpFailure>(outcome);
  if (failure.kind == net::HttpFailureKind::build) return Err{std::move(failure.text)};
  if (failure.kind == net::HttpFailureKind::deadline)
    return Err{"Connection timed out after " + net::duration_text(timings.deadline)};
  return Err{std::string(send_prefix) + failure.text};
}

// One request of a listing: "Failed to get {what}: {}", the status check, "Failed to parse {what}: {}".
template <class T>
asio::awaitable<Result<std::vector<T>>> fetch_list(net::HttpRequest request, std::string_view what,
                                                   Result<std::vector<T>> (*read)(std::string_view),
                                                   HttpTimings timings) {
  auto head = head_of(co_await net::http_request(std::move(request)), fmt::format("Failed to get {}: ", what),
                      timings);
  if (!head) co_return Err{std::move(head).error()};
  if (auto refused = rabbitmq_status_error(head->status)) co_return Err{std::move(*refused)};
  if (head->body_error) co_return errf("Failed to parse {}: {}", what, *head->body_error);
  auto list = read(head->body);
  if (!list) co_return errf("Failed to parse {}: error decoding response body: {}", what, list.error());
  co_return std::move(*list);
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string vhost_from_database(const std::optional<std::string>& database) {
  return database && !database->empty() ? *database : "/";
}

std::string default_username() {
  return env_or("VARNITUDE_RABBITMQ_DEFAULT_USER", "guest");
}
std::string default_password() {
  return env_or("VARNITUDE_RABBITMQ_DEFAULT_PASSWORD", "guest");
}

std::string username_or_default(const std::optional<std::string>& username) {
  return username && !username->empty() ? *username : default_username();
}
std::string password_or_default(const std::optional<std::string>& password) {
  return password && !password->empty() ? *password : default_password();
}

std::optional<std::string> rabbitmq_status_error(long status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 401) return "Authentication failed: invalid username or password";
  if (status == 404)
    return "Resource not found: please check if Management plugin is enabled and vhost is correct";
  return fmt::format("Request failed: HTTP {}", net::http_status_text(status));
}

std::string encode_path_segment(std::string_view text) {
  return net::percent_encode(text);
}

asio::awaitable<Result<std::vector<records::RabbitMQQueue>>> list_rabbitmq_queues(RabbitMQConfig config,
                                                                                  HttpTimings timings) {
  auto request = make_request(config, "GET", "/api/queues/" + encode_path_segment(config.vhost), timings);
  co_return co_await fetch_list<records::RabbitMQQueue>(std::move(request), "queues",
                                                        &records::read_rabbitmq_queues, timings);
}

asio::awaitable<Result<std::vector<records::RabbitMQExchange>>> list_rabbitmq_exchanges(RabbitMQConfig config,
                                                                                        HttpTimings timings) {
  auto request = make_request(config, "GET", "/api/exchanges/" + encode_path_segment(config.vhost), timings);
  auto list = co_await fetch_list<records::RabbitMQExchange>(std::move(request), "exchanges",
                                                             &records::read_rabbitmq_exchanges, timings);
  if (!list) co_return list;
  std::erase_if(*list, [](const records::RabbitMQExchange& e) { return e.name.empty(); });
  co_return list;
}

asio::awaitable<Result<std::vector<records::RabbitMQMessage>>> peek_rabbitmq_messages(
    RabbitMQConfig config, std::string queue, std::optional<std::int32_t> count, HttpTimings timings) {
  auto request = make_request(
      config, "POST",
      fmt::format("/api/queues/{}/{}/get", encode_path_segment(config.vhost), encode_path_segment(queue)),
      timings);
  request.json_body = fmt::format(R"({{"ackmode":"ack_requeue_true","count":{},"encoding":"auto"}})",
                                  count.value_or(kDefaultPeekCount));
  co_return co_await fetch_list<records::RabbitMQMessage>(std::move(request), "messages",
                                                          &records::read_rabbitmq_messages, timings);
}

asio::awaitable<Result<net::HttpResponse>> rabbitmq_overview(RabbitMQConfig config, HttpTimings timings) {
  auto request = make_request(config, "GET", "/api/overview", timings);
  co_return head_of(co_await net::http_request(std::move(request)), "Connection failed: ", timings);
}

}  // namespace vn::kinds::rabbitmq
