// Which local account is at the other end of a connection. Listening on loopback keeps other
// computers out, not other accounts of this computer; for a loopback TCP connection the kernel's
// socket tables name the account that owns the client's socket. Stateless; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quirevo {

// The two ends of an accepted connection as the connection layer sees them.
struct PeerAddress {
  std::string remote_ip;
  int remote_port = 0;
  std::string local_ip;
  int local_port = 0;
};

// One end of a TCP connection. An IPv4 address seen through an IPv6 socket (::ffff:a.b.c.d) is
// kept as the IPv4 address it is, so both views of one connection compare equal.
struct TcpEndpoint {
  int family = 0;                           // AF_INET or AF_INET6
  std::array<unsigned char, 16> address{};  // network byte order; AF_INET uses the first 4
  uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

// Reads an address as inet_ntop writes it ("127.0.0.1", "::1", "::ffff:127.0.0.1") with a
// port; nothing when either is malformed.
std::optional<TcpEndpoint> ParseEndpoint(const std::string& ip, int port);

// True for 127.0.0.0/8 and ::1.
bool IsLoopback(const TcpEndpoint& endpoint);

// One row of /proc/net/tcp or /proc/net/tcp6.
struct SocketTableRow {
  TcpEndpoint local;
  TcpEndpoint remote;
  int state = 0;  // the kernel's TCP state number (1 established, 6 time-wait, 10 listen)
  uint32_t uid = 0;
  uint64_t inode = 0;  // 0: no process holds the socket any more
};

// Parses a row of a socket table; family is AF_INET for tcp and AF_INET6 for tcp6 (whose rows
// name addresses in the kernel's 32-bit words, as this machine orders their bytes). Nothing
// for the heading line or a malformed row.
std::optional<SocketTableRow> ParseSocketTableRow(std::string_view line, int family);

// Asks the kernel (NETLINK_SOCK_DIAG) for the account that owns the TCP socket whose own end
// is `end` and whose other end is `other`. Fails where the system has no such interface, and
// with kind kNotFound when the kernel knows no such socket or the socket is closed (no process
// holds it, so it names no account).
[[nodiscard]] Result<uint32_t> AskKernelForSocketOwner(const TcpEndpoint& end,
                                                       const TcpEndpoint& other);

// The same, read from the socket tables dir/tcp and dir/tcp6 (a whole-table scan: the fallback
// when the kernel cannot be asked directly).
[[nodiscard]] Result<uint32_t> FindSocketOwnerInTables(const TcpEndpoint& end,
                                                       const TcpEndpoint& other,
                                                       const std::string& dir = "/proc/net");

// Who is at the other end of a connection, judged against the server's own account.
struct PeerAccount {
  enum class Kind {
    kRemote,   // the peer is not on loopback; the account question does not apply
    kOwner,    // the client's socket belongs to the account the server runs as
    kOther,    // it belongs to another account (uid)
    kUnknown,  // the account could not be found out (why)
  };
  Kind kind = Kind::kUnknown;
  uint32_t uid = 0;
  std::string why;
};

// Finds the account of the client at the other end of a connection: asks the kernel, falls back
// to the socket tables, and compares the account with the server's effective user. Takes a few
// microseconds on Linux; never blocks on the network.
PeerAccount IdentifyPeer(const PeerAddress& peer);

}  // namespace quirevo
