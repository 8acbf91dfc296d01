/*
 * Runs the HTTP client against scripted local peers and SOCKS5 proxies and checks the outcome,
 * which is either a response or a failure. The dividing line is the response head: trouble before
 * it gives a failure with a text and a kind, while trouble after it gives a response that keeps
 * its status and the bytes received and adds a body error. The fixture runs each request to its
 * end on its own runtime, and the peer's record shows what was sent. Two plain tests cover the
 * growing body buffer and the reading of transport parameters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "base/growing_text.h"
#include "http_peer.h"
#include "net/http_client.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "socks5_fake.h"

namespace vn::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vn::testing::HttpPeer;

class HttpClient : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> op) {
    // Blocks the test's thread until the coroutine ends, so locals that the coroutine refers to
    // stay alive meanwhile.
    return runtime::block_on(rt_, std::move(op));
  }
  HttpRequest get(std::uint16_t port, std::string path) {
    HttpRequest r;
    r.host = "127.0.0.1";
    r.port = port;
    r.path = std::move(path);
    // A general bound of 2 s, so a request that hangs fails its test instead of stalling it; tests
    // about timing set their own.
    r.limit = 2s;
    return r;
  }
  runtime::Runtime rt_{2, 4};
};

// On a failure the text is recorded first, then std::get throws and ends the test. The reference
// points into the outcome passed in, so a temporary outcome is good only to the end of the full
// expression.
const HttpResponse& response(const HttpOutcome& o) {
  if (auto* f = std::get_if<HttpFailure>(&o)) ADD_FAILURE() << f->text;
  return std::get<HttpResponse>(o);
}

// The counterpart for tests that expect a failure: a response is turned into a text such as
// "<response 200>", which shows up in the comparison.
std::string failure(const HttpOutcome& o) {
  if (auto* f = std::get_if<HttpFailure>(&o)) return f->text;
  return "<response " + std::to_string(std::get<HttpResponse>(o).status) + ">";
}

TEST_F(HttpClient, BodiesWholeChunkedCutAndOverTheCap) {
  const std::string body(100'000, 'b');
  // Over a megabyte with no length sent: it grows as it comes and is copied out in steps.
  std::string long_chunked;
  // Counting numbers make the text differ from place to place, so a piece lost, doubled or out of
  // order shows. The length is no multiple of seven: 1,500,003 bytes end in a piece of one byte.
  for (int i = 0; long_chunked.size() < 1'500'003; ++i) long_chunked += std::to_string(i) + ' ';
  long_chunked.resize(1'500'003);
  HttpPeer peer({{"GET /whole", {{{"body", body}}}},
                 {"GET /chunked", {{{"body", "0123456789abcdefghij"}, {"mode", "chunked"}}}},
                 {"GET /long", {{{"body", long_chunked}, {"mode", "chunked"}}}},
                 {"GET /cut", {{{"body", "0123456789abcdefghij"}, {"mode", "cut"}}}},
                 {"GET /big", {{{"mode", "big"}, {"size", 5000}}}},
                 {"POST /echo", {{{"status", 201}}}}});
  auto whole = run(http_request(get(peer.port(), "/whole")));
  EXPECT_EQ(response(whole).body, body);
  EXPECT_FALSE(response(whole).body_error);
  EXPECT_EQ(response(run(http_request(get(peer.port(), "/chunked")))).body, "0123456789abcdefghij");
  HttpRequest long_request = get(peer.port(), "/long");
  long_request.limit = 60s;  // the peer sends it seven bytes at a time
  auto long_reply = run(http_request(long_request));
  EXPECT_FALSE(response(long_reply).body_error) << *response(long_reply).body_error;
  // Compared as a truth value so that a mismatch prints a size and not two texts of over a
  // megabyte.
  EXPECT_TRUE(response(long_reply).body == long_chunked) << response(long_reply).body.size() << " bytes";
  // The head arrived before the connection was cut, so the result is a response with status 200
  // and a body error, and the caller must check that error before using the body.
  auto cut = run(http_request(get(peer.port(), "/cut")));
  EXPECT_EQ(response(cut).status, 200);
  ASSERT_TRUE(response(cut).body_error);
  EXPECT_NE(response(cut).body_error->find("error reading response body"), std::string::npos);
  EXPECT_EQ(response(cut).body, "0123456789");  // what arrived before the cut
  auto request = get(peer.port(), "/big");
  // The peer sends 5000 bytes against a cap of 4096; going over it is reported as a body error
  // that names the cap.
  request.body_cap = 4096;
  auto big = run(http_request(request));
  EXPECT_EQ(response(big).body_error, "the response body is larger than 4096 bytes");

  HttpRequest post = get(peer.port(), "/echo");
  post.method = "POST";
  post.query = "from=0&size=50";
  post.json_body = R"({"a":1})";
  post.username = "u";
  // An empty password still counts as a login: the header is sent with nothing after the colon.
  post.password = "";
  EXPECT_EQ(response(run(http_request(post))).status, 201);
  const auto seen = peer.requests().back();
  EXPECT_EQ(seen["target"], "/echo?from=0&size=50");
  EXPECT_EQ(seen["body"], R"({"a":1})");
  EXPECT_EQ(seen["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen["headers"]["authorization"], "Basic dTo=");  // "u:" with the empty password
  // Without an Expect header the body is sent straight away, with no wait for an interim answer
  // from the server.
  EXPECT_FALSE(seen["headers"].contains("expect"));
}

// A body sent without its length grows in place up to the cap and no further: pieces of any size
// (curl hands over up to 16 KiB at a time, the first often less) never take room past the cap,
// which doubling would (a first piece of 16,201 bytes made the room 16,201 x 2^k: 1,036,864
// bytes under a 1 MB cap, 530,874,368 under the 256 MiB one).
TEST(HttpBodyRoom, StaysWithinTheCap) {
  struct Case {
    std::size_t cap, first, piece;
  };
  // The rows end close to the cap or on it: the first takes 60 further pieces to 999,241 bytes,
  // the third ends at 4095 of 4096, and the last reaches exactly 100,000 with its single byte.
  for (const Case& c : {Case{1'000'000, 16'201, 16'384}, Case{1 << 20, 1, 16'384}, Case{4096, 7, 7},
                       Case{100'000, 99'999, 1}}) {
    SCOPED_TRACE(fmt::format("cap {}, pieces of {} then {}", c.cap, c.first, c.piece));
    GrowingText body(c.cap);
    const std::string first(c.first, 'a'), piece(c.piece, 'b');
    body.append(first.data(), first.size());
    // Sampled after each append, as the room taken on the way counts and not just the final one.
    std::size_t most = body.capacity();
    while (body.size() + piece.size() <= c.cap) {  // as the client's own test before each piece
      body.append(piece.data(), piece.size());
      most = std::max(most, body.capacity());
    }
    EXPECT_LE(most, c.cap);
    // Read before take(), which hands the text over and so leaves the buffer's own size unfit for
    // the comparison.
    const std::size_t size = body.size();
    const std::string text = body.take();
    EXPECT_EQ(text.size(), size);
    // Checks both ends: the first piece survived the moves to larger room, and the last byte is
    // from the last piece added.
    EXPECT_EQ(text.substr(0, c.first), first);
    EXPECT_EQ(text.back(), c.first == size ? 'a' : 'b');
  }
}

TEST_F(HttpClient, FailuresBeforeTheHeadNameTheirCause) {
  vn::testing::FakeServer closed;
  const std::uint16_t closed_port = closed.port();
  closed.stop();
  auto refused = run(http_request(get(closed_port, "/x")));
  EXPECT_EQ(failure(refused), "error sending request for url (http://127.0.0.1:" +
                                  std::to_string(closed_port) + "/x): Connection refused (os error 111)");

  HttpRequest unknown = get(80, "/");
  // The ending ".invalid" is reserved and does not resolve, so the lookup fails on whichever
  // network the test runs.
  unknown.host = "no-such-host.invalid";
  EXPECT_NE(failure(run(http_request(unknown))).find("Name or service not known"), std::string::npos);

  // These characters would end or split the host part of a URL, so that another host or path would
  // be asked for; they are rejected while the request is built, before a connection.
  for (const char* host : {"a/b", "a?b", "a#b", "user@h", "a b", "a\nb", ""}) {
    HttpRequest bad = get(80, "/");
    bad.host = host;
    EXPECT_EQ(failure(run(http_request(bad))), "builder error: the host name is not usable in a URL") << host;
  }
  // An IPv6 address needs brackets in a URL, or its colons would run into the port. Only the URL
  // is built here and nothing is sent.
  HttpRequest v6 = get(1, "/p");
  v6.host = "::1";
  EXPECT_EQ(request_url(v6).value(), "http://[::1]:1/p");

  HttpPeer closing({{"*", {{{"mode", "close"}}}}});
  EXPECT_NE(
      failure(run(http_request(get(closing.port(), "/")))).find("Connection reset by peer (os error 104)"),
      std::string::npos);

  // The rows cover a scheme prefix, an absent port, port 0, ports above 65535 and a host with a
  // slash, with and without a login. The text is the same for all of them and so does not repeat
  // the password.
  for (const char* proxy :
       {"socks5://127.0.0.1:1080", "127.0.0.1", "127.0.0.1:0", "h:99999", "user:pw@h", "user:pw@h:99999",
        "user:pw@a/b:1"}) {
    HttpRequest r = get(1, "/");
    r.socks5_proxy = proxy;
    auto o = run(http_request(r));
    ASSERT_TRUE(std::holds_alternative<HttpFailure>(o));
    EXPECT_EQ(std::get<HttpFailure>(o).kind, HttpFailureKind::build);
    EXPECT_EQ(failure(o), "Invalid proxy: the address must be host:port") << proxy;
  }
}

TEST_F(HttpClient, LimitAndDeadlineAnswerByTheRuleNotByLuck) {
  HttpPeer peer({{"GET /silent", {{{"mode", "silent"}}}},
                 {"GET /stall", {{{"mode", "stall"}, {"body", "never sent"}}}}});
  HttpRequest r = get(peer.port(), "/silent");
  // Limit and head deadline are equal, so the flag set below, and not the order in which two
  // timers fire, has to decide which one answers.
  r.limit = 200ms;
  r.head_deadline = 200ms;
  EXPECT_NE(failure(run(http_request(r))).find("operation timed out after 200 ms"), std::string::npos);
  r.deadline_wins_tie = true;
  auto o = run(http_request(r));
  ASSERT_TRUE(std::holds_alternative<HttpFailure>(o));
  // The same request and times now give the deadline kind, which callers can tell from other
  // failures without reading the text.
  EXPECT_EQ(std::get<HttpFailure>(o).kind, HttpFailureKind::deadline);
  // Past the head only the limit counts, and it ends the body read.
  r.path = "/stall";
  auto stalled = run(http_request(r));
  EXPECT_EQ(response(stalled).body_error, "error reading response body: operation timed out after 200 ms");
}

TEST_F(HttpClient, AnAbandonedRequestClosesItsConnection) {
  HttpPeer peer({{"GET /silent", {{{"mode", "silent"}}}}});
  // Abandoned once the peer holds the request: a fixed deadline may pass before the request is
  // out on a busy machine.
  auto received = [&]() -> asio::awaitable<void> {
    // Waits up to 1000 x 10 ms, about 10 seconds, for the peer to record the request, and then
    // ends, which makes the race drop the other side.
    for (int i = 0; i < 1000 && peer.requests().empty(); ++i) co_await runtime::sleep_for(10ms);
  };
  auto race = [&]() -> asio::awaitable<bool> {
    // Creating the coroutine sends nothing yet; it starts when the race awaits it. An empty result
    // means that the waiting side ended first.
    auto request = http_request(get(peer.port(), "/silent"));
    auto stop = received();
    auto r = co_await runtime::race(std::move(request), std::move(stop));
    co_return r.has_value();
  };
  EXPECT_FALSE(run(race()));
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(HttpClient, ThroughTheProxyTheProxyResolvesTheName) {
  HttpPeer peer({{"GET /", {{{"body", "ok"}}}}});
  vn::testing::Socks5Fake proxy(vn::testing::Socks5Mode::relay, peer.port());
  HttpRequest r = get(peer.port(), "/");
  // This name cannot be resolved locally, so an answer proves that it was passed to the proxy
  // unresolved. The relay then connects to the peer whatever the name is.
  r.host = "only-the-proxy-knows.invalid";
  r.socks5_proxy = proxy.address();
  EXPECT_EQ(response(run(http_request(r))).body, "ok");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_NE(proxy.requests()[0].find("only-the-proxy-knows.invalid"), std::string::npos);

  vn::testing::Socks5Fake refusing(vn::testing::Socks5Mode::refuse);
  r.socks5_proxy = refusing.address();
  // A refusal by the proxy must be reported as the proxy's, not as a fault of the target server.
  EXPECT_NE(failure(run(http_request(r))).find("SOCKS5 proxy"), std::string::npos);
}

// A proxy that wants a login (the harness's microsocks with user and password) is used with the
// "user:password@" part of the address; the login never shows in a failure text.
TEST_F(HttpClient, ThroughAProxyThatWantsALogin) {
  const char* host = std::getenv("VN_TEST_SOCKS5_HOST");
  const char* port = std::getenv("VN_TEST_SOCKS5_AUTH_PORT");
  const char* user = std::getenv("VN_TEST_SOCKS5_AUTH_USER");
  const char* password = std::getenv("VN_TEST_SOCKS5_AUTH_PASSWORD");
  // The login proxy is supplied from outside through the environment; if one of the four variables
  // is absent, the test is skipped and does not fail.
  if (host == nullptr || port == nullptr || user == nullptr || password == nullptr)
    GTEST_SKIP() << "no SOCKS5 proxy with a login (VN_TEST_SOCKS5_AUTH_PORT unset)";
  HttpPeer peer({{"GET /", {{{"body", "ok"}}}}});
  HttpRequest r = get(peer.port(), "/");
  const std::string address = fmt::format("{}:{}", host, port);
  r.socks5_proxy = fmt::format("{}:{}@{}", user, password, address);
  EXPECT_EQ(response(run(http_request(r))).body, "ok");

  // A wrong password and no login at all: both must fail with a text that names the proxy but does
  // not contain the password.
  for (const std::string& login : {fmt::format("{}:wrong-pw-xyz@{}", user, address), address}) {
    r.socks5_proxy = login;
    const std::string text = failure(run(http_request(r)));
    EXPECT_NE(text.find("SOCKS5 proxy"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-pw-xyz"), std::string::npos) << text;
  }
  // The peer saw just the first request, so neither failed login got through to it.
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(HttpTransport, ParamsChooseTls) {
  // Absent parameters mean plain HTTP. Pairs may be separated by "&" or ";", and a JSON object is
  // read as well.
  EXPECT_FALSE(transport_from_params(std::nullopt).https);
  EXPECT_TRUE(transport_from_params("scheme=https&ca=/etc/ca.pem").https);
  EXPECT_EQ(transport_from_params("scheme=https;ca=/etc/ca.pem").ca_file, "/etc/ca.pem");
  EXPECT_TRUE(transport_from_params(R"({"scheme":"https"})").https);
  EXPECT_FALSE(transport_from_params("scheme=http").https);
  // The second argument lists extra characters to leave as they are. The slash is not among them
  // and becomes %2F, and "é" is encoded byte by byte from its UTF-8 form as %C3%A9.
  EXPECT_EQ(percent_encode("a b/é*,:", "*,:"), "a%20b%2F%C3%A9*,:");
}

}  // namespace
}  // namespace vn::net
