#pragma once

// The RabbitMQ management HTTP API: the connection record, the status check, the queue and
// exchange lists of one virtual host, the peek at a queue's head (messages put back), and the
// overview request the connector sends. Every call makes its own request.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "net/http_client.h"
#include "records/rabbitmq.h"

namespace vn::kinds::rabbitmq {

inline constexpr std::int32_t kDefaultPeekCount = 10;
inline constexpr std::int32_t kMaxPeekCount = 10'000;

struct RabbitMQConfig {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  std::string vhost = "/";
  std::optional<std::string> proxy;   // SOCKS5 "[user:password@]host:port"; none: direct
  std::optional<std::string> params;  // `scheme=https`, `ca=FILE`
};

// The virtual host a data source's `database` names: "/" when it is absent or empty. The sync and
// the browser both take it from here, so they list the same queues.
std::string vhost_from_database(const std::optional<std::string>& database);

// The account a new RabbitMQ installation creates, used where a data source names none.
// VARNITUDE_RABBITMQ_DEFAULT_USER and VARNITUDE_RABBITMQ_DEFAULT_PASSWORD replace it.
std::string default_username();
std::string default_password();
// The one account rule of every path of a source (browsing, the connection tests, the health
// pass, the sync): a user name or password that is absent or empty is the default account's.
// The connection test hands an unsaved password on as empty text, and the management API
// accepts no empty password, so an empty one can only mean "none given".
std::string username_or_default(const std::optional<std::string>& username);
std::string password_or_default(const std::optional<std::string>& password);

struct HttpTimings {
  std::chrono::milliseconds limit{10'000};
  std::chrono::milliseconds deadline{10'000};
};

// None for 2xx; otherwise the text of the refusal, from the status and the body's reason:
// - "Authentication failed: invalid username or password": the login was refused;
// - "Access refused: {}": the login stood but the user may not do what was asked (a user without
//   a management tag, without permissions on the virtual host `vhost`, or refused a queue), the
//   server's reason in the placeholder;
// - "Resource not found: ...";
// - "Request failed: HTTP {}", the server's reason after ": " when the body gives one.
std::optional<std::string> rabbitmq_status_error(long status, std::string_view body = {},
                                                 std::string_view vhost = {});

// Every byte but the unreserved ones as %XX.
std::string encode_path_segment(std::string_view text);

asio::awaitable<Result<std::vector<records::RabbitMQQueue>>> list_rabbitmq_queues(RabbitMQConfig config,
                                                                                  HttpTimings timings = {});
asio::awaitable<Result<std::vector<records::RabbitMQExchange>>> list_rabbitmq_exchanges(
    RabbitMQConfig config, HttpTimings timings = {});
// A quorum queue counts every message a peek reads as a delivery: its delivery limit would
// dead-letter or drop the messages after a few peeks, and the messages put back change places. A stream
// queue gives no message to a single read. Both are refused before any message is read.
inline constexpr std::string_view kQuorumPeekRefused =
    "Peeking is not offered for the quorum queue '{}': RabbitMQ counts every message a peek reads as a "
    "delivery, so peeks would dead-letter or drop its messages once the queue's delivery limit is "
    "reached, and change the order in which consumers get them";
inline constexpr std::string_view kStreamPeekRefused =
    "Peeking is not offered for the stream queue '{}': RabbitMQ gives no message of a stream queue to a "
    "single read";
// The queue's type first (GET /api/queues/{vhost}/{queue}), then the messages of a queue of
// another type.
asio::awaitable<Result<std::vector<records::RabbitMQMessage>>> peek_rabbitmq_messages(
    RabbitMQConfig config, std::string queue, std::optional<std::int32_t> count, HttpTimings timings = {});

// GET /api/overview: the response (any status; a 2xx one read as `read` says), or "Connection
// timed out after 10 seconds", "Connection failed: {}".
asio::awaitable<Result<net::HttpResponse>> rabbitmq_overview(RabbitMQConfig config, net::ProbeRead read,
                                                             HttpTimings timings = {});

// `rabbitmq_version` of the overview's answer: its text, or the empty text when it is absent or
// null; a failure when the answer is not a JSON object or the version is of another type. Read
// where it lies: no value of the answer is built but that text.
Result<std::string> rabbitmq_version_of(std::string_view answer);

}  // namespace vn::kinds::rabbitmq
