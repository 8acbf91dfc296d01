// dm_query of 5,000 rows x 10 columns from the fake peer (which sends pre-encoded bytes), against
// a bare reader that writes the same request frames and reads the same reply bytes with large
// reads; then the peak memory of a query that keeps 5,001 rows of 5,000 and of 1,000,000.
//
//   bench_dameng            both figures
//   bench_dameng --peak N PORT   (internal) one query of N rows, keeping 5,001

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "peer.h"
#include "wire/dameng/client.h"
#include "wire/dameng/protocol.h"
#include "wire/dameng/result_set.h"

using namespace vn::wire::dameng;
using Clock = std::chrono::steady_clock;

namespace {

// An odd count, so the median is one measured sample: of 21 sorted times, the one at index 10.
constexpr int kRuns = 21;
constexpr int kRows = 5000;
constexpr int kColumns = 10;

// Takes a copy, so sorting leaves the caller's samples in run order. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A stream socket may hand over fewer bytes than asked for, so this loops until n have arrived.
// False means the peer closed or recv failed, with the buffer perhaps partly filled.
bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The same request frames and reply bytes without any decoding: large reads into one buffer.
double bare_run(int fd, const std::string& statement, std::vector<std::uint8_t>& buffer,
                Bytes* keep = nullptr) {
  // The clock starts before the frames are built, so encoding the request counts towards the time.
  const auto start = Clock::now();
  const Bytes pre = dm_build_frame(kDmPreExecute, 0, {});
  send(fd, pre.data(), pre.size(), MSG_NOSIGNAL);
  std::uint8_t header[64];
  // Only a header is read here, which relies on this reply having no body; leftover bytes would be
  // taken for the next header.
  read_exact(fd, header, 64);
  const Bytes exec = dm_build_frame(kDmExecute, 0, dm_encode_execute(statement));
  send(fd, exec.data(), exec.size(), MSG_NOSIGNAL);
  read_exact(fd, header, 64);
  // The body length sits at offset 6 of the 64-byte header and does not count the header itself.
  std::size_t left = dm_u32(header + 6);
  while (left > 0) {
    // Capped at what is left of this reply; each pass overwrites the buffer from its start.
    const ssize_t got = recv(fd, buffer.data(), std::min(left, buffer.size()), 0);
    if (got <= 0) break;
    if (keep != nullptr) keep->insert(keep->end(), buffer.data(), buffer.data() + got);
    left -= static_cast<std::size_t>(got);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The exit code tells the parent what failed: 2 for the login, 3 for the query or its row total.
// The total must equal all rows asked for, though at most 5,001 are kept.
int peak_child(long rows, std::uint16_t port) {
  DmClient c("127.0.0.1", port);
  if (!dm_connect(c, "SYSDBA", "secret")) return 2;
  auto r = dm_query(c, "SELECT BIG " + std::to_string(rows), 5001);
  if (!r || r->row_total != static_cast<std::uint64_t>(rows)) return 3;
  return 0;
}

// A process's peak resident size never falls, so each row count gets a process of its own. Returns
// KiB, or -1 when the child cannot be started or does not exit with 0.
long peak_kib(long rows, std::uint16_t port) {
  std::string self = "/proc/self/exe", flag = "--peak", n = std::to_string(rows), p = std::to_string(port);
  char* argv[] = {self.data(), flag.data(), n.data(), p.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the peer is created, so the child queries its parent's peer and the peer's
  // memory stays out of its figure.
  if (argc == 4 && std::string(argv[1]) == "--peak") {
    return peak_child(std::stol(argv[2]), static_cast<std::uint16_t>(std::stoi(argv[3])));
  }
  vn::wire::dameng::testing::Peer peer;
  const std::string statement = "SELECT BIG " + std::to_string(kRows);

  DmClient client("127.0.0.1", peer.port);
  if (!dm_connect(client, "SYSDBA", "secret")) {
    std::fprintf(stderr, "login failed\n");
    return 1;
  }
  std::vector<double> ours;
  for (int i = 0; i < kRuns + 1; ++i) {
    const auto start = Clock::now();
    auto r = dm_query(client, statement);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!r || r->rows.size() != static_cast<std::size_t>(kRows)) {
      std::fprintf(stderr, "query failed\n");
      return 1;
    }
    if (i > 0) ours.push_back(ms);  // the first run lets the peer encode its payload
  }

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(peer.port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  const int one = 1;
  // Sends each small request frame at once instead of holding it back to merge with later data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<std::uint8_t> buffer(1 << 20);
  std::vector<double> bare;
  for (int i = 0; i < kRuns; ++i) bare.push_back(bare_run(fd, statement, buffer));
  Bytes payload;
  // An extra run outside the samples, so that copying the payload does not slow the bare timings.
  bare_run(fd, statement, buffer, &payload);
  close(fd);
  std::vector<double> decode;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    // Parsing from memory leaves the socket out, showing decoding's share of the query time.
    auto set = dm_parse_result_set(payload, false);
    decode.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!set || set->rows.size() != static_cast<std::size_t>(kRows)) return 1;
  }

  const double m_ours = median(ours), m_bare = median(bare);
  std::printf("dm_query %d rows x %d columns: median %.3f ms\n", kRows, kColumns, m_ours);
  std::printf("bare reader, same bytes:        median %.3f ms\n", m_bare);
  std::printf("decoding the same payload from memory: median %.3f ms\n", median(decode));
  // 5,000 x 10 is 50,000 values, so a median of 50 ms gives exactly 1,000,000 values/s.
  std::printf("ratio %.2fx (goal <= 2x), %.0f values/s (goal >= 1,000,000)\n", m_ours / m_bare,
              kRows * kColumns / (m_ours / 1000.0));

  // Both children end up keeping about the same number of rows, so the difference shows what the
  // rows beyond the limit cost in memory.
  const long small = peak_kib(5000, peer.port);
  const long large = peak_kib(1000000, peer.port);
  std::printf("peak memory, keeping 5,001 rows: 5,000 rows %ld KiB, 1,000,000 rows %ld KiB (+%ld KiB)\n",
              small, large, large - small);
  return 0;
}
