/*
 * Runs sample failure texts through the two predicates that mark a message as a network failure,
 * an authentication failure, both or neither.
 */
#include <gtest/gtest.h>

#include "connect/error_kinds.h"

namespace vn::connect {
namespace {

TEST(ErrorKinds, NetworkAndAuthenticationMarkers) {
  struct Case {
    const char* text;
    bool network;
    bool auth;
  };
  // Letter case does not matter: "CONNECTION REFUSED" and "UnAuthorized" both match. Wording does:
  // "MySQL connection timed out" counts as a network failure, while the Chinese timeout text for
  // Dameng matches neither predicate, like the empty text.
  const Case cases[] = {
      {"Failed to connect to MySQL: Connection refused (os error 111)", true, false},
      {"CONNECTION REFUSED", true, false},
      {"No connection could be made (os error 10061)", true, false},
      {"lookup failed (OS ERROR 11001)", true, false},
      {"SOCKS5 connect failed: proxy refused the connection request", true, false},
      {"failed to lookup address information: Name or service not known", true, false},
      {"failed to lookup address information: Temporary failure in name resolution", true, false},
      {"Connection timed out (os error 110)", true, false},
      {"Network is unreachable (os error 101)", true, false},
      {"No route to host (os error 113)", true, false},
      {"Connection reset by peer (os error 104)", true, false},
      {"MySQL connection timed out", true, false},
      {"resolving via DNSmasq", true, false},  // markers match inside words
      {"reverseproxy said no", true, false},
      {"Authentication failed: invalid username or password", false, true},
      {"HTTP 401: UnAuthorized", false, true},
      {"proxy: authentication failed", true, true},  // both: the caller's order decides
      {"达梦连接超时（15秒）", false, false},
      {"Access denied for user 'root'", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // The two answers are checked separately because one does not exclude the other. The text is
    // streamed so that a failure names its row.
    EXPECT_EQ(is_connection_error(c.text), c.network) << c.text;
    EXPECT_EQ(is_auth_error(c.text), c.auth) << c.text;
  }
}

}  // namespace
}  // namespace vn::connect
