#pragma once
// Byte streams and the dialers that open them: the seam between the code
// that relays connections (the local proxy) and whatever carries them (the
// tunnel's TCP stack in the program, the machine's sockets in tests).
#include "util/asio.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "util/error.h"

namespace dovrelinth::net {

struct IoResult {
  boost::system::error_code ec;
  std::size_t n = 0;
};

// A connected byte stream. The awaitables resume the awaiting coroutine on
// its own executor, whatever thread the implementation does its work on.
// At most one read and one write may be outstanding at a time. A
// cancellation of the awaiting coroutine ends a pending read or write with
// asio::error::operation_aborted; the stream may be closed by it.
class Stream {
 public:
  virtual ~Stream() = default;
  // Completes with at least one byte read, or with an error:
  // asio::error::eof at the end of the stream, asio::error::operation_aborted
  // after Close().
  virtual asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) = 0;
  // Completes when all of buf has been accepted, or with an error.
  virtual asio::awaitable<IoResult> Write(asio::const_buffer buf) = 0;
  // Half-close: no more writes; the peer reads end of stream.
  virtual void ShutdownWrite() = 0;
  // Aborts pending operations and releases the connection. Idempotent.
  virtual void Close() = 0;
};

// Dials network ("tcp") address ("host:port", an IPv6 host in brackets).
// A cancellation of the awaiting coroutine (its cancellation slot) ends a
// pending dial with an error of kind util::kCanceled; a time limit is the
// caller's (see WithTimeout in net/timeout.h).
using DialContextFunc = std::function<asio::awaitable<util::Result<std::unique_ptr<Stream>>>(
    std::string network, std::string address)>;

}  // namespace dovrelinth::net
