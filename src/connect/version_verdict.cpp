#include "connect/version_verdict.h"

namespace vn::connect {

// Stand-in until the query layer's rules are merged: only the kinds whose rule accepts an
// empty version text are told apart.
records::VersionCompatibility version_verdict(std::string_view kind, std::string_view version) {
  if (version.empty() &&
      (kind == "kafka" || kind == "rocketmq" || kind == "rabbitmq" || kind == "elasticsearch"))
    return records::VersionCompatibility::supported;
  return records::VersionCompatibility::unknown;
}

}  // namespace vn::connect
