/*
 * Runs the server binary as a child process inside a test's folder and gives tests its port,
 * output and exit code. ServerAgainst prepares the environment and a copy of the binary, then
 * Start spawns it with both output streams going to files. The standard error file is also the
 * channel back: Start reads a system-picked port from it and WaitForLog polls it. pid_ turns -1
 * once the child is reaped or could not be spawned, and WaitExit and Stop then do nothing.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#ifndef QUIREVO_BINARY
#error "QUIREVO_BINARY must name the server binary"
#endif

namespace quirevo::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "quirevo-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
  char* made = ::mkdtemp(templ.data());
  path_ = made != nullptr ? std::string(made) : templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only folders made by tests must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // The iterator enters a folder only on the next increment, so rights added here come in time
    // to list what is inside.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& relative, const std::string& content) const {
  fs::path p = fs::path(path_) / relative;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
  return p.string();
}

std::string CopyServerBinary(const TempDir& dir) {
  fs::path target = fs::path(dir.path()) / "bin" / "quirevo";
  fs::create_directories(target.parent_path());
  fs::copy_file(QUIREVO_BINARY, target, fs::copy_options::overwrite_existing);
  return target.string();
}

std::string RawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  // The first bytes may take ten seconds. A recv that times out returns -1 and ends the loop just
  // as a close does, so the caller gets whatever had arrived.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    // Once an answer arrives, a short quiet spell ends it: the peer may keep the connection.
    timeval quiet{0, 500000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  }
  ::close(fd);
  return answer;
}

std::unique_ptr<ServerProcess> ServerAgainst(const TempDir& dir, const std::string& upstream_url,
                                             std::map<std::string, std::string> env) {
  // emplace leaves an existing key alone, so whatever the caller put in env wins over these three
  // defaults.
  env.emplace("DEEPSEEK_API_KEY", "test-key");
  env.emplace("DEEPSEEK_BASE_URL", upstream_url);
  env.emplace("DATA_DIR", dir.path() + "/data");
  auto server = std::make_unique<ServerProcess>(std::move(env), dir.path());
  // The server is returned not yet started. Its binary and output files lie in the folder, so dir
  // must outlive it.
  server->set_binary(CopyServerBinary(dir));
  return server;
}

// Returns the child's pid, or -1 when the spawn failed; nothing here waits for the child, so
// reaping it is left to the caller. A negative out_fd discards its standard output.
pid_t SpawnStoreChild(const std::vector<std::string>& args, int out_fd) {
  std::string binary = QUIREVO_STORE_CHILD;
  std::vector<std::string> words = {binary};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of words, which must stay unchanged until the spawn.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int ReportedPort(const std::string& log) {
  static const std::string kListening = "quirevo server listening on ";
  size_t at = log.find(kListening);
  if (at == std::string::npos) return 0;
  size_t end = log.find('\n', at);
  if (end == std::string::npos) return 0;  // the line is not complete yet
  size_t colon = log.rfind(':', end);
  return colon == std::string::npos || colon < at ? 0 : std::atoi(log.c_str() + colon + 1);
}

// Looks up to 100 times, 20 ms apart, so for about two seconds. A zombie counts as gone, since a
// killed process keeps its /proc entry until its parent reaps it.
bool GoneSoon(pid_t pid) {
  auto running = [pid] {
    std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the command name, which stands in parentheses and may hold some
    // itself, so the last one counts: in "42 (a) b) S 1" the letter two places after it is S. A
    // vanished process reads as empty text and so as not running.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  };
  for (int i = 0; i < 100 && running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !running();
}

// A file that cannot be opened gives empty text, which the polling callers treat as nothing there
// yet.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ServerProcess::ServerProcess(std::map<std::string, std::string> env, std::string working_dir)
    : env_(std::move(env)), working_dir_(std::move(working_dir)) {
  // Without a port of the test's choosing the server binds one the system picks and says which
  // (no window in which another process could take a port found free).
  if (env_.count("PORT") == 0) env_["PORT"] = "0";
  port_ = std::atoi(env_["PORT"].c_str());
  if (env_.count("OPEN_BROWSER") == 0) env_["OPEN_BROWSER"] = "0";
  out_path_ = working_dir_ + "/server.stdout";
  err_path_ = working_dir_ + "/server.stderr";
}

ServerProcess::~ServerProcess() { Stop(); }

std::string ServerProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool ServerProcess::Start(bool wait_for_port) {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "TZ", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    // The child gets this list instead of the test's whole environment. A name also set in env_ is
    // skipped here, so it appears once, with the test's value.
    if (const char* v = std::getenv(name); v != nullptr && env_.count(name) == 0) {
      env.push_back(std::string(name) + "=" + v);
    }
  }
  for (const auto& [k, v] : env_) env.push_back(k + "=" + v);
  std::vector<char*> c_env;
  for (auto& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);
  std::string binary = binary_.empty() ? std::string(QUIREVO_BINARY) : binary_;
  std::vector<char*> argv = {binary.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Truncating on each start keeps ReportedPort from finding the port line of an earlier run.
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The change of folder comes after the opens, so a relative output path means the same file here
  // as when ReadFileText opens it.
  posix_spawn_file_actions_addchdir_np(&actions, working_dir_.c_str());
  int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  if (env_["PORT"] == "0") port_ = 0;  // a restarted server gets a new port
  // Without the wait a system-picked port is not read, so port_ stays 0 and url() names port 0.
  if (!wait_for_port) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A server that dies while starting is reaped here, which ends the wait at once instead of
    // after the full 15 seconds.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (env_["PORT"] == "0" && port_ == 0) {
      port_ = ReportedPort(ReadFileText(err_path_));
      if (port_ == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    // The logged port alone is not enough: Start succeeds only when a connection is accepted.
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Time ran out with the child still running; pid_ stays set so that Stop can end it.
  return false;
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (pid_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Death by a signal is told the way shells do it: SIGKILL, signal 9, gives 137.
      return 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still running: pid_ is kept, so a later WaitExit or Stop can go on with the same child.
  return std::nullopt;
}

void ServerProcess::Stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  // The server has five seconds to leave on SIGTERM. After that SIGKILL cannot be ignored, so the
  // blocking waitpid returns and no zombie is left.
  if (!WaitExit(std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::string ServerProcess::Stdout() const { return ReadFileText(out_path_); }
std::string ServerProcess::Stderr() const { return ReadFileText(err_path_); }

bool ServerProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The file is read from its beginning each time, so text logged before this call counts as
    // well.
    if (Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches text written during the final sleep, and makes a zero timeout still
  // check once.
  return Stderr().find(text) != std::string::npos;
}

}  // namespace quirevo::testing
