// The names a test program looks up never reach the machine's name service: a test that names a
// host ("db.example", "no-such-host.invalid") would otherwise wait for, and depend on, whatever
// server /etc/resolv.conf points at, and a slow or absent one makes the run slow or its answers
// differ ("Temporary failure in name resolution" for "Name or service not known").
//
// Linked into every test program (its getaddrinfo is the one every caller in the process gets,
// the program's own code and the libraries' alike), and preloaded into the programs the tests
// start (the application behind a bridge). It answers
//   - an address literal, by the system (no lookup is made for one);
//   - "localhost", by the system, which finds it in /etc/hosts;
//   - a name of the slow name service (slow_dns.c, when that is loaded behind this), by it;
//   - every other name with "Name or service not known", at once.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stddef.h>
#include <string.h>
#include <strings.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static getaddrinfo_fn next_getaddrinfo(void) {
  static getaddrinfo_fn next = NULL;
  if (next == NULL) next = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  return next;
}

static int is_slow_name(const char* node) {
  if (dlsym(RTLD_DEFAULT, "vn_slow_dns_release") == NULL) return 0;
  const char* (*prefix)(void) = (const char* (*)(void))dlsym(RTLD_DEFAULT, "vn_slow_dns_prefix");
  const char* p = prefix != NULL ? prefix() : "slow.";
  return strncmp(node, p, strlen(p)) == 0;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  getaddrinfo_fn next = next_getaddrinfo();
  if (node == NULL || (hints != NULL && (hints->ai_flags & AI_NUMERICHOST) != 0)) {
    return next(node, service, hints, res);
  }
  struct addrinfo numeric = {0};
  if (hints != NULL) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  const int literal = next(node, service, &numeric, res);
  if (literal != EAI_NONAME) return literal;
  if (strcasecmp(node, "localhost") == 0 || is_slow_name(node)) return next(node, service, hints, res);
  return EAI_NONAME;
}
