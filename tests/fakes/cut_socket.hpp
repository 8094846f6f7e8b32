// Ends both directions of a socket at once from any thread, so a blocked read or accept in the
// fake's own threads returns: shutdown(2) on Linux, its Winsock form on Windows.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace fenlo::fakes {

template <typename Native>
inline void cut_socket(Native fd) {
#ifdef _WIN32
  ::shutdown(static_cast<SOCKET>(fd), SD_BOTH);
#else
  ::shutdown(fd, SHUT_RDWR);
#endif
}

}  // namespace fenlo::fakes
