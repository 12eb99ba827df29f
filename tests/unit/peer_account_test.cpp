/*
 * Checks how the client of a loopback TCP connection is traced to the account that owns its
 * socket. ParseEndpoint turns address texts into comparable endpoints; the pair of client and
 * server is then looked up by asking the kernel or by scanning socket tables, and IdentifyPeer
 * turns the outcome into owner, remote or unknown. The table tests read made-up rows from a
 * temporary folder. The last tests use a real connection, whose client end must stay open for as
 * long as its owner is to be found.
 */
#include "server/peer_account.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <fstream>

#include "server_process.h"
#include "util/unique_fd.h"

namespace quirevo {
namespace {

// For addresses the test knows to be valid. A function that returns a value cannot use ASSERT, so
// a failed parse is recorded and a default endpoint lets the test go on.
TcpEndpoint Endpoint(const std::string& ip, int port) {
  auto e = ParseEndpoint(ip, port);
  EXPECT_TRUE(e) << ip;
  return e.value_or(TcpEndpoint{});
}

TEST(ParseEndpoint, ReadsAddressesAndKnowsLoopback) {
  struct Case {
    std::string ip;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.5.6.7", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"192.168.1.2", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"fe80::1", false},
      {"128.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    auto e = ParseEndpoint(c.ip, 8880);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->port, 8880);
    EXPECT_EQ(IsLoopback(*e), c.loopback);
  }
  // Both views of one IPv4 connection are the same endpoint.
  EXPECT_EQ(ParseEndpoint("::ffff:127.0.0.1", 1), ParseEndpoint("127.0.0.1", 1));
  // Mapped addresses are stored as plain IPv4, which lets a row from the tcp6 table match a peer
  // given in IPv4 form.
  EXPECT_EQ(ParseEndpoint("::ffff:127.0.0.1", 1)->family, AF_INET);
  // Host names are not resolved, and a port must fit 16 bits: 65536 is one too many.
  for (auto [ip, port] : {std::pair{"localhost", 1}, {"", 1}, {"127.0.0.1", 65536}, {"::1", -1}}) {
    SCOPED_TRACE(ip);
    EXPECT_FALSE(ParseEndpoint(ip, port));
  }
}

// Rows as a little-endian kernel writes them (the address words in the machine's byte order).
TEST(ParseSocketTableRow, ReadsRowsOfBothTables) {
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "the rows below are written as a little-endian kernel writes them";
  }
  struct Case {
    std::string line;
    int family;
    std::optional<SocketTableRow> want;
  };
  // The queue, timer and retransmit columns that stand between state and uid; it ends in a blank
  // so that the uid can follow directly.
  const std::string tail = " 00000000:00000000 00:00000000 00000000 ";
  // Address bytes are reversed within each four-byte word: 0100007F is 7F 00 00 01, so 127.0.0.1.
  // Ports are plain hex, A2C8 being 41672 and 22B0 being 8880, and so is the state, 0A being 10.
  // Rows are refused for seven address digits, a digit that is not hex, a negative uid, an early
  // end, or an IPv6 address where AF_INET was asked for.
  const Case cases[] = {
      {"   0: 0100007F:A2C8 0100007F:22B0 01" + tail + "65534        0 123456 1 0 20 4 30 10 -1",
       AF_INET,
       SocketTableRow{Endpoint("127.0.0.1", 41672), Endpoint("127.0.0.1", 8880), 1, 65534, 123456}},
      {"  12: 0A0B0C0D:0050 0100007F:22B0 0A" + tail + "0 0 99 1", AF_INET,
       SocketTableRow{Endpoint("13.12.11.10", 80), Endpoint("127.0.0.1", 8880), 10, 0, 99}},
      {"   1: 00000000000000000000000001000000:A2C8 00000000000000000000000001000000:22B0 01" +
           tail + " 1000        0 777 1 0",
       AF_INET6, SocketTableRow{Endpoint("::1", 41672), Endpoint("::1", 8880), 1, 1000, 777}},
      // An IPv6 socket carrying an IPv4 connection: listed in tcp6 with mapped addresses.
      {"   2: 0000000000000000FFFF00000100007F:A2C8 0000000000000000FFFF00000100007F:22B0 01" +
           tail + "1000 0 778",
       AF_INET6,
       SocketTableRow{Endpoint("127.0.0.1", 41672), Endpoint("127.0.0.1", 8880), 1, 1000, 778}},
      {"   3: 0100007F:A2C8 0100007F:22B0 06" + tail + "0 0 0 3", AF_INET,
       SocketTableRow{Endpoint("127.0.0.1", 41672), Endpoint("127.0.0.1", 8880), 6, 0, 0}},
      {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
       "timeout inode",
       AF_INET, std::nullopt},
      {"   0: 0100007:A2C8 0100007F:22B0 01" + tail + "0 0 1", AF_INET, std::nullopt},
      {"   0: 0100007G:A2C8 0100007F:22B0 01" + tail + "0 0 1", AF_INET, std::nullopt},
      {"   0: 0100007F:A2C8 0100007F:22B0 01" + tail + "-5 0 1", AF_INET, std::nullopt},
      {"   0: 0100007F:A2C8 0100007F:22B0 01 00000000:00000000", AF_INET, std::nullopt},
      {"   1: 00000000000000000000000001000000:A2C8 00000000000000000000000001000000:22B0 01" +
           tail + "0 0 1",
       AF_INET, std::nullopt},
      {"", AF_INET6, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto row = ParseSocketTableRow(c.line, c.family);
    // Stops the test on a mismatch, so that c.want is dereferenced below only when it holds a row.
    ASSERT_EQ(row.has_value(), c.want.has_value());
    if (!row) continue;
    EXPECT_EQ(row->local, c.want->local);
    EXPECT_EQ(row->remote, c.want->remote);
    EXPECT_EQ(row->state, c.want->state);
    EXPECT_EQ(row->uid, c.want->uid);
    EXPECT_EQ(row->inode, c.want->inode);
  }
}

TEST(FindSocketOwnerInTables, FindsTheRowOfTheExactConnection) {
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "the rows below are written as a little-endian kernel writes them";
  }
  testing::TempDir dir;
  const std::string tail = " 00000000:00000000 00:00000000 00000000 ";
  // Row 0 is the listening socket, rows 1 and 2 are the two ends of one connection, and row 3 is a
  // client socket in TIME_WAIT (06), whose uid column reads 0 though it no longer belongs to root.
  dir.Write("tcp",
            "  sl  local_address rem_address   st\n"
            "   0: 0100007F:22B0 00000000:0000 0A" +
                tail +
                "0 0 10 1\n"
                "   1: 0100007F:A2C8 0100007F:22B0 01" +
                tail +
                "1001 0 11 1\n"
                "   2: 0100007F:22B0 0100007F:A2C8 01" +
                tail +
                "0 0 12 1\n"
                "   3: 0100007F:A2C9 0100007F:22B0 06" +
                tail + "0 0 0 3\n");
  // Port A2CA, 41674, occurs only here and in mapped form, so an IPv4 client must be searched for
  // in this table as well. The ::1 row repeats the ports of a row in tcp, so the address has to
  // decide between uid 1001 and 1003.
  dir.Write(
      "tcp6",
      "  sl  local_address rem_address   st\n"
      "   0: 0000000000000000FFFF00000100007F:A2CA 0000000000000000FFFF00000100007F:22B0 01" +
          tail +
          "1002 0 13 1\n"
          "   1: 00000000000000000000000001000000:A2C8 00000000000000000000000001000000:22B0 01" +
          tail + "1003 0 14 1\n");
  struct Case {
    std::string peer_ip;
    int peer_port;
    std::string want;  // the uid, or the error
  };
  const Case cases[] = {
      {"127.0.0.1", 41672, "1001"},  // not the server's own row (the same ports the other way)
      {"::ffff:127.0.0.1", 41674, "1002"},
      {"::1", 41672, "1003"},
      {"127.0.0.1", 41673, "the client's socket is already closed"},
      {"127.0.0.1", 41675, "no socket table lists the client's socket"},
      {"127.0.0.2", 41672, "no socket table lists the client's socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer_ip + ":" + std::to_string(c.peer_port));
    TcpEndpoint peer = Endpoint(c.peer_ip, c.peer_port);
    // Both ends must be of one family. The mapped peer has already become AF_INET here, so it is
    // paired with 127.0.0.1.
    TcpEndpoint server = Endpoint(peer.family == AF_INET ? "127.0.0.1" : "::1", 8880);
    auto owner = FindSocketOwnerInTables(peer, server, dir.path());
    EXPECT_EQ(owner ? std::to_string(*owner) : owner.error().message, c.want);
  }
  // Tables that cannot be read give a different error from tables that lack the connection.
  auto none = FindSocketOwnerInTables(Endpoint("127.0.0.1", 1), Endpoint("127.0.0.1", 2),
                                      dir.path() + "/missing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no socket table to read in " + dir.path() + "/missing");
}

// A real loopback connection: the client's end (what the server sees as remote) and the
// server's end (local).
struct Connection {
  UniqueFd client;
  UniqueFd server;
  PeerAddress peer;
};

std::string Text(const sockaddr_in& a) {
  // INET_ADDRSTRLEN leaves room for the longest IPv4 text and its terminator; the empty start
  // value is what a failed conversion would return.
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

// Builds both ends in one thread: the kernel completes the handshake for a listening socket, so
// connect returns before accept is called. The listener is needed only until then, and the
// accepted socket lives on without it.
Connection Connect() {
  Connection c;
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  // The port was left at 0, so bind picked a free one; it has to be read back before the client
  // can connect to it.
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  c.client.reset(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(::connect(c.client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in remote{};
  // accept takes the buffer size from len and overwrites it, so it is set anew after getsockname.
  len = sizeof remote;
  c.server.reset(::accept(listener.get(), reinterpret_cast<sockaddr*>(&remote), &len));
  // The accepted socket has the listener's address and port, so addr serves as the local end.
  // Ports are turned into host byte order, the form in which Endpoint takes them.
  c.peer = {Text(remote), ntohs(remote.sin_port), Text(addr), ntohs(addr.sin_port)};
  return c;
}

TEST(SocketOwner, TheKernelAndTheTablesNameThisProcessAccount) {
  Connection c = Connect();
  ASSERT_TRUE(c.server);
  TcpEndpoint client = Endpoint(c.peer.remote_ip, c.peer.remote_port);
  TcpEndpoint server = Endpoint(c.peer.local_ip, c.peer.local_port);
  // Both ends were opened by this process, so its effective user is the owner to expect.
  const uint32_t me = ::geteuid();

  auto asked = AskKernelForSocketOwner(client, server);
  ASSERT_TRUE(asked) << asked.error().message;
  EXPECT_EQ(*asked, me);
  // With no folder given, the default tables are read; they must name the same account as the
  // kernel did.
  auto listed = FindSocketOwnerInTables(client, server);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, me);
  PeerAccount account = IdentifyPeer(c.peer);
  EXPECT_EQ(account.kind, PeerAccount::Kind::kOwner) << account.why;

  // The server's own socket is not the client's: the lookup is by the exact direction.
  TcpEndpoint swapped_port = client;
  swapped_port.port = server.port;
  // The right address with the wrong port: no connection runs from the server's port to itself, so
  // there must be no owner.
  EXPECT_FALSE(AskKernelForSocketOwner(swapped_port, server));

  // Closed first by the client, its socket waits out its time owned by nobody (the kernel says
  // root): it must not count as any account.
  c.client.reset();
  // The order matters: the side that closes first is the one left in TIME_WAIT, and the server's
  // close completes the shutdown. Closing the server first would put that state on the other end.
  c.server.reset();
  auto closed = AskKernelForSocketOwner(client, server);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "the client's socket is already closed");
  EXPECT_EQ(IdentifyPeer(c.peer).kind, PeerAccount::Kind::kUnknown);
}

TEST(SocketOwner, PeersBeyondLoopbackAreLeftToTheToken) {
  // The client's socket lies on another machine, so nothing on this one could name its account.
  PeerAccount account = IdentifyPeer({"192.168.1.20", 50000, "192.168.1.2", 8880});
  EXPECT_EQ(account.kind, PeerAccount::Kind::kRemote);
  // An address that cannot be parsed gives unknown; it is not taken for a remote peer.
  PeerAccount unreadable = IdentifyPeer({"", 0, "", 0});
  EXPECT_EQ(unreadable.kind, PeerAccount::Kind::kUnknown);
  // A loopback peer the kernel does not know cannot be vouched for.
  PeerAccount unknown = IdentifyPeer({"127.0.0.1", 1, "127.0.0.1", 2});
  EXPECT_EQ(unknown.kind, PeerAccount::Kind::kUnknown);
  // The kernel says so itself; the socket tables say it where the kernel cannot be asked.
  EXPECT_TRUE(unknown.why.find("the kernel knows no such socket") != std::string::npos ||
              unknown.why.find("no socket table lists the client's socket") != std::string::npos)
      << unknown.why;
}

}  // namespace
}  // namespace quirevo
