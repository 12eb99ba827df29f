#include "server/peer_account.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#endif

#include <charconv>
#include <cstring>
#include <fstream>
#include <vector>

#include "util/unique_fd.h"

namespace quirevo {
namespace {

constexpr int kTimeWait = 6;  // the kernel's TCP_TIME_WAIT

// An IPv4 address seen through an IPv6 socket becomes the IPv4 address it is.
TcpEndpoint Unmapped(TcpEndpoint e) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (e.family != AF_INET6 || std::memcmp(e.address.data(), kMapped, sizeof kMapped) != 0) {
    return e;
  }
  TcpEndpoint v4;
  v4.family = AF_INET;
  std::memcpy(v4.address.data(), e.address.data() + 12, 4);
  v4.port = e.port;
  return v4;
}

template <typename T>
bool ParseNumber(std::string_view text, int base, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "0100007F:1F90": the address as the kernel's 32-bit words in this machine's byte order, then
// the port in hexadecimal.
std::optional<TcpEndpoint> ParseTableEndpoint(std::string_view text, int family) {
  size_t words = family == AF_INET ? 1 : 4;
  if (text.size() != words * 8 + 5 || text[words * 8] != ':') return std::nullopt;
  TcpEndpoint e;
  e.family = family;
  for (size_t i = 0; i < words; ++i) {
    uint32_t word = 0;
    if (!ParseNumber(text.substr(i * 8, 8), 16, word)) return std::nullopt;
    std::memcpy(e.address.data() + i * 4, &word, sizeof word);
  }
  if (!ParseNumber(text.substr(words * 8 + 1), 16, e.port)) return std::nullopt;
  return Unmapped(e);
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A socket no process holds any more (closed, or waiting out its time) names no account: the
// kernel reports such sockets as root's.
Result<uint32_t> OwnerOf(int state, uint64_t inode, uint32_t uid) {
  if (state == kTimeWait || inode == 0) {
    return Fail("the client's socket is already closed", ErrorKind::kNotFound);
  }
  return uid;
}

uint32_t ServerAccount() { return static_cast<uint32_t>(::geteuid()); }

}  // namespace

std::optional<TcpEndpoint> ParseEndpoint(const std::string& ip, int port) {
  if (port < 0 || port > 65535) return std::nullopt;
  TcpEndpoint e;
  e.port = static_cast<uint16_t>(port);
  if (::inet_pton(AF_INET, ip.c_str(), e.address.data()) == 1) {
    e.family = AF_INET;
    return e;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), e.address.data()) == 1) {
    e.family = AF_INET6;
    return Unmapped(e);
  }
  return std::nullopt;
}

bool IsLoopback(const TcpEndpoint& endpoint) {
  if (endpoint.family == AF_INET) return endpoint.address[0] == 127;
  if (endpoint.family != AF_INET6) return false;
  std::array<unsigned char, 16> one{};
  one[15] = 1;
  return endpoint.address == one;
}

std::optional<SocketTableRow> ParseSocketTableRow(std::string_view line, int family) {
  // "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ..."
  std::vector<std::string_view> f = Fields(line);
  if (f.size() < 10 || !f[0].ends_with(':')) return std::nullopt;
  auto local = ParseTableEndpoint(f[1], family);
  auto remote = ParseTableEndpoint(f[2], family);
  SocketTableRow row;
  if (!local || !remote || !ParseNumber(f[3], 16, row.state) || !ParseNumber(f[7], 10, row.uid) ||
      !ParseNumber(f[9], 10, row.inode)) {
    return std::nullopt;
  }
  row.local = *local;
  row.remote = *remote;
  return row;
}

Result<uint32_t> FindSocketOwnerInTables(const TcpEndpoint& end, const TcpEndpoint& other,
                                         const std::string& dir) {
  // An IPv4 connection may be listed in tcp6 too, when its socket is an IPv6 one.
  const std::pair<const char*, int> tables[] = {{"/tcp", AF_INET}, {"/tcp6", AF_INET6}};
  bool read_any = false;
  for (const auto& [name, family] : tables) {
    if (end.family == AF_INET6 && family == AF_INET) continue;
    std::ifstream in(dir + name);
    if (!in) continue;
    read_any = true;
    std::string line;
    while (std::getline(in, line)) {
      auto row = ParseSocketTableRow(line, family);
      if (row && row->local == end && row->remote == other) {
        return OwnerOf(row->state, row->inode, row->uid);
      }
    }
  }
  if (!read_any) return Fail("no socket table to read in " + dir);
  return Fail("no socket table lists the client's socket", ErrorKind::kNotFound);
}

#ifdef __linux__

namespace {

void PutEndpoint(const TcpEndpoint& e, __be16& port, __be32 (&address)[4]) {
  port = htons(e.port);
  std::memcpy(address, e.address.data(), e.family == AF_INET ? 4 : 16);
}

TcpEndpoint TakeEndpoint(int family, __be16 port, const __be32 (&address)[4]) {
  TcpEndpoint e;
  e.family = family;
  e.port = ntohs(port);
  std::memcpy(e.address.data(), address, family == AF_INET ? 4 : 16);
  return Unmapped(e);
}

// Reads the kernel's answer to one exact socket query.
Result<uint32_t> ReadOwnerAnswer(int fd, const TcpEndpoint& end, const TcpEndpoint& other) {
  alignas(nlmsghdr) char buffer[8192];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n < 0) return FailErrno("sock_diag: receive", errno);
  auto left = static_cast<unsigned int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (-err->error == ENOENT)
        return Fail("the kernel knows no such socket", ErrorKind::kNotFound);
      return FailErrno("sock_diag", -err->error);
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The lookup is exact; the check guards against a kernel that answers with another socket.
    if (TakeEndpoint(msg->idiag_family, msg->id.idiag_sport, msg->id.idiag_src) != end ||
        TakeEndpoint(msg->idiag_family, msg->id.idiag_dport, msg->id.idiag_dst) != other) {
      return Fail("sock_diag: the kernel answered with another socket");
    }
    return OwnerOf(msg->idiag_state, msg->idiag_inode, msg->idiag_uid);
  }
  return Fail("sock_diag: no answer");
}

}  // namespace

Result<uint32_t> AskKernelForSocketOwner(const TcpEndpoint& end, const TcpEndpoint& other) {
  if (end.family != other.family) return Fail("sock_diag: the two ends differ in family");
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return FailErrno("sock_diag: socket", errno);
  // The kernel answers while the request is sent; the limit only guards against the unexpected.
  timeval limit{0, 200'000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its four parts, not a dump
  request.body.sdiag_family = static_cast<__u8>(end.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  PutEndpoint(end, request.body.id.idiag_sport, request.body.id.idiag_src);
  PutEndpoint(other, request.body.id.idiag_dport, request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return FailErrno("sock_diag: send", errno);
  }
  return ReadOwnerAnswer(fd.get(), end, other);
}

#else

Result<uint32_t> AskKernelForSocketOwner(const TcpEndpoint&, const TcpEndpoint&) {
  return Fail("this system does not say who owns a socket");
}

#endif

PeerAccount IdentifyPeer(const PeerAddress& peer) {
  using Kind = PeerAccount::Kind;
  auto remote = ParseEndpoint(peer.remote_ip, peer.remote_port);
  auto local = ParseEndpoint(peer.local_ip, peer.local_port);
  if (!remote || !local) return {Kind::kUnknown, 0, "the connection's addresses are unreadable"};
  if (!IsLoopback(*remote)) return {Kind::kRemote, 0, ""};
  // The client's socket sees the connection the other way round: its end is our remote one.
  Result<uint32_t> owner = AskKernelForSocketOwner(*remote, *local);
  // The tables are read only when the kernel could not be asked: where it answered that it
  // holds no such open socket, they say the same, and after a crowd of closed connections they
  // are long (reading them was most of the server's time in a burst of short connections).
  if (!owner && owner.error().kind != ErrorKind::kNotFound) {
    Result<uint32_t> listed = FindSocketOwnerInTables(*remote, *local);
    if (!listed) return {Kind::kUnknown, 0, owner.error().message + "; " + listed.error().message};
    owner = listed;
  }
  if (!owner) return {Kind::kUnknown, 0, owner.error().message};
  if (*owner == ServerAccount()) return {Kind::kOwner, *owner, ""};
  return {Kind::kOther, *owner, ""};
}

}  // namespace quirevo
