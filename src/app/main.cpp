// varnitude                         the desktop program
// varnitude serve --stdio           JSON lines in, replies and events out
// varnitude invoke CMD [ARGS_JSON]  one call; the reply on stdout

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>

#include "app/headless.h"
#include "app/services.h"
#include "log/log.h"
#include "log/stderr_sink.h"
#include "runtime/runtime.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: varnitude [serve --stdio | invoke CMD [ARGS_JSON]]\n"
               "  serve --stdio           answer JSON-lines commands on stdin/stdout\n"
               "  invoke CMD [ARGS_JSON]  run one command and print its answer\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  vn::log::install_stderr_sink_from_env();

  std::string_view mode = argc > 1 ? argv[1] : "";
  vn::runtime::Runtime runtime;
  int code = 0;

  if (mode == "serve") {
    if (argc != 3 || std::string_view(argv[2]) != "--stdio") return usage();
    vn::app::LineWriter writer([](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    });
    vn::app::LineEventEmitter events(writer);
    vn::app::AppServices services{runtime.executor(), &events};
    code = vn::app::serve_stdio(services, std::cin, writer);
  } else if (mode == "invoke") {
    if (argc < 3 || argc > 4) return usage();
    vn::app::NullEventEmitter events;
    vn::app::AppServices services{runtime.executor(), &events};
    code = vn::app::invoke_once(services, argv[2], argc == 4 ? argv[3] : "", stdout);
  } else if (mode.empty()) {
    std::fprintf(stderr, "varnitude: the desktop window is not part of this build yet; "
                         "use `varnitude serve --stdio`\n");
    code = 1;
  } else {
    return usage();
  }

  runtime.join(std::chrono::seconds(5));
  vn::log::flush();
  return code;
}
