#pragma once

// Elasticsearch over its REST interface: the connection record, the status check of a refused
// answer, the index list and mapping, the documents search and the raw query search, and the
// probe of the root path the connector sends. Every call makes its own request.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "net/http_client.h"
#include "records/elasticsearch.h"

namespace vn::kinds::elasticsearch {

inline constexpr std::string_view kOperationLogTarget = "varnitude_lib::datasource::elasticsearch";

struct ElasticsearchConfig {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;  // basic authentication only with both
  std::optional<std::string> password;
  std::optional<std::string> proxy;   // SOCKS5 "[user:password@]host:port"; none: direct
  std::optional<std::string> params;  // `scheme=https`, `ca=FILE`
};

// The client's own limit over a whole exchange and the caller's deadline for the response head.
// Tests shorten both.
struct HttpTimings {
  std::chrono::milliseconds limit{10'000};
  std::chrono::milliseconds deadline{10'000};
};
inline constexpr HttpTimings kRawQueryTimings{std::chrono::seconds(30), std::chrono::seconds(30)};

// The error text of a non-2xx answer ("Authentication failed: ...", "HTTP {}: {}",
// "HTTP {}: [{}] {}", "Request failed: HTTP {}"); the body is read only past a 401.
std::string parse_elasticsearch_error(long status, std::string_view body);

asio::awaitable<Result<std::vector<records::ElasticsearchIndex>>> list_elasticsearch_indices(
    ElasticsearchConfig config, HttpTimings timings = {});
asio::awaitable<Result<records::ElasticsearchMapping>> get_elasticsearch_index_mapping(
    ElasticsearchConfig config, std::string index, HttpTimings timings = {});

// The documents-search text: trimmed; passed as query syntax when it holds one of * " + | ~ ( ) :,
// otherwise each word escaped and wrapped as *word*, joined by one blank.
std::string build_search_query(std::string_view text);

// query_string first, then once more as simple_query_string after any failure.
asio::awaitable<Result<records::ElasticsearchSearchResult>> search_elasticsearch_query(
    std::optional<std::int64_t> from, std::optional<std::int64_t> size, ElasticsearchConfig config,
    std::string index, std::string query, HttpTimings timings = {});

// The body must be a JSON object ("Request body must be a JSON object").
asio::awaitable<Result<records::ElasticsearchSearchResult>> run_elasticsearch_dsl(
    std::string index, ElasticsearchConfig config, nlohmann::json body,
    HttpTimings timings = kRawQueryTimings);

// GET of the root path with the status checked: "Connection timed out after 10 seconds",
// "Connection failed: {}", or the status check's text. A 2xx answer is read as `read` says.
asio::awaitable<Result<net::HttpResponse>> probe_elasticsearch(ElasticsearchConfig config,
                                                               net::ProbeRead read, HttpTimings timings = {});

// The server's version in the root path's answer: `number` of the top-level `version` object
// when it is a JSON string, otherwise "unknown"; the reader's text when the answer is not JSON.
// Read where it lies: no value of the answer is built but that text.
Result<std::string> elasticsearch_version_of(std::string_view answer);

// The index put in a path: one percent-encoded segment that keeps `*`, `,` and `:`.
std::string index_segment(std::string_view index);

}  // namespace vn::kinds::elasticsearch
