// Name lookups against a slow name service (tests/support/slow_dns.c, preloaded into a child of
// this program that runs the one case): a deadline ends a lookup at once, other lookups go on
// beside it, and nothing waits for the abandoned lookup, not even a runtime thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "net/http_client.h"
#include "net/resolver.h"
#include "net/socks5_tunnel.h"
#include "net/tcp_connect.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "peer_table.h"
#include "socks5_fake.h"

namespace vn::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vn::testing::HttpFake;
using vn::testing::open_descriptors;
using vn::testing::release_slow_names;
using vn::testing::slow_lookups;
using vn::testing::with_slow_names;
using vn::testing::Socks5Fake;
using vn::testing::Socks5Mode;
using vn::testing::TargetMode;
using vn::testing::TcpTarget;

// The bound an answer due at a 500 ms deadline must meet on a loaded machine: well under the
// 5 s the slow name service takes.
constexpr auto kAnswerBound = 1500ms;

template <class T>
struct Timed {
  T value;
  Clock::duration took;
};

template <class T>
std::future<Timed<T>> start(runtime::Runtime& rt, std::function<asio::awaitable<T>()> op) {
  return std::async(std::launch::async, [&rt, op = std::move(op)] {
    const auto begun = Clock::now();
    T value = runtime::block_on(rt, op());
    return Timed<T>{std::move(value), Clock::now() - begun};
  });
}

std::string failure(const HttpOutcome& o) {
  if (const auto* f = std::get_if<HttpFailure>(&o)) return f->text;
  return "<response " + std::to_string(std::get<HttpResponse>(o).status) + ">";
}

TEST(SlowNames, DeadlineEndsTheLookupAndOtherConnectsGoOnBesideIt) {
  if (!with_slow_names()) return;
  const std::size_t descriptors = open_descriptors();
  {
    TcpTarget target(TargetMode::echo);
    runtime::Runtime rt{2, 4};
    using Connect = Result<Tcp::socket>;
    auto slow = start<Connect>(rt, [] { return tcp_connect("slow.example", 80, 500ms); });
    // Give the slow lookup its start, so the others come after it.
    std::this_thread::sleep_for(50ms);
    const std::uint16_t port = target.port();
    auto by_name = start<Connect>(rt, [port] { return tcp_connect("localhost", port, 3s); });
    auto literal = start<Connect>(rt, [port] { return tcp_connect("127.0.0.1", port, 3s); });
    auto ipv6 = start<Result<std::vector<Tcp::endpoint>>>(rt, [] { return resolve("[::1]", 5); });

    const auto named = by_name.get();
    EXPECT_TRUE(named.value) << named.value.error();
    EXPECT_LT(named.took, kAnswerBound);
    const auto direct = literal.get();
    EXPECT_TRUE(direct.value) << direct.value.error();
    EXPECT_LT(direct.took, kAnswerBound);
    const auto v6 = ipv6.get();
    ASSERT_TRUE(v6.value);
    ASSERT_EQ(v6.value->size(), 1u);
    EXPECT_EQ(v6.value->front(), Tcp::endpoint(asio::ip::make_address("::1"), 5));

    const auto timed_out = slow.get();
    ASSERT_FALSE(timed_out.value);
    EXPECT_EQ(timed_out.value.error(), "Connection timed out (os error 110)");
    EXPECT_GE(timed_out.took, 500ms);
    EXPECT_LT(timed_out.took, kAnswerBound);
    EXPECT_EQ(slow_lookups(), 1);

    // The lookup itself, given up by a deadline of the runtime's own.
    auto given_up = start<bool>(rt, []() -> asio::awaitable<bool> {
      auto r = co_await runtime::with_deadline(resolve("slow.other", 80), 200ms);
      co_return r.has_value();
    });
    const auto gone = given_up.get();
    EXPECT_FALSE(gone.value);
    EXPECT_LT(gone.took, kAnswerBound);
    release_slow_names();
  }
  EXPECT_EQ(runtime::Runtime::live_threads(), 0u);
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(SlowNames, TunnelGivesUpTheProxyLookupWhenTheClientGoes) {
  if (!with_slow_names()) return;
  {
    runtime::Runtime rt{2, 4};
    auto tunnel = runtime::block_on(rt, create_socks5_tunnel("slow.proxy:1080", "db.internal", 5432));
    ASSERT_TRUE(tunnel) << tunnel.error();
    {
      asio::io_context io;
      Tcp::socket client(io);
      client.connect((*tunnel)->local_addr());
      for (int i = 0; i < 500 && slow_lookups() == 0; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(slow_lookups(), 1);
      client.set_option(asio::socket_base::linger(true, 0));
      client.close();  // with a reset (a destroyed socket would drop the linger setting)
    }
    // The client went: the connection's task ends at once, not when the name service answers.
    const auto gone_at = Clock::now();
    while (live_tunnel_tasks().connections > 0 && Clock::now() - gone_at < 3s) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(live_tunnel_tasks().connections, 0u);
    EXPECT_LT(Clock::now() - gone_at, kAnswerBound);
    tunnel->reset();
    release_slow_names();
  }
  EXPECT_EQ(runtime::Runtime::live_threads(), 0u);
}

// One worker: a request whose lookup its deadline gave up must not hold that worker.
TEST(SlowNames, HttpRequestGivesUpItsLookupWithoutHoldingAWorker) {
  if (!with_slow_names()) return;
  (void)request_url(HttpRequest{});  // libcurl's own start-up, which keeps what it opens
  const std::size_t descriptors = open_descriptors();
  std::atomic<bool> ticking{true};
  std::atomic<std::int64_t> longest_gap_ms{0};
  {
    runtime::RuntimeOptions options;
    options.worker_threads = 1;
    runtime::Runtime rt(options);
    runtime::spawn(rt.executor(), [](std::atomic<bool>& on, std::atomic<std::int64_t>& gap) -> asio::awaitable<void> {
      auto last = Clock::now();
      while (on) {
        co_await runtime::sleep_for(20ms);
        const auto now = Clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last - 20ms).count();
        if (ms > gap) gap = ms;
        last = now;
      }
    }(ticking, longest_gap_ms));

    struct Case {
      std::optional<std::string> proxy;
      std::optional<std::chrono::milliseconds> head_deadline;
      std::string text;
    };
    const Case cases[] = {
        {{}, {}, "error sending request for url (http://slow.example:80/): operation timed out after 500 ms"},
        {{}, 300ms, "deadline"},
        {"slow.proxy:1080", {}, "error sending request for url (http://db.internal:80/): operation timed out after 500 ms"},
    };
    for (const Case& c : cases) {
      HttpRequest r;
      r.host = c.proxy ? "db.internal" : "slow.example";
      r.port = 80;
      r.socks5_proxy = c.proxy;
      r.limit = 500ms;
      r.head_deadline = c.head_deadline;
      auto answer = start<HttpOutcome>(rt, [r] { return http_request(r); });
      const auto got = answer.get();
      EXPECT_EQ(failure(got.value), c.text);
      EXPECT_LT(got.took, kAnswerBound);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(longest_gap_ms.load(), 1000) << "the ticker stalled";
    EXPECT_EQ(slow_lookups(), 3);
    ticking = false;
    release_slow_names();
  }
  EXPECT_EQ(runtime::Runtime::live_threads(), 0u);
  EXPECT_EQ(open_descriptors(), descriptors);
}

// libcurl is handed the addresses the resolver found, for the server's name and for the proxy's:
// once the name service answers, one lookup per request, and none of libcurl's own (which would
// count as a second).
TEST(SlowNames, HttpByNameGoesToTheAddressesLookedUp) {
  if (!with_slow_names()) return;
  release_slow_names();
  HttpFake server(200, "ok");
  Socks5Fake proxy(Socks5Mode::relay, server.port());
  runtime::Runtime rt{2, 4};
  HttpRequest direct;
  direct.host = "slow.loopback";
  direct.port = server.port();
  direct.limit = 5s;
  auto answer = runtime::block_on(rt, http_request(direct));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(answer)) << failure(answer);
  EXPECT_EQ(std::get<HttpResponse>(answer).body, "ok");
  EXPECT_EQ(slow_lookups(), 1);

  HttpRequest proxied = direct;
  proxied.host = "db.internal";
  proxied.socks5_proxy = "slow.loopback:" + std::to_string(proxy.port());
  answer = runtime::block_on(rt, http_request(proxied));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(answer)) << failure(answer);
  EXPECT_EQ(slow_lookups(), 2);
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The server's name went to the proxy unresolved.
  EXPECT_NE(proxy.requests()[0].find("db.internal"), std::string::npos);

  HttpRequest unknown = direct;
  unknown.host = "slow.unknown";
  answer = runtime::block_on(rt, http_request(unknown));
  EXPECT_EQ(failure(answer), "error sending request for url (http://slow.unknown:" + std::to_string(server.port()) +
                                 "/): failed to lookup address information: Name or service not known");
}

}  // namespace
}  // namespace vn::net
