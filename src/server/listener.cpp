#include "server/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace quirevo {
namespace {

// System messages are capitalised ("Address already in use"); log lines read them mid-sentence.
std::string LowerFirst(const char* text) {
  std::string s(text);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

Result<UniqueFd> OpenListener(const std::string& host, const std::string& port) {
  std::string where =
      "listen tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return Fail(where + ": lookup " + host + ": " + LowerFirst(::gai_strerror(rc)));

  int err = 0;
  const char* step = "socket";
  UniqueFd fd;
  for (addrinfo* a = found; a != nullptr && !fd; a = a->ai_next) {
    UniqueFd s(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!s) {
      err = errno;
      step = "socket";
      continue;
    }
    // SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT; on
    // this system it never lets two listeners share a port. SO_REUSEPORT would, so it stays off.
    int on = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      step = "bind";
      continue;
    }
    if (::listen(s.get(), SOMAXCONN) != 0) {
      err = errno;
      step = "listen";
      continue;
    }
    fd = std::move(s);
  }
  ::freeaddrinfo(found);
  if (!fd) return Fail(where + ": " + step + ": " + LowerFirst(ErrnoText(err).c_str()));
  return fd;
}

}  // namespace quirevo
