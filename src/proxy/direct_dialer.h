#pragma once
// Outgoing connections over the machine's own TCP sockets: the dialer the
// tests (and anything that wants a plain direct connection) hand to the local
// proxy, and the Stream over an Asio socket.
#include "util/asio.h"

#include <memory>

#include "net/dial.h"

namespace dovrelinth::proxy {

// A Stream over a connected socket. Use it from the socket's executor.
std::unique_ptr<net::Stream> MakeSocketStream(asio::ip::tcp::socket sock);

// Dials "tcp" addresses with the operating system's sockets, on the
// awaiting coroutine's executor (a strand or a single-threaded context).
// Host names are resolved by the system resolver. A cancellation of the
// awaiting coroutine ends the resolution or the connect in progress.
net::DialContextFunc MakeDirectDialer();

}  // namespace dovrelinth::proxy
