#pragma once

// The connection under a DmClient: opening it as TCP or TLS over TCP, writing whole frames and
// reading frames. Each client has one receive buffer: reads ask for as much as it has room for,
// and bytes past the frame being read stay there for the next one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "wire/dameng/client.h"
#include "wire/dameng/error.h"
#include "wire/dameng/protocol.h"
#include "wire/dameng/result_set.h"

namespace vn::wire::dameng {

// Stands in for the socket under a connection, so that frames can be read from memory (the
// fuzz target and tests); writes still go to the socket.
class DmByteSource {
 public:
  virtual ~DmByteSource() = default;
  // Up to `room` bytes into `into`; 0 at the end.
  virtual std::size_t read(std::uint8_t* into, std::size_t room) = 0;
};

// Leaves the bytes a vector grows by unset: the receive buffer is written by the reads before
// it is read, so zeroing it first only costs a pass over fresh memory.
template <class T>
struct DmUnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DmUnsetAllocator<U>;
  };
  DmUnsetAllocator() = default;
  template <class U>
  DmUnsetAllocator(const DmUnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

struct DmConnection {
  DmConnection(int socket_fd, DmStop stop_signal) : fd(socket_fd), stop(std::move(stop_signal)) {}
  ~DmConnection();
  DmConnection(const DmConnection&) = delete;
  DmConnection& operator=(const DmConnection&) = delete;

  int fd = -1;
  SSL* ssl = nullptr;
  DmStop stop;
  int last_errno = 0;  // the socket error behind a failed TLS call
  // A read or write failed part way (a time-out, a closed or broken stream): what comes next on
  // the stream, if anything, is no answer to the next request, so nothing more is asked on it.
  bool out_of_step = false;
  DmByteSource* source = nullptr;

  // Received bytes not yet consumed: data[begin, end).
  std::vector<std::uint8_t, DmUnsetAllocator<std::uint8_t>> data;
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t buffered() const { return end - begin; }
};

DmOutcome<void> dm_open_transport(DmClient& client, bool use_tls);
DmOutcome<void> dm_write_all(DmClient& client, ByteView bytes);
// Start-up and login replies carry a few short texts; a frame that announces more than this is
// refused before its payload is read, so that a peer cannot make the client hold what it says.
inline constexpr std::uint64_t kDmMostReplyPayload = 64 * 1024;
// A whole frame whose payload is at most `most` bytes; a longer one fails unread.
DmOutcome<DmFrame> dm_read_frame(DmClient& client, std::uint64_t most = kDmMostReplyPayload);
// A frame within the follow-up deadline; nothing when none comes in time, the peer closes
// before a whole header, or the header is bad.
DmOutcome<std::optional<DmFrame>> dm_read_frame_deadline(DmClient& client);

// Pieces of a frame read, for the exchanges that do not hold a whole payload.
DmOutcome<DmFrameHeader> dm_read_header(DmClient& client);
DmOutcome<Bytes> dm_read_payload(DmClient& client, std::uint64_t size);
DmOutcome<void> dm_skip_payload(DmClient& client, std::uint64_t size);
// The best-effort read's header, with the payload skipped rather than held.
DmOutcome<std::optional<DmFrameHeader>> dm_read_header_deadline(DmClient& client);

// A payload read from the connection as the decoder asks for it.
class DmStreamSource final : public DmPayloadSource {
 public:
  DmStreamSource(DmClient& client, std::uint64_t size) : DmPayloadSource(size), client_(client) {}
  DmOutcome<const std::uint8_t*> ensure(std::uint64_t pos, std::uint64_t end) override;
  void release(std::uint64_t pos) override;
  // Reads and drops whatever of the payload the decoder did not look at.
  DmOutcome<void> finish();

 private:
  DmClient& client_;
  std::uint64_t base_ = 0;     // payload position of the buffer's first byte
  std::uint64_t pending_ = 0;  // released bytes still to be read and dropped
};

}  // namespace vn::wire::dameng
