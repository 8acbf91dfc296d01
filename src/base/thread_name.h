#pragma once

// The name of the calling thread as a process listing, a debugger and /proc show it. The system
// keeps at most 15 bytes of it; a longer name is cut there.

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vn {

inline void name_this_thread(std::string_view name) {
  char kept[16];
  const std::size_t n = std::min(name.size(), sizeof kept - 1);
  std::memcpy(kept, name.data(), n);
  kept[n] = '\0';
  (void)::pthread_setname_np(::pthread_self(), kept);
}

}  // namespace vn
