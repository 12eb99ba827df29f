// The relays the benchmark compares, each a child process in front of its own upstream:
// nginx as a reverse proxy with its own temporary configuration, and the Quirevo server.
// A Peer stops its process when it goes away. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace relay_bench {

class Peer {
 public:
  // Starts nginx ("nginx" on PATH unless given) relaying to 127.0.0.1:upstream_port, with its
  // configuration, logs and temporary files in dir. Null when it does not start.
  static std::unique_ptr<Peer> StartNginx(const std::string& dir, int upstream_port,
                                          std::string& error);
  // Starts the Quirevo server at binary against 127.0.0.1:upstream_port with its data in dir.
  static std::unique_ptr<Peer> StartQuirevo(const std::string& binary, const std::string& dir,
                                            int upstream_port, std::string& error);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const { return port_; }
  // CPU seconds (user and system) used so far by the process and its child processes.
  double CpuSeconds() const;

 private:
  Peer(pid_t pid, int port) : pid_(pid), port_(port) {}
  static std::unique_ptr<Peer> Spawn(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env, const std::string& dir,
                                     int port, std::string& error);
  pid_t pid_;
  int port_;
};

// A fresh temporary directory, removed with its contents when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace relay_bench
