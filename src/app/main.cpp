// varnitude                         the desktop program
// varnitude serve --stdio           JSON lines in, replies and events out
// varnitude invoke CMD [ARGS_JSON]  one call; the reply on stdout

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>

#include "app/headless.h"
#include "app/services.h"
#include "app/startup.h"
#include "app/window_module.h"
#include "log/log.h"
#include "log/stderr_sink.h"
#include "runtime/runtime.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: varnitude [serve --stdio | invoke CMD [ARGS_JSON]]\n"
               "  (no arguments)          the desktop program\n"
               "  serve --stdio           answer JSON-lines commands on stdin/stdout\n"
               "  invoke CMD [ARGS_JSON]  run one command and print its answer\n");
  return 2;
}

// The headless faces end at once on an exit request: the main thread is blocked reading
// input, and everything worth keeping is already flushed.
[[noreturn]] void exit_headless(int code) {
  vn::log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

int run_headless(vn::app::EventEmitter& events, const std::function<int(vn::app::AppServices&)>& serve) {
  vn::app::prepare_environment();
  vn::runtime::Runtime runtime;
  int code = 0;
  {
    vn::app::Application app(runtime, events);
    app.services.exit_app = [](int c) { exit_headless(c); };
    if (auto setup = vn::app::setup_application(app, {}); !setup) {
      std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
      // The work the setup started holds the application's state: it ends before the state goes.
      runtime.join(std::chrono::seconds(5));
      return 1;
    }
    code = serve(app.services);
    runtime.join(std::chrono::seconds(5));
  }
  vn::log::flush();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  vn::app::ignore_broken_pipe_signal();
  std::ios::sync_with_stdio(false);
  vn::log::install_stderr_sink_from_env();

  std::string_view mode = argc > 1 ? argv[1] : "";
  // The desktop program lives in the window module, opened only here.
  if (mode.empty()) return vn::app::run_window_module(argc, argv);

  if (mode == "serve") {
    if (argc != 3 || std::string_view(argv[2]) != "--stdio") return usage();
    vn::app::LineWriter writer(STDOUT_FILENO);
    vn::app::LineEventEmitter events(writer);
    return run_headless(events, [&](vn::app::AppServices& services) {
      return vn::app::serve_stdio(services, STDIN_FILENO, writer);
    });
  }
  if (mode == "invoke") {
    if (argc < 3 || argc > 4) return usage();
    vn::app::NullEventEmitter events;
    return run_headless(events, [&](vn::app::AppServices& services) {
      return vn::app::invoke_once(services, argv[2], argc == 4 ? argv[3] : "", stdout);
    });
  }
  return usage();
}
