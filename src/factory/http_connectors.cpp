/*
 * Talks to two kinds of server over plain HTTP and turns their answers into results or error
 * texts. Testing a connection and reading a version both build a GET request from the stored
 * settings, pass it through send(), which limits the wait, and then judge the status. The
 * Elasticsearch class turns a non-2xx status into an error inside probe(), while the RabbitMQ
 * class leaves the status to its callers, which word their errors differently. The two functions
 * at the end only hand over the settings.
 */
#include "factory/http_connectors.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "query/version_rules.h"
#include "runtime/race.h"
#include "text/utf8.h"

namespace vn::factory {
namespace {

using connect::ConnectorBox;
using connect::SyncRun;
using connect::SyncSummary;

// The timeout text in send() spells out the 10 seconds, so the two have to change together.
constexpr auto kRequestDeadline = std::chrono::seconds(10);
constexpr std::string_view kAuthFailed = "Authentication failed: invalid username or password";

std::string base_url(const connect::ConnectionConfig& c) {
  return fmt::format("http://{}:{}", c.host, c.port);
}

// Sends the request, raced against the 10-second deadline.
asio::awaitable<Result<net::HttpResponse>> send(net::HttpGet request) {
  // Two layers come back: the outer one is empty when the deadline won, the inner one holds the
  // transport error or the response. Any HTTP status, 500 included, counts as an answer here.
  auto answer = co_await runtime::with_deadline(net::http_get(std::move(request)), kRequestDeadline);
  if (!answer) co_return err("Connection timed out after 10 seconds");
  if (!*answer) co_return errf("Connection failed: {}", answer->error());
  co_return std::move(**answer);
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// Returns null for a missing key and also for a value that is not an object, so lookups can be
// chained over JSON of unknown shape. The pointer refers into `v` and is valid only as long as
// that document.
const nlohmann::json* member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

class ElasticsearchConnector : public connect::DataSourceConnector {
 public:
  explicit ElasticsearchConnector(connect::ConnectionConfig c) : config_(std::move(c)) {}

  asio::awaitable<Result<bool>> test_connection() const override {
    auto response = co_await probe();
    if (!response) co_return Err{std::move(response).error()};
    co_return true;
  }

  asio::awaitable<Result<std::string>> get_version() const override {
    auto response = co_await probe();
    if (!response) co_return Err{std::move(response).error()};
    // With exceptions switched off, a bad body yields a discarded value instead of a throw.
    auto doc = nlohmann::json::parse(response->body, nullptr, false);
    if (doc.is_discarded()) co_return err("Failed to parse response: the body is not JSON");
    const nlohmann::json* version = member(doc, "version");
    const nlohmann::json* number = version ? member(*version, "number") : nullptr;
    // JSON without a usable number is not a failure: {"version":{"number":"8.1.0"}} gives "8.1.0",
    // while {} gives "unknown".
    if (number == nullptr || !number->is_string()) co_return std::string("unknown");
    co_return number->get<std::string>();
  }

  records::VersionCompatibility check_version_compatibility(std::string_view version) const override {
    return query::check_version_compatibility("elasticsearch", version);
  }

  asio::awaitable<Result<SyncSummary>> sync_metadata(const SyncRun&) const override {
    co_return err("Elasticsearch metadata sync is not available in this build");
  }

 private:
  asio::awaitable<Result<net::HttpResponse>> probe() const {
    net::HttpGet request{base_url(config_) + "/", std::nullopt, std::nullopt, config_.socks5_proxy};
    // Basic authentication only with both a user name and a password.
    if (config_.username && config_.password) {
      request.username = config_.username;
      request.password = config_.password;
    }
    auto response = co_await send(std::move(request));
    if (!response) co_return response;
    // Callers of probe() therefore see a response only when its status is 2xx.
    if (!is_success(response->status))
      co_return err(elasticsearch_error_text(response->status, response->body));
    co_return response;
  }

  connect::ConnectionConfig config_;
};

class RabbitMqConnector : public connect::DataSourceConnector {
 public:
  // Defaults replace absent values only; an empty string that was given stays as it is.
  explicit RabbitMqConnector(connect::ConnectionConfig c) : config_(std::move(c)) {
    // The guest account of a new RabbitMQ installation stands in for absent credentials.
    if (!config_.username) config_.username = "guest";
    if (!config_.password) config_.password = "guest";
    if (!config_.database) config_.database = "/";
  }

  asio::awaitable<Result<bool>> test_connection() const override {
    auto response = co_await overview();
    if (!response) co_return Err{std::move(response).error()};
    if (is_success(response->status)) co_return true;
    // Only a 401 is reported as bad credentials; other failures show their HTTP status.
    if (response->status == 401) co_return err(std::string(kAuthFailed));
    co_return errf("Connection failed: HTTP {}", net::http_status_text(response->status));
  }

  asio::awaitable<Result<std::string>> get_version() const override {
    auto response = co_await overview();
    if (!response) co_return Err{std::move(response).error()};
    // Here the status goes through rabbitmq_status_text, so a 404 carries the hint about the
    // Management plugin, which test_connection does not give.
    if (!is_success(response->status)) co_return err(rabbitmq_status_text(response->status));
    auto doc = nlohmann::json::parse(response->body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
      co_return err("Failed to parse response: the body is not a JSON object");
    const nlohmann::json* version = member(doc, "rabbitmq_version");
    // A missing or null version succeeds with an empty string; a value of another type, such as a
    // number, is an error.
    if (version == nullptr || version->is_null()) co_return std::string();
    if (!version->is_string()) co_return err("Failed to parse response: rabbitmq_version is not a string");
    co_return version->get<std::string>();
  }

  records::VersionCompatibility check_version_compatibility(std::string_view version) const override {
    return query::check_version_compatibility("rabbitmq", version);
  }

  asio::awaitable<Result<SyncSummary>> sync_metadata(const SyncRun&) const override {
    co_return err("RabbitMQ metadata sync is not available in this build");
  }

 private:
  asio::awaitable<Result<net::HttpResponse>> overview() const {
    // Credentials go with each request, since the constructor left neither of them absent.
    net::HttpGet request{base_url(config_) + "/api/overview", config_.username, config_.password,
                         config_.socks5_proxy};
    co_return co_await send(std::move(request));
  }

  connect::ConnectionConfig config_;
};

}  // namespace

// Picks the most specific text it finds: the reason of the first root cause, then the reason of
// the error itself, then its type, and last the bare status. A 404 with
// {"error":{"root_cause":[{"reason":"no such index"}]}} gives "HTTP ", the status text, and ": no
// such index".
std::string elasticsearch_error_text(long status, std::string_view body) {
  if (status == 401) return std::string(kAuthFailed);
  const std::string shown = net::http_status_text(status);
  // The parser rejects invalid UTF-8, so the body is repaired first; otherwise one bad byte would
  // cost the whole reason.
  auto doc = nlohmann::json::parse(text::to_utf8_lossy(body), nullptr, false);
  if (doc.is_discarded()) return fmt::format("Request failed: HTTP {}", shown);
  // When `error` is a plain string, the lookups below all yield null and the bare status is
  // reported.
  const nlohmann::json* error = member(doc, "error");
  std::string reason;
  const nlohmann::json* causes = error ? member(*error, "root_cause") : nullptr;
  // The emptiness check has to come before front(), which is undefined on an empty array.
  const nlohmann::json* first_reason =
      causes && causes->is_array() && !causes->empty() ? member(causes->front(), "reason") : nullptr;
  if (first_reason && first_reason->is_string()) {
    reason = first_reason->get<std::string>();
  } else if (const nlohmann::json* r = error ? member(*error, "reason") : nullptr; r && r->is_string()) {
    reason = r->get<std::string>();
  }
  // An empty reason counts as none.
  if (!reason.empty()) return fmt::format("HTTP {}: {}", shown, reason);
  const nlohmann::json* type = error ? member(*error, "type") : nullptr;
  if (type && type->is_string()) {
    // The error's reason is looked up again because an empty root cause reason kept it from being
    // tried above. With type "t" and reason "x" the text then ends in "[t] x"; without a reason
    // nothing follows the brackets but the space.
    const nlohmann::json* r = member(*error, "reason");
    return fmt::format("HTTP {}: [{}] {}", shown, type->get<std::string>(),
                       r && r->is_string() ? r->get<std::string>() : std::string());
  }
  return fmt::format("Request failed: HTTP {}", shown);
}

// The body is not consulted, so two answers with the same status get the same text.
std::string rabbitmq_status_text(long status) {
  if (status == 401) return std::string(kAuthFailed);
  if (status == 404)
    return "Resource not found: please check if Management plugin is enabled and vhost is correct";
  return fmt::format("Request failed: HTTP {}", net::http_status_text(status));
}

asio::awaitable<Result<ConnectorBox>> new_elasticsearch_connector(connect::ConnectionConfig config) {
  // Any database in the settings is dropped before the connector stores them.
  config.database.reset();
  co_return std::make_unique<ElasticsearchConnector>(std::move(config));
}

// Succeeds without contacting the server; wrong settings show up at the first operation that sends
// a request.
asio::awaitable<Result<ConnectorBox>> new_rabbitmq_connector(connect::ConnectionConfig config) {
  co_return std::make_unique<RabbitMqConnector>(std::move(config));
}

}  // namespace vn::factory
