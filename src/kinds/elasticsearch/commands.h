#pragma once

// The Elasticsearch commands: each runs the source command frame around one operation and
// answers the bare JSON value. The searches are cancellable runs of their data source.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "registry/context.h"

namespace vn::kinds::elasticsearch {

asio::awaitable<Result<std::string>> get_elasticsearch_indices(registry::Context ctx, std::string id);
asio::awaitable<Result<std::string>> get_elasticsearch_mapping(registry::Context ctx, std::string id,
                                                               std::string index);
asio::awaitable<Result<std::string>> search_elasticsearch_documents(registry::Context ctx, std::string id,
                                                                    std::string index, std::string query,
                                                                    std::optional<std::int64_t> from,
                                                                    std::optional<std::int64_t> size);
// `body` already parsed from the argument text.
asio::awaitable<Result<std::string>> search_elasticsearch_dsl(registry::Context ctx, std::string id,
                                                              std::string index, nlohmann::json body);

}  // namespace vn::kinds::elasticsearch
