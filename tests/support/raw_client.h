// A client on a plain socket, for tests that decide byte by byte what the server receives and
// the moment the connection ends: half-sent heads, closed sending sides, reset connections.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quirevo::testing {

class RawClient {
 public:
  // Connects to 127.0.0.1:port; connected() tells whether that worked.
  explicit RawClient(int port);
  ~RawClient();
  RawClient(RawClient&& other) noexcept;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  RawClient& operator=(RawClient&&) = delete;

  bool connected() const { return connected_; }

  // Sends all bytes; false when the server closed or reset the connection first.
  bool Send(std::string_view data);
  // Sends a JSON POST request with its length.
  bool Post(const std::string& path, const std::string& body);
  // Shuts the sending side; the server may still answer.
  void CloseSending();
  // Reads until the server closes the connection or the time is up; sets closed accordingly.
  std::string ReadAll(std::chrono::milliseconds limit, bool* closed = nullptr);
  // Reads until the text has arrived, the server closed or the time is up; returns everything
  // read by this call and the earlier ones.
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds limit);
  // Leaves the way a killed client does: the connection is reset.
  void Reset();
  // Leaves the way a closed tab or a Stop button does: a normal close (FIN).
  void Close();

 private:
  using Clock = std::chrono::steady_clock;
  enum class Read { kMore, kClosed, kTimeUp };
  // Waits until the deadline for bytes and appends what one read gives.
  Read ReadSome(std::string& into, Clock::time_point deadline);

  int fd_ = -1;
  bool connected_ = false;
  std::string received_;  // what ReadUntil has read so far
};

}  // namespace quirevo::testing
