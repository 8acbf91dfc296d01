#include "platform/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

// `index` must be below `count`; it is not checked here. Threads racing on one function may both
// look it up, and each stores the same address.
extern "C" void* vn_lazy_library_resolve(vn::platform::LazyLibrary* library, std::size_t index) {
  std::call_once(library->opened, [library] {
    library->handle = ::dlopen(library->soname, RTLD_NOW | RTLD_LOCAL);
    if (library->handle == nullptr) {
      std::fprintf(stderr, "varnitude: error while loading shared libraries: %s\n", ::dlerror());
    }
  });
  if (library->handle == nullptr) std::_Exit(127);
  void* function = ::dlsym(library->handle, library->names[index]);
  if (function == nullptr) {
    std::fprintf(stderr, "varnitude: symbol lookup error: %s: undefined symbol: %s\n", library->soname,
                 library->names[index]);
    std::_Exit(127);
  }
  // Release order lets a thread that loads the slot with acquire see the opened library too.
  __atomic_store_n(&library->slots[index], function, __ATOMIC_RELEASE);
  return function;
}
