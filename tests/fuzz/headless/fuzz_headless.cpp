// Feeds arbitrary bytes to the headless bridge as one request line: every line must get
// exactly one answer line that is itself valid JSON, and nothing may crash or hang.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/headless.h"
#include "app/services.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The standard-input reader hands over what lies between two line feeds: a line never holds one.
  // (A request's whitespace is echoed where it is kept, as in an id, so one inside would split the
  // answer.)
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (line.find('\n') != std::string_view::npos) return 0;
  asio::io_context io;
  vn::app::LineWriter writer([](std::string_view chunk) {
    while (!chunk.empty()) {
      const auto end = chunk.find('\n');
      if (end == std::string_view::npos || !nlohmann::json::accept(chunk.substr(0, end))) std::abort();
      chunk.remove_prefix(end + 1);
    }
    return true;
  });
  vn::app::LineEventEmitter events(writer);
  vn::app::AppServices services{io.get_executor(), &events};
  int answers = 0;
  vn::app::handle_line(line, services, writer,
                       [&] { ++answers; });
  io.run();
  if (answers != 1 || !writer.drain()) std::abort();
  return 0;
}
