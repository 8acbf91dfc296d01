// A shared library opened on the first call of one of its functions (see cmake/VnLazyLibrary.cmake,
// which generates the entries and the slots).
#pragma once

#include <cstddef>
#include <mutex>

namespace vn::platform {

struct LazyLibrary {
  const char* soname;
  const char* const* names;  // one per slot, in slot order
  void** slots;              // the entries jump through these
  std::size_t count;
  std::once_flag opened{};
  void* handle = nullptr;
};

}  // namespace vn::platform

extern "C" {
// Called by a function's first-call stub: opens the library once, finds the function, stores it
// in its slot and answers its address. A library that cannot be opened, or lacks the function,
// ends the process as the loader would at start-up (message on standard error, exit code 127).
void* vn_lazy_library_resolve(vn::platform::LazyLibrary* library, std::size_t index);
}
