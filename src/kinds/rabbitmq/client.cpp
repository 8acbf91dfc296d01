/*
 * Talks to the RabbitMQ management HTTP API and turns its answers into record lists, a version
 * text or a failure text. A request is built with the account and time limits, sent, and its
 * outcome sorted into a response or a transport failure; after that the status is judged first,
 * then whether the body could be read, then its JSON. The overview call stops before the status
 * check and leaves the rest to its caller. Peeking needs the queue's type before it may ask for
 * messages.
 */
#include "kinds/rabbitmq/client.h"

#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "json/reader.h"

namespace vn::kinds::rabbitmq {
namespace {

// `path` goes into the request as it is, so callers encode the virtual host and queue names before
// they build it.
net::HttpRequest make_request(const RabbitMQConfig& c, std::string method, std::string path,
                              const HttpTimings& timings) {
  net::HttpRequest r = net::request_to(c.host, c.port, c.params, c.proxy, timings.limit, timings.deadline);
  r.method = std::move(method);
  r.path = std::move(path);
  r.username = c.username;  // always, an empty password included
  r.password = c.password;
  return r;
}

// A response of any status counts as success here; judging it is left to rabbitmq_status_error.
// `timings` must be the value the request was built with, since the timeout text is made from its
// deadline.
Result<net::HttpResponse> head_of(net::HttpOutcome outcome, std::string_view send_prefix,
                                  const HttpTimings& timings) {
  if (auto* response = std::get_if<net::HttpResponse>(&outcome)) return std::move(*response);
  auto& failure = std::get<net::HttpFailure>(outcome);
  // The text of a request that could not be built stands alone: nothing was sent, so the send
  // prefix would mislead.
  if (failure.kind == net::HttpFailureKind::build) return Err{std::move(failure.text)};
  if (failure.kind == net::HttpFailureKind::deadline)
    return Err{"Connection timed out after " + net::duration_text(timings.deadline)};
  return Err{std::string(send_prefix) + failure.text};
}

// One request of a listing: "Failed to get {what}: {}", the status check, "Failed to parse {what}: {}".
template <class T>
asio::awaitable<Result<std::vector<T>>> fetch_list(net::HttpRequest request, std::string_view what,
                                                   Result<std::vector<T>> (*read)(std::string_view),
                                                   HttpTimings timings, std::string_view vhost) {
  // `what` and `vhost` are views held across this wait, so the caller must keep their text alive
  // until the list is returned. For "queues" the prefix is "Failed to get queues: ".
  auto head = head_of(co_await net::http_request(std::move(request)), fmt::format("Failed to get {}: ", what),
                      timings);
  if (!head) co_return Err{std::move(head).error()};
  // The status comes before body_error, so a refusal is still told as one when its body could not
  // be read.
  if (auto refused = rabbitmq_status_error(head->status, head->body, vhost)) co_return Err{std::move(*refused)};
  if (head->body_error) co_return errf("Failed to parse {}: {}", what, *head->body_error);
  auto list = read(head->body);
  if (!list) co_return errf("Failed to parse {}: error decoding response body: {}", what, list.error());
  co_return std::move(*list);
}

// The `reason` of a refusal's body ({"error": ..., "reason": ...}), and its `error`.
struct Refusal {
  // Either text stays empty when its key is absent or is not a string.
  std::string error;
  std::string reason;
};
// Gives none for an empty body, one over 65,536 bytes, or one that is not a JSON object; the
// caller then words the failure from the status alone.
std::optional<Refusal> refusal_of(std::string_view body) {
  // A refusal is a short object; a body of another kind is not looked into.
  if (body.empty() || body.size() > 64 * 1024) return std::nullopt;
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  Refusal r;
  if (auto e = doc->find("error"); e != doc->end() && e->is_string()) r.error = e->get<std::string>();
  if (auto why = doc->find("reason"); why != doc->end() && why->is_string()) r.reason = why->get<std::string>();
  // A refusal that is returned has at least one text. With only `error` given, `reason` is empty,
  // so users of it must check.
  if (r.error.empty() && r.reason.empty()) return std::nullopt;
  return r;
}

// The queue's `type`, from GET /api/queues/{vhost}/{queue}; none when the answer names none.
asio::awaitable<Result<std::optional<std::string>>> queue_type(const RabbitMQConfig& config, const std::string& queue,
                                                               const HttpTimings& timings) {
  // Both names are encoded because a slash inside one would add a path segment: queue "a/b" on
  // virtual host "/" becomes /api/queues/%2F/a%2Fb.
  auto request = make_request(
      config, "GET",
      fmt::format("/api/queues/{}/{}?columns=type", encode_path_segment(config.vhost), encode_path_segment(queue)),
      timings);
  // The wording is that of messages, not of a queue, because this lookup is the first step of a
  // peek and its failure is shown as the peek's.
  auto head = head_of(co_await net::http_request(std::move(request)), "Failed to get messages: ", timings);
  if (!head) co_return Err{std::move(head).error()};
  if (auto refused = rabbitmq_status_error(head->status, head->body, config.vhost))
    co_return Err{std::move(*refused)};
  if (head->body_error) co_return errf("Failed to parse messages: {}", *head->body_error);
  auto doc = json::parse(head->body);
  if (!doc || !doc->is_object())
    co_return err("Failed to parse messages: error decoding response body: the queue is not a JSON object");
  auto type = doc->find("type");
  // A missing type is a success without a value, not a failure; the peek then goes on to read the
  // queue.
  if (type == doc->end() || !type->is_string()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(type->get<std::string>());
}

// The fallback serves only an unset variable: one set to empty text gives empty text. The value is
// copied, as getenv's storage may change later.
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
// User name and password are settled separately: a source naming user "app" and no password gets
// "app" with the default password.
std::string password_or_default(const std::optional<std::string>& password) {
  return password && !password->empty() ? *password : default_password();
}

// Redirects count as refusals too, since only 200 to 299 gives none. The connector's connection
// test dereferences the result after its own check of that same range, so the two ranges must stay
// alike.
std::optional<std::string> rabbitmq_status_error(long status, std::string_view body, std::string_view vhost) {
  if (status >= 200 && status <= 299) return std::nullopt;
  const std::optional<Refusal> refusal = refusal_of(body);
  // The server answers a refused login with "not_authorized", and a login it took for a user who
  // may not do what was asked with "not_authorised" and the reason.
  if ((status == 401 || status == 403) && refusal && refusal->error == "not_authorised") {
    // A view into `refusal`, which outlives it; cutting the prefix below moves the view and leaves
    // the text alone.
    std::string_view reason = refusal->reason;
    if (reason == "Not management user")
      return "Access refused: the user has no management tag (the management API takes users tagged "
             "management, policymaker, monitoring or administrator)";
    if (reason == "User not authorised to access virtual host")
      return fmt::format("Access refused: the user has no permissions on the virtual host '{}'", vhost);
    constexpr std::string_view kAccessRefused = "ACCESS_REFUSED - ";
    // "ACCESS_REFUSED - no access to q" becomes "Access refused: no access to q". A reason shorter
    // than the prefix is compared whole and kept.
    if (reason.substr(0, kAccessRefused.size()) == kAccessRefused) reason.remove_prefix(kAccessRefused.size());
    if (reason.empty()) reason = "the user may not do what was asked";
    return fmt::format("Access refused: {}", reason);
  }
  // Must follow the "not_authorised" branch, which can also arrive as 401 and would otherwise be
  // told as a wrong password.
  if (status == 401) return "Authentication failed: invalid username or password";
  if (status == 404)
    return "Resource not found: please check if Management plugin is enabled and vhost is correct";
  if (refusal && !refusal->reason.empty())
    return fmt::format("Request failed: HTTP {}: {}", net::http_status_text(status), refusal->reason);
  return fmt::format("Request failed: HTTP {}", net::http_status_text(status));
}

// Takes one segment, never a whole path: its slashes are encoded as well.
std::string encode_path_segment(std::string_view text) {
  return net::percent_encode(text);
}

asio::awaitable<Result<std::vector<records::RabbitMQQueue>>> list_rabbitmq_queues(RabbitMQConfig config,
                                                                                  HttpTimings timings) {
  // The turn is held by this local until the coroutine ends, so it covers both the wait for the
  // answer and its parsing. Without a named variable it would be given up at once.
  const runtime::KeyedTurns::Turn turn = co_await net::wait_for_listing_turn(config.host, config.port);
  auto request = make_request(config, "GET", "/api/queues/" + encode_path_segment(config.vhost), timings);
  co_return co_await fetch_list<records::RabbitMQQueue>(std::move(request), "queues",
                                                        &records::read_rabbitmq_queues, timings, config.vhost);
}

asio::awaitable<Result<std::vector<records::RabbitMQExchange>>> list_rabbitmq_exchanges(RabbitMQConfig config,
                                                                                        HttpTimings timings) {
  const runtime::KeyedTurns::Turn turn = co_await net::wait_for_listing_turn(config.host, config.port);
  auto request = make_request(config, "GET", "/api/exchanges/" + encode_path_segment(config.vhost), timings);
  auto list = co_await fetch_list<records::RabbitMQExchange>(std::move(request), "exchanges",
                                                             &records::read_rabbitmq_exchanges, timings,
                                                             config.vhost);
  if (!list) co_return list;
  // The default exchange has an empty name in AMQP, so it is dropped: "" and "amq.direct" leave
  // just "amq.direct".
  std::erase_if(*list, [](const records::RabbitMQExchange& e) { return e.name.empty(); });
  co_return list;
}

asio::awaitable<Result<std::vector<records::RabbitMQMessage>>> peek_rabbitmq_messages(
    RabbitMQConfig config, std::string queue, std::optional<std::int32_t> count, HttpTimings timings) {
  // No way of reading through the management API leaves a quorum queue's delivery counts as they
  // were (a reject counts too), so such a queue is not read at all.
  auto type = co_await queue_type(config, queue, timings);
  // A failed lookup ends the peek, because messages may be requested only once the type is known
  // not to be refused.
  if (!type) co_return Err{std::move(type).error()};
  // An absent type compares unequal to both names and so passes both checks.
  if (*type == "quorum") co_return Err{fmt::format(fmt::runtime(kQuorumPeekRefused), queue)};
  if (*type == "stream") co_return Err{fmt::format(fmt::runtime(kStreamPeekRefused), queue)};
  auto request = make_request(
      config, "POST",
      fmt::format("/api/queues/{}/{}/get", encode_path_segment(config.vhost), encode_path_segment(queue)),
      timings);
  // Doubled braces are fmt's escape for single ones. A count of 5 sends "count":5, an absent one
  // 10; the range is not checked here. Only a number is inserted, so nothing needs JSON escaping.
  request.json_body = fmt::format(R"({{"ackmode":"ack_requeue_true","count":{},"encoding":"auto"}})",
                                  count.value_or(kDefaultPeekCount));
  co_return co_await fetch_list<records::RabbitMQMessage>(std::move(request), "messages",
                                                          &records::read_rabbitmq_messages, timings, config.vhost);
}

// Callers must check the status, and body_error before they parse the body.
asio::awaitable<Result<net::HttpResponse>> rabbitmq_overview(RabbitMQConfig config, net::ProbeRead read,
                                                             HttpTimings timings) {
  auto request = make_request(config, "GET", "/api/overview", timings);
  net::set_probe_read(request, read);
  co_return head_of(co_await net::http_request(std::move(request)), "Connection failed: ", timings);
}

Result<std::string> rabbitmq_version_of(std::string_view answer) {
  json::Reader reader(answer);
  reader.check_skipped_values();  // refused as a whole parse of the answer would refuse it
  const bool object = reader.peek_nonws() == '{';
  // A key given twice counts by its last value; absent or null, the version is the empty text.
  std::string version;
  // Starts true so that an absent key passes, and is set anew at each occurrence: 5 followed by
  // "x" gives "x", while "x" followed by 5 fails.
  bool text = true;
  auto member = [&](std::string_view key) -> Result<void> {
    if (key != "rabbitmq_version") return reader.skip_value();
    // Without this, a later null would leave the earlier text standing.
    version.clear();
    const int next = reader.peek_nonws();
    // In JSON a value beginning with n can only be null. Another type is skipped and reported
    // after the loop, so a syntax error further on is told first.
    text = next == '"' || next == 'n';
    return next == '"' ? reader.read_string(version, "a string") : reader.skip_value();
  };
  // An answer that is not an object is still read to its end, so malformed JSON is reported as
  // such before the complaint about its kind.
  VN_TRY(object ? json::read_members(reader, member) : reader.skip_value());
  VN_TRY(reader.end());
  if (!object) return err("the answer is not a JSON object");
  if (!text) return err("rabbitmq_version is not a string");
  return version;
}

}  // namespace vn::kinds::rabbitmq
