#include "app/commands/settings.h"

#include <functional>

#include <cmath>
#include <optional>

#include "app/services.h"
#include "app/window_shell.h"
#include "json/record.h"
#include "log/log.h"
#include "net/proxy_address.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "query/readonly_mode.h"
#include "runtime/blocking.h"
#include "text/debug_form.h"
#include "text/utf8.h"

namespace vn::app::commands {
namespace {

constexpr std::string_view kSettingsLogTarget = "varnitude_lib::commands::settings";

Result<const platform::Paths*> paths_of(const Invocation& call) {
  if (call.services->paths == nullptr) return err("Failed to determine exe directory");
  return call.services->paths;
}

bool has_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

}  // namespace

bool is_openable_link(std::string_view url) {
  return has_scheme(url, "https") || has_scheme(url, "http") || has_scheme(url, "mailto");
}

std::string without_user_info(std::string_view addr) {
  std::size_t authority = 0;
  if (auto scheme_end = addr.find("://"); scheme_end != std::string_view::npos) authority = scheme_end + 3;
  std::size_t end = addr.find_first_of("/?#", authority);
  std::string_view host_part =
      addr.substr(authority, end == std::string_view::npos ? addr.npos : end - authority);
  auto at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(addr);
  std::string out(addr.substr(0, authority));
  out += addr.substr(authority + at + 1);
  return out;
}

asio::awaitable<CommandResult> open_external_url(Invocation call) {
  auto url = VN_CO_TRY(call.args.required<std::string>("url"));
  // Only web and mail links leave the application: a file path or another scheme handed to
  // the system opener could start a program.
  if (!is_openable_link(url)) co_return err("Only http, https and mailto links can be opened");
  // A named job: GCC 12 mis-destroys a closure temporary inside a co_await expression.
  auto job = [url = std::move(url)]() -> CommandResult {
    VN_TRY(platform::open_with_default_program(url));
    return null_reply();
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

asio::awaitable<CommandResult> open_logs_dir(Invocation call) {
  const auto* paths = VN_CO_TRY(paths_of(call));
  auto data_dir = VN_CO_TRY(paths->app_data_dir_string());
  // A named job: GCC 12 mis-destroys a closure temporary inside a co_await expression.
  auto job = [data_dir = std::move(data_dir)]() -> CommandResult {
    const std::filesystem::path logs = std::filesystem::path(data_dir) / "logs";
    (void)platform::create_folders(logs);
    auto opened = platform::open_with_default_program(text::to_utf8_lossy(logs.native()));
    if (!opened) return errf("Failed to open logs dir: {}", opened.error());
    return null_reply();
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

asio::awaitable<CommandResult> get_socks5_proxy(Invocation) {
  auto addr = co_await net::read_socks5_proxy_addr();
  co_return addr ? string_reply(*addr) : null_reply();
}

asio::awaitable<CommandResult> set_socks5_proxy(Invocation call) {
  auto addr = VN_CO_TRY(call.args.optional<std::string>("addr"));
  // Blank means "no proxy"; a real address is kept exactly as sent, spaces and all.
  if (addr && text::trim(*addr).empty()) addr.reset();
  // Named first: g++ 12 may destroy a temporary made inside a co_await statement twice.
  const std::function<void(const std::optional<std::string>&)> log_change =
      [](const std::optional<std::string>& stored) {
        // A password in the address must not reach the log.
        std::optional<std::string> shown;
        if (stored) shown = without_user_info(*stored);
        log::info(kSettingsLogTarget, "SOCKS5 proxy set to: {}", text::debug_form(shown));
      };
  co_await net::write_socks5_proxy_addr(std::move(addr), log_change);
  co_return null_reply();
}

asio::awaitable<CommandResult> get_launch_context(Invocation call) {
  co_return json::to_text(call.services->launch_context.value_or(LaunchContext{}));
}

asio::awaitable<CommandResult> set_webview_zoom(Invocation call) {
  const double scale = VN_CO_TRY(call.args.required<double>("scale"));
  // A zero, negative or non-finite factor would leave the page unusable or undefined.
  if (!std::isfinite(scale) || scale <= 0) co_return err("Zoom factor must be a finite number above 0");
  WindowShell* window = call.services->window;
  if (window == nullptr || !window->has_main_window()) co_return err("main window not found");
  VN_CO_TRY(window->set_zoom(scale));
  co_return null_reply();
}

asio::awaitable<CommandResult> get_app_version(Invocation call) {
  co_return string_reply(call.services->app_version);
}

asio::awaitable<CommandResult> get_cache_directory(Invocation call) {
  const auto* paths = VN_CO_TRY(paths_of(call));
  co_return string_reply(VN_CO_TRY(paths->resolve_cache_directory()));
}

asio::awaitable<CommandResult> get_default_db_dir(Invocation call) {
  const auto* paths = VN_CO_TRY(paths_of(call));
  co_return string_reply(VN_CO_TRY(paths->app_data_dir_string()));
}

CommandResult is_write_mode(Invocation&) {
  return bool_reply(!query::is_readonly_mode());
}

}  // namespace vn::app::commands
