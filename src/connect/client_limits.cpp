/*
 * Keeps call limits in two process-wide tables, one by kind and one by kind, host and port, and
 * hands out references into them. A server's limit is built holding a pointer to its kind's cap.
 */
#include "connect/client_limits.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace vn::connect {
namespace {

using Key = std::tuple<records::DataSourceKind, std::string, std::uint16_t>;

struct Limits {
  std::mutex mutex;
  std::map<Key, std::unique_ptr<runtime::ClientLimit>> servers;
};

// Never destroyed: calls may still hold places while the process ends.
Limits& limits() {
  static auto* all = new Limits();
  return *all;
}

}  // namespace

const runtime::ClientLimit& kind_client_cap(records::DataSourceKind kind) {
  // The initialiser of a function static runs once even when threads race here, so the filled
  // array is read without a lock.
  static auto* caps = [] {
    auto* made = new std::array<std::unique_ptr<runtime::ClientLimit>, records::kKindCount>();
    for (auto& cap : *made) cap = std::make_unique<runtime::ClientLimit>(kKindCalls);
    return made;
  }();
  return *(*caps)[records::kind_index(kind)];
}

const runtime::ClientLimit& client_limit(records::DataSourceKind kind, std::string_view host,
                                         std::uint16_t port) {
  const runtime::ClientLimit& cap = kind_client_cap(kind);
  Limits& all = limits();
  std::lock_guard lock(all.mutex);
  // Hosts match by exact spelling: "db" and "DB" on one port get 8 places each, sharing only the
  // kind's 16.
  auto [it, fresh] = all.servers.try_emplace(Key{kind, std::string(host), port});
  if (fresh) it->second = std::make_unique<runtime::ClientLimit>(kSourceCalls, &cap);
  return *it->second;
}

}  // namespace vn::connect
