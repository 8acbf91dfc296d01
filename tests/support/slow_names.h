#pragma once

// Cases that run against a slow name service (slow_dns.c, preloaded into a child of the test
// program that runs the one case). The target defines VN_SLOW_DNS_LIBRARY, the shim's path.

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vn::testing {

template <class F>
inline F shim_function(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
}

// True in the child that has the slow name service; in the parent, runs the current case in such
// a child, checks that it passed, and answers false.
inline bool with_slow_names() {
  if (shim_function<void (*)()>("vn_slow_dns_release") != nullptr) return true;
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
  shim_function<void (*)()>("vn_slow_dns_release")();
  auto waiting = shim_function<int (*)()>("vn_slow_dns_waiting");
  for (int i = 0; i < 500 && waiting() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(waiting(), 0);
}

inline int slow_lookups() {
  return shim_function<int (*)()>("vn_slow_dns_calls")();
}

}  // namespace vn::testing
