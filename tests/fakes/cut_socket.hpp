// Ends both directions of a socket at once from any thread, so a blocked read in the fake's own
// threads returns: shutdown(2) on Linux, its Winsock form and a cancel of the socket's I/O on
// Windows. A blocked accept is woken by wake_accept: Linux answers a shut-down listening socket's
// accept with EINVAL, Windows does not, so there a connection of its own reaches the accept,
// which then sees it is stopping.
#pragma once

#include <cstdint>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace fenlo::fakes {

template <typename Native>
inline void cut_socket(Native fd) {
#ifdef _WIN32
  // Winsock's shutdown leaves a receive already waiting on the socket pending (a blocking read
  // in a connection thread, an overlapped one of an io_context): cancelling the socket's I/O
  // ends those with an error, as the shutdown alone does on Linux.
  ::shutdown(static_cast<SOCKET>(fd), SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(static_cast<SOCKET>(fd)), nullptr);
#else
  ::shutdown(fd, SHUT_RDWR);
#endif
}

template <typename Native>
inline void wake_accept(Native listening, [[maybe_unused]] std::uint16_t port) {
  cut_socket(listening);
#ifdef _WIN32
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket knock(ioc);
  boost::system::error_code ec;
  knock.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  knock.close(ec);
#endif
}

}  // namespace fenlo::fakes
