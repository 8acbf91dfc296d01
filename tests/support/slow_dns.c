// A slow name service for tests, preloaded (LD_PRELOAD) into a test program: getaddrinfo for a
// name that starts with $VN_SLOW_DNS_PREFIX ("slow." when unset) waits $VN_SLOW_DNS_MS
// milliseconds (5000 when unset), or until vn_slow_dns_release() is called, and then answers for
// the rest of the name when that is "localhost" (the system's answer) or "loopback" (127.0.0.1),
// the two addresses 127.0.0.3 and 127.0.0.1 for "refused-then-loopback", and "Name or service
// not known" otherwise.
// Every other name goes on at once (in a test program, test_names.c answers those first).

#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static int g_released = 0;
static int g_waiting = 0;
static int g_calls = 0;

static const char* prefix(void) {
  const char* p = getenv("VN_SLOW_DNS_PREFIX");
  return p != NULL && *p != '\0' ? p : "slow.";
}

static long delay_ms(void) {
  const char* d = getenv("VN_SLOW_DNS_MS");
  return d != NULL && *d != '\0' ? atol(d) : 5000;
}

// The prefix of the slow names (for test_names.c, which hands them on to this).
const char* vn_slow_dns_prefix(void) { return prefix(); }

// Ends every wait under way and every later one.
void vn_slow_dns_release(void) {
  pthread_mutex_lock(&g_mutex);
  g_released = 1;
  pthread_cond_broadcast(&g_cond);
  pthread_mutex_unlock(&g_mutex);
}

// Lookups of slow names now waiting.
int vn_slow_dns_waiting(void) {
  pthread_mutex_lock(&g_mutex);
  int n = g_waiting;
  pthread_mutex_unlock(&g_mutex);
  return n;
}

// Lookups of slow names made so far.
int vn_slow_dns_calls(void) {
  pthread_mutex_lock(&g_mutex);
  int n = g_calls;
  pthread_mutex_unlock(&g_mutex);
  return n;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  static getaddrinfo_fn real = NULL;
  if (real == NULL) real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  const char* p = prefix();
  const size_t n = strlen(p);
  if (node == NULL || strncmp(node, p, n) != 0) return real(node, service, hints, res);

  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  const long ms = delay_ms();
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&g_mutex);
  ++g_calls;
  ++g_waiting;
  while (!g_released) {
    if (pthread_cond_clockwait(&g_cond, &g_mutex, CLOCK_MONOTONIC, &until) != 0) break;
  }
  --g_waiting;
  pthread_mutex_unlock(&g_mutex);
  if (strcmp(node + n, "localhost") == 0) return real(node + n, service, hints, res);
  if (strcmp(node + n, "loopback") == 0) {
    struct addrinfo numeric = {0};
    if (hints != NULL) numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return real("127.0.0.1", service, &numeric, res);
  }
  if (strcmp(node + n, "refused-then-loopback") == 0) {
    // Two addresses, the first one where nothing listens (the test servers bind 127.0.0.1 only).
    struct addrinfo numeric = {0};
    if (hints != NULL) numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    struct addrinfo* first = NULL;
    struct addrinfo* second = NULL;
    int rc = real("127.0.0.3", service, &numeric, &first);
    if (rc != 0) return rc;
    rc = real("127.0.0.1", service, &numeric, &second);
    if (rc != 0) {
      freeaddrinfo(first);
      return rc;
    }
    // glibc frees a chain node by node, so the two lists may be joined.
    struct addrinfo* tail = first;
    while (tail->ai_next != NULL) tail = tail->ai_next;
    tail->ai_next = second;
    *res = first;
    return 0;
  }
  return EAI_NONAME;
}
