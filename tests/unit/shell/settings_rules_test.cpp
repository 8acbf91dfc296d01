/*
 * Pins two text rules: which links may be opened, judged by their scheme whatever its letter case,
 * and how a proxy address is written without its user info.
 */
#include <gtest/gtest.h>

#include "app/commands/settings.h"

namespace vn::app::commands {
namespace {

TEST(OpenExternalUrl, OnlyWebAndMailLinksAreOpenable) {
  for (const char* url : {"https://example.com/a b", "http://x", "HTTPS://EXAMPLE.COM", "mailto:a@b.c"}) {
    EXPECT_TRUE(is_openable_link(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)", "ftp://x", "https",
                          "httpsx://x", "", "smb://host/share", "-e"}) {
    EXPECT_FALSE(is_openable_link(url)) << url;
  }
}

TEST(Socks5ProxyLogForm, UserInfoIsLeftOut) {
  // The last `@` before the path ends the user info, so `user:p@ss@proxy:1080` leaves
  // `proxy:1080`; an `@` after the slash stays.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:1080", "127.0.0.1:1080"},
      {"user:secret@127.0.0.1:1080", "127.0.0.1:1080"},
      {"socks5://user:p@ss@proxy:1080", "socks5://proxy:1080"},
      {"socks5://proxy:1080/path@x", "socks5://proxy:1080/path@x"},
      {" a@b:1 ", "b:1 "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(without_user_info(in), out) << in;
}

}  // namespace
}  // namespace vn::app::commands
