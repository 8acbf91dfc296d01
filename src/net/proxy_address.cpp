/*
 * Keeps one process-wide optional address behind an awaitable read-write lock.
 */
#include "net/proxy_address.h"

#include "runtime/rw_lock.h"

namespace vn::net {
namespace {

runtime::RwLocked<std::optional<std::string>>& socks5_proxy_addr() {
  static auto* addr = new runtime::RwLocked<std::optional<std::string>>();  // lives for the run
  return *addr;
}

}  // namespace

asio::awaitable<std::optional<std::string>> read_socks5_proxy_addr() {
  auto guard = co_await socks5_proxy_addr().read();
  // The value is copied out while the guard is held, so a later write cannot change what the
  // caller got.
  co_return *guard;
}

asio::awaitable<void> write_socks5_proxy_addr(
    std::optional<std::string> addr,
    const std::function<void(const std::optional<std::string>&)>& while_locked) {
  auto guard = co_await socks5_proxy_addr().write();
  *guard = std::move(addr);
  // Calling an empty function would throw std::bad_function_call.
  if (while_locked) while_locked(*guard);
}

}  // namespace vn::net
