/* Preloaded into the compilers and linkers of a build (cmake/VnHugePages.cmake): every large
 * anonymous mapping they make is marked for transparent huge pages. g++ keeps its trees in
 * memory it maps itself, a megabyte at a time, and touches hundreds of thousands of fresh pages
 * for a heavy file; with 2 MiB pages it takes a few thousand page faults instead, and far fewer
 * address-translation misses. The mapping and its contents are unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

typedef void* (*mmap_function)(void*, size_t, int, int, int, off_t);

/* Below this a mapping cannot hold a huge page of its own; marking it would only cost a call. */
#define VN_SMALLEST_MARKED ((size_t)64 << 10)

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  static mmap_function next;
  mmap_function call = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
  if (!call) {
    *(void**)&call = dlsym(RTLD_NEXT, "mmap"); /* POSIX's way to a function from dlsym */
    __atomic_store_n(&next, call, __ATOMIC_RELEASE);
  }
  void* mapped = call(address, length, protection, flags, fd, offset);
  if (mapped != MAP_FAILED && (flags & MAP_ANONYMOUS) && length >= VN_SMALLEST_MARKED)
    (void)madvise(mapped, length, MADV_HUGEPAGE);
  return mapped;
}
