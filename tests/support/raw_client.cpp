/*
 * Talks to a local server over a bare socket, leaving the bytes sent and the way the connection
 * ends to the test. ReadAll and ReadUntil both loop over ReadSome with one deadline for the whole
 * call; ReadUntil gathers in received_ across calls, while ReadAll returns only what it read
 * itself. One object owns the descriptor, and fd_ is -1 once it is closed or moved away.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quirevo::testing {

RawClient::RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

RawClient::RawClient(RawClient&& other) noexcept
    : fd_(other.fd_), connected_(other.connected_), received_(std::move(other.received_)) {
  // Without this the moved-from object's destructor would close the descriptor the new one now
  // uses.
  other.fd_ = -1;
}

bool RawClient::Send(std::string_view data) {
  while (!data.empty()) {
    // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::Post(const std::string& path, const std::string& body) {
  return Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
}

void RawClient::CloseSending() { ::shutdown(fd_, SHUT_WR); }

RawClient::Read RawClient::ReadSome(std::string& into, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return Read::kTimeUp;
  pollfd p{fd_, POLLIN, 0};
  // A failed or interrupted poll is reported as time up too.
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Read::kTimeUp;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return Read::kClosed;
  into.append(buf, static_cast<size_t>(n));
  return Read::kMore;
}

std::string RawClient::ReadAll(std::chrono::milliseconds limit, bool* closed) {
  std::string out;
  auto deadline = Clock::now() + limit;
  Read read = Read::kMore;
  while (read == Read::kMore) read = ReadSome(out, deadline);
  if (closed) *closed = read == Read::kClosed;
  return out;
}

std::string RawClient::ReadUntil(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (received_.find(text) == std::string::npos &&
         ReadSome(received_, deadline) == Read::kMore) {
  }
  return received_;
}

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::Reset() {
  if (fd_ >= 0) {
    // Lingering for zero seconds makes close drop unsent data and send a reset instead of a FIN.
    linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd_);
  }
  fd_ = -1;
}

}  // namespace quirevo::testing
