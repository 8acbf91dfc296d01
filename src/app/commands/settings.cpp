#include "app/commands/settings.h"

#include "app/services.h"
#include "log/log.h"
#include "net/proxy_address.h"
#include "query/readonly_mode.h"
#include "text/debug_form.h"
#include "text/utf8.h"

namespace vn::app::commands {
namespace {
constexpr std::string_view kLogTarget = "varnitude_lib::commands::settings";
}

asio::awaitable<CommandResult> get_app_version(Invocation call) {
  co_return string_reply(call.services->app_version);
}

asio::awaitable<CommandResult> get_socks5_proxy(Invocation) {
  auto addr = co_await net::read_socks5_proxy_addr();
  co_return addr ? string_reply(*addr) : null_reply();
}

asio::awaitable<CommandResult> set_socks5_proxy(Invocation call) {
  auto addr = VN_CO_TRY(call.args.optional<std::string>("addr"));
  // Blank means "no proxy"; a real address is kept exactly as sent, spaces and all.
  if (addr && text::trim(*addr).empty()) addr.reset();
  co_await net::write_socks5_proxy_addr(std::move(addr), [](const std::optional<std::string>& stored) {
    log::info(kLogTarget, "SOCKS5 proxy set to: {}", text::debug_form(stored));
  });
  co_return null_reply();
}

CommandResult is_write_mode(Invocation&) { return bool_reply(!query::is_readonly_mode()); }

}  // namespace vn::app::commands
