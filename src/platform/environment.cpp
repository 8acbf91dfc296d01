/*
 * Prepares the process environment for the Oracle client: one function picks the client folder,
 * the other puts a folder at the front of PATH. Since setenv can clash with getenv in another
 * thread, PATH should be changed before threads start.
 */
#include "platform/environment.h"

#include <sys/stat.h>

#include <cstdlib>

#ifndef VN_ORACLE_CLIENT_DIR
#define VN_ORACLE_CLIENT_DIR "/opt/oracle/instantclient"
#endif

namespace vn::platform {
namespace {

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the lead byte's payload. E2 82 AC: len 3, E2 & 0x0F = 2, then 0x82, then
    // 0x20AC.
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char n = static_cast<unsigned char>(s[i + k]);
      if ((n & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (n & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length and refuses overlong forms: C0 80 decodes to 0, below 0x80.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string oracle_client_dir() {
  const char* v = std::getenv(kOracleClientDirVariable);
  // A variable set to empty counts as unset.
  return v && *v ? std::string(v) : std::string(VN_ORACLE_CLIENT_DIR);
}

std::optional<std::string> prepend_to_path(const std::string& folder) {
  struct stat st {};
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string old(path);
  if (!valid_utf8(old)) return std::nullopt;
  std::string updated = folder + ":" + old;
  if (::setenv("PATH", updated.c_str(), 1) != 0) return std::nullopt;
  return folder;
}

}  // namespace vn::platform
