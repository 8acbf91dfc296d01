#pragma once

// Cases that need a slow name service (tests/support/slow_dns.c: getaddrinfo sleeps 5 s for
// names that start with "slow."), run in a child of the test program that has it preloaded, and
// a snapshot of what the process holds, to show that a case left nothing behind. A test target
// that uses it defines VN_SLOW_DNS_LIBRARY as the shim's path.

#include <dirent.h>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace vn::testing {

// Under AddressSanitizer a freed block stays in quarantine and every allocation carries its red
// zones, so the resident memory says nothing about what a case holds, and every step is several
// times slower: the tables of hostile peers check memory, and their tight bounds, only without it.
// g++ announces the sanitizer with __SANITIZE_ADDRESS__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VN_TESTING_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VN_TESTING_ASAN 1
#endif
#endif
#ifdef VN_TESTING_ASAN
inline constexpr bool kUnderAddressSanitizer = true;
#undef VN_TESTING_ASAN
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

template <class F>
F slow_names_function(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
}

// True in the child that has the slow name service; in the parent, runs the current case in such
// a child, checks that it passed, and answers false.
inline bool with_slow_names() {
  if (slow_names_function<void (*)()>("vn_slow_dns_release") != nullptr) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env;
  std::string preload = "LD_PRELOAD=" VN_SLOW_DNS_LIBRARY;
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("LD_PRELOAD=", 0) == 0) {
      preload += ":" + entry.substr(11);
    } else if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan = entry + ":verify_asan_link_order=0";
    } else {
      env.push_back(entry);
    }
  }
  env.push_back(preload);
  env.push_back(asan);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::vector<char*> argv = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) {
    ADD_FAILURE() << "cannot start the test program again";
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the case failed with the slow name service";
  return false;
}

// Lets every slow lookup end, so that the runtime's join does not wait for the name service.
inline void release_slow_names() {
  using namespace std::chrono_literals;
  slow_names_function<void (*)()>("vn_slow_dns_release")();
  auto waiting = slow_names_function<int (*)()>("vn_slow_dns_waiting");
  for (int i = 0; i < 500 && waiting() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waiting(), 0);
}

// Lookups of slow names made so far (0 without the shim).
inline int slow_lookups() {
  auto calls = slow_names_function<int (*)()>("vn_slow_dns_calls");
  return calls != nullptr ? calls() : 0;
}

// Lets the lookups a case gave up end on their threads, and answers how many there were: each
// made its lane start a thread, which the lane keeps (see Holdings::expect_back_to).
inline std::size_t end_given_up_lookups(int at_least) {
  const int lookups = slow_lookups();
  EXPECT_GE(lookups, at_least);
  release_slow_names();
  return static_cast<std::size_t>(lookups);
}

// What `op` answers, checked to come within `bound` and `margin` (a second unless given).
template <class F>
auto answered_within(std::chrono::milliseconds bound, std::string_view what, F op,
                     std::chrono::milliseconds margin = std::chrono::seconds(1)) {
  const auto started = std::chrono::steady_clock::now();
  auto answered = op();
  EXPECT_LT(std::chrono::steady_clock::now() - started, bound + margin) << what;
  return answered;
}

// What the process holds: its threads, its open descriptors and its resident memory.
struct Holdings {
  std::size_t threads = 0;
  std::size_t descriptors = 0;
  std::size_t resident_bytes = 0;

  static std::size_t entries(const char* folder) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(folder)) {
      while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
      ::closedir(d);
    }
    return n;
  }

  static Holdings now() {
    Holdings h;
    h.threads = entries("/proc/self/task");
    h.descriptors = entries("/proc/self/fd") - 1;  // the listing's own
    std::size_t pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    h.resident_bytes = resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return h;
  }

  // Waits up to `settle` for the threads and descriptors to come back to `before` (a call given up
  // ends on its thread a moment after its caller answered, and a thread already joined can still
  // be listed by the system for a moment), then checks them and the memory. A
  // lane keeps the threads it started until its runtime ends: `lane_threads` says how many a case
  // may have made it start (a lookup given up holds its thread until the name service answers).
  static void expect_back_to(const Holdings& before, std::size_t lane_threads = 0,
                             std::chrono::milliseconds settle = std::chrono::seconds(3)) {
    const auto until = std::chrono::steady_clock::now() + settle;
    Holdings after = now();
    while ((after.threads > before.threads + lane_threads || after.descriptors > before.descriptors) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      after = now();
    }
    EXPECT_LE(after.threads, before.threads + lane_threads);
    EXPECT_LE(after.descriptors, before.descriptors);
    if (!kUnderAddressSanitizer) {
      EXPECT_LE(after.resident_bytes, before.resident_bytes + (std::size_t{64} << 20));
    }
  }
};

}  // namespace vn::testing
