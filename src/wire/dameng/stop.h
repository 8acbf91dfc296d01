#pragma once

// DmStop: the caller's handle for ending a blocked client call from another thread. stop()
// ends the connect, TLS handshake, read or write under way (the client makes no name lookup:
// its caller does) and makes every later operation fail at once, so the client can be dropped
// without waiting. It shuts the client's socket down; it never closes a descriptor the client uses.

#include <memory>

namespace vn::wire::dameng {

class DmStop {
 public:
  DmStop();

  void stop() const;
  bool stopped() const;

  // For the client's transport: a socket to shut down on stop. attach answers false (and
  // keeps nothing) when already stopped; detach comes before the socket is closed.
  bool attach(int fd) const;
  void detach(int fd) const;
  // A descriptor that becomes readable once stopped (for waits that a shutdown cannot end).
  int wake_fd() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vn::wire::dameng
