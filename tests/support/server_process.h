// Runs the real quirevo binary for integration tests: a child process with its own environment,
// working directory and captured output, stopped when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quirevo::testing {

// A fresh temporary directory, removed with its contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory (parents created) and returns its absolute path.
  std::string Write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

// Copies the server binary into dir/bin, where no chat page lies beside it, and returns the copy's
// path: tests of the front-end fallbacks must not depend on whether the page was built.
std::string CopyServerBinary(const TempDir& dir);

class ServerProcess;

// Prepares (does not start) a copy of the server binary that answers from the upstream at
// upstream_url with its data directory in dir/data; env adds settings or overrides these.
std::unique_ptr<ServerProcess> ServerAgainst(const TempDir& dir, const std::string& upstream_url,
                                             std::map<std::string, std::string> env = {});

// The port a server's log says it listens on ("quirevo server listening on HOST:PORT"), or 0.
int ReportedPort(const std::string& log);

// Sends raw bytes to 127.0.0.1:port and returns everything the peer answers until it closes the
// connection, or falls quiet for half a second after answering, or 10 s pass without an answer
// ("" when no connection could be made). For requests that a client
// library would refuse to send (unknown methods, malformed lines).
std::string RawExchange(int port, const std::string& request);

// Starts the store's second process (store_child_main.cpp) with its arguments, standard output
// to out_fd (the test's end of a pipe) when given, else to /dev/null. Returns its process id, or
// -1 when it could not be started.
pid_t SpawnStoreChild(const std::vector<std::string>& args, int out_fd = -1);

// Reads a whole file ("" when it cannot be read).
std::string ReadFileText(const std::string& path);

// Waits up to two seconds for a process to be gone. A zombie counts as gone: an orphan stays one
// until some ancestor reaps it, and in a container nobody may.
bool GoneSoon(pid_t pid);

class ServerProcess {
 public:
  // env: variables set on top of a minimal environment (PATH, HOME, TZ are inherited).
  ServerProcess(std::map<std::string, std::string> env, std::string working_dir);
  ~ServerProcess();

  // Starts the binary; waits until the port accepts connections when wait_for_port is set.
  // Returns false when the process ended or the port did not open in time.
  bool Start(bool wait_for_port = true);
  // Waits for the process to end; returns its exit status, or nullopt on time-out.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  void Stop();

  // Runs another copy of the binary instead of the one built.
  void set_binary(std::string path) { binary_ = std::move(path); }

  int port() const { return port_; }
  // The running process's id, -1 when it is not running.
  pid_t pid() const { return pid_; }
  std::string url(const std::string& path = "") const;
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the log contains the text; returns whether it appeared.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  std::map<std::string, std::string> env_;
  std::string working_dir_;
  std::string binary_;
  std::string out_path_;
  std::string err_path_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace quirevo::testing
