/*
 * Turns the client's two error types into display text and builds the outer error from an inner
 * one or from an errno. Text is put together in layers: the inner error is rendered once when it
 * is wrapped, and the outer display() adds its own prefix to that stored text.
 */
#include "wire/dameng/error.h"

#include <cstring>

#include <fmt/format.h>

namespace vn::wire::dameng {

// The switch has no default, so an enumerator without a case falls through to the empty string at
// the end. Incomplete and ChecksumMismatch ignore `text`.
std::string DmProtocolError::display() const {
  switch (kind) {
    case DmProtocolErrorKind::Incomplete:
      return "incomplete protocol data";
    case DmProtocolErrorKind::ChecksumMismatch:
      return "checksum mismatch";
    case DmProtocolErrorKind::Decode:
      return "decode error: " + text;
    case DmProtocolErrorKind::InvalidFrame:
      return "invalid frame: " + text;
    case DmProtocolErrorKind::UnknownMessageType:
      return fmt::format("unknown message type: {}", code);
    case DmProtocolErrorKind::Io:
      return "IO error: " + text;
    case DmProtocolErrorKind::Auth:
      return "auth failed: " + text;
    case DmProtocolErrorKind::Server:
      return fmt::format("server error {}: {}", code, text);
    case DmProtocolErrorKind::LobStream:
      return "LOB stream error: " + text;
  }
  return {};
}

DmError DmError::from(DmProtocolError e) {
  // Must run before the move below, because display() reads the text that the move takes away. The
  // outer `code` stays 0; a server code remains reachable through `protocol`.
  DmError out = of(DmErrorKind::Protocol, e.display());
  out.protocol = std::move(e);
  return out;
}

DmError DmError::io(int errno_value) {
  DmError out = of(DmErrorKind::Io, os_error_text(errno_value));
  out.code = errno_value;
  return out;
}

// For a wrapped error the prefixes add up: a Server protocol error with code -5 and text "x" gives
// "protocol error: server error -5: x".
std::string DmError::display() const {
  switch (kind) {
    case DmErrorKind::Protocol:
      return "protocol error: " + text;
    case DmErrorKind::Io:
      return "IO error: " + text;
    case DmErrorKind::Connection:
      return "connection failed: " + text;
    case DmErrorKind::Auth:
      return "auth failed: " + text;
    case DmErrorKind::Server:
      return fmt::format("server error {}: {}", code, text);
    case DmErrorKind::Decode:
      return "decode error: " + text;
    case DmErrorKind::Query:
      return "query failed: " + text;
    case DmErrorKind::NotConnected:
      return "not connected";
    case DmErrorKind::Config:
      return "config error: " + text;
    case DmErrorKind::InvalidIsolationLevel:
      return "invalid isolation level: " + text;
    case DmErrorKind::LobFreed:
      return "LOB freed: " + text;
    case DmErrorKind::InvalidDateFormat:
      return "invalid date format: " + text;
    case DmErrorKind::ServerBusy:
      return "server busy";
    case DmErrorKind::LobRead:
      return "LOB read failed: " + text;
    case DmErrorKind::LobWrite:
      return "LOB write failed: " + text;
    case DmErrorKind::Timeout:
      return "timeout: " + text;
    case DmErrorKind::Schema:
      return "schema error: " + text;
  }
  return {};
}

}  // namespace vn::wire::dameng
