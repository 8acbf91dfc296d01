#pragma once

// The two error types of the Dameng client: DmProtocolError from the frame, message and
// result-set layer and the row getters; DmError from every client operation.

#include <cstdint>
#include <optional>
#include <string>

#include "base/os_error.h"
#include "base/result.h"

namespace vn::wire::dameng {

// The client answers on the system's one value-or-error type, with its own error types.
using vn::Expected;
using vn::unexpected;

enum class DmProtocolErrorKind {
  Incomplete,
  ChecksumMismatch,
  Decode,
  InvalidFrame,
  UnknownMessageType,
  Io,
  Auth,
  Server,
  LobStream,
};

struct DmProtocolError {
  DmProtocolErrorKind kind = DmProtocolErrorKind::Incomplete;
  std::string text;       // Decode, InvalidFrame, Io, Auth, Server, LobStream
  std::int32_t code = 0;  // Server: the code; UnknownMessageType: the type number

  static DmProtocolError incomplete() { return {DmProtocolErrorKind::Incomplete, {}, 0}; }
  static DmProtocolError checksum_mismatch() { return {DmProtocolErrorKind::ChecksumMismatch, {}, 0}; }
  static DmProtocolError decode(std::string text) {
    return {DmProtocolErrorKind::Decode, std::move(text), 0};
  }

  std::string display() const;
};

enum class DmErrorKind {
  Protocol,
  Io,
  Connection,
  Auth,
  Server,
  Decode,
  Query,
  NotConnected,
  Config,
  InvalidIsolationLevel,
  LobFreed,
  InvalidDateFormat,
  ServerBusy,
  LobRead,
  LobWrite,
  Timeout,
  Schema,
};

struct DmError {
  DmErrorKind kind = DmErrorKind::NotConnected;
  std::string text;                         // what the kind carries (Io: the system's description)
  std::int32_t code = 0;                    // Server: the server's code; Io: the errno when known
  std::optional<DmProtocolError> protocol;  // Protocol: the wrapped error

  static DmError of(DmErrorKind kind, std::string text) { return {kind, std::move(text), 0, std::nullopt}; }
  static DmError from(DmProtocolError e);
  static DmError io(int errno_value);  // "{strerror} (os error {n})"
  static DmError not_connected() { return of(DmErrorKind::NotConnected, {}); }

  std::string display() const;
};

template <class T>
using DmOutcome = Expected<T, DmError>;
template <class T>
using DmParsed = Expected<T, DmProtocolError>;

}  // namespace vn::wire::dameng

// DM_TRY(expr): on error returns the error from the enclosing function, else yields the value.
#define DM_TRY(...)                                                         \
  __extension__({                                                           \
    auto&& dm_try_r_ = (__VA_ARGS__);                                       \
    if (!dm_try_r_) return ::vn::unexpected(std::move(dm_try_r_).error()); \
    std::move(dm_try_r_).value();                                           \
  })
