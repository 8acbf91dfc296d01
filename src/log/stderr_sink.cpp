/*
 * Prints records as text lines to standard error and registers that sink with a threshold read
 * from the environment.
 */
#include "log/stderr_sink.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vn::log {

void StderrSink::write(const Record& record) {
  auto line = fmt::format("{} {}: {}\n", level_name(record.level), record.target, record.message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void install_stderr_sink_from_env() {
  const char* env = std::getenv("VARNITUDE_LOG");
  // Unset and unrecognised values both give warn; the match is case-sensitive, so DEBUG does too.
  std::string_view v = env ? env : "warn";
  Level level;
  if (v == "off") return;
  if (v == "error") level = Level::error;
  else if (v == "info") level = Level::info;
  else if (v == "debug") level = Level::debug;
  else level = Level::warn;
  add_sink(std::make_shared<StderrSink>(level));
}

}  // namespace vn::log
