/*
 * Plays two starts of the program inside one process: the first to acquire a directory is primary
 * and listens, and a later one hands its arguments and working directory over a socket.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <unistd.h>
#include <filesystem>
#include <future>

#include "platform/single_instance.h"

namespace vn::platform {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstance, ALaterStartHandsOverToTheFirst) {
  char tmpl[] = "/tmp/vn-single-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  {
    // The inner scope destroys both instances before the next acquire, which could not be primary
    // while `first` lives.
    auto first = SingleInstance::acquire(dir);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->primary());
    EXPECT_FALSE(first->accept_handover()) << "nothing waiting yet";

    auto second = SingleInstance::acquire(dir);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->primary());

    // Runs on its own thread so that this one can poll and accept. The future's destructor waits
    // for the call, so `second` outlives it even when an assertion returns early.
    auto handed = std::async(std::launch::async, [&] {
      return second->hand_over({"varnitude", "--x"}, "/home", std::chrono::seconds(5));
    });
    pollfd p{first->listen_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_TRUE(first->accept_handover());
    auto result = handed.get();
    EXPECT_TRUE(result) << result.error();
  }
  // The first process is gone: the next start is the first again.
  auto again = SingleInstance::acquire(dir);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->primary());
  fs::remove_all(dir);
}

TEST(SingleInstance, HandOverWithoutAFirstProcessEndsAtTheDeadline) {
  char tmpl[] = "/tmp/vn-single-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  auto first = SingleInstance::acquire(dir);
  auto second = SingleInstance::acquire(dir);
  ASSERT_TRUE(first && second);
  fs::remove(dir / "com.varnitude.app.sock");  // a first process that cannot be reached
  EXPECT_FALSE(second->hand_over({}, "/", std::chrono::milliseconds(200)));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vn::platform
