/*
 * Starts relay servers as child processes, waits until they accept connections, measures their CPU
 * time and stops them. StartNginx and StartQuirevo choose a free port, prepare configuration or
 * environment and hand over to Spawn, which returns a Peer only after WaitForPort has connected
 * once. The Peer then owns the process: CpuSeconds reads its times from /proc, and the destructor
 * ends and reaps it. ScratchDir separately manages a temporary directory.
 */
#include "relay/peer_process.h"

#include <dirent.h>
#include <fcntl.h>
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

#include "relay/net.h"

namespace relay_bench {
namespace {

namespace fs = std::filesystem;

// Lets the kernel choose a port by listening on it briefly, then closes the listener so that the
// child can bind the number itself. Returns 0 when no listener could be opened.
int FreePort() {
  int port = 0;
  int fd = ListenLoopback(port);
  if (fd >= 0) ::close(fd);
  return port;
}

// utime + stime of one process, in clock ticks, and its parent's id.
bool ReadStat(pid_t pid, long long& ticks, pid_t& parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or parentheses, so counting
  // fields starts after the last one. A process that has ended leaves the text empty and gives
  // false.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Fields after the name: state(3) ppid(4) ... utime(14) stime(15).
  long long values[13] = {0};
  // Index i holds field i + 3, so the parent's id is values[1], utime (14) is values[11] and stime
  // (15) is values[12]. The state is a letter and is stored as 0.
  for (int i = 0; i < 13 && fields >> field; ++i) {
    values[i] = i == 0 ? 0 : std::atoll(field.c_str());
  }
  parent = static_cast<pid_t>(values[1]);
  ticks = values[11] + values[12];
  return true;
}

// Tries up to 750 times with 20 ms pauses, so for at least 15 s, unless the child exits first. In
// that case waitpid has also reaped it.
bool WaitForPort(pid_t pid, int port) {
  for (int i = 0; i < 750; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      // The connection is non-blocking: wait for its outcome.
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd, &set);
      // Set anew for each attempt, since select on Linux changes the timeval. It allows 100 ms.
      timeval tv{0, 100000};
      // Starts as an error, so a select that times out or fails counts as not connected.
      int err = 1;
      if (::select(fd + 1, nullptr, &set, nullptr, &tv) == 1) {
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
      ::close(fd);
      if (err == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

ScratchDir::ScratchDir() {
  // mkdtemp writes the final name over the X characters in place, so it needs a writable buffer.
  std::string templ = (fs::temp_directory_path() / "relay-bench-XXXXXX").string();
  char* made = ::mkdtemp(templ.data());
  path_ = made != nullptr ? std::string(made) : templ;
}

ScratchDir::~ScratchDir() {
  // The overload with an error code does not report file system errors by throwing, which would
  // end the program from a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::unique_ptr<Peer> Peer::Spawn(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env, const std::string& dir,
                                  int port, std::string& error) {
  // The pointers refer into argv and env, which must stay unchanged until posix_spawnp returns;
  // both arrays need a closing null. argv must hold at least the program name.
  std::vector<char*> c_argv;
  for (const std::string& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  // This list is the child's whole environment; nothing is inherited besides it.
  std::vector<char*> c_env;
  for (const std::string& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
  c_env.push_back(nullptr);
  // dir must exist already, as the child's output files are created in it when it is spawned. Logs
  // of an earlier start in the same dir are cut to nothing.
  std::string out = dir + "/stdout.log";
  std::string err = dir + "/stderr.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = "cannot start " + argv[0];
    return nullptr;
  }
  std::unique_ptr<Peer> peer(new Peer(pid, port));
  if (!WaitForPort(pid, port)) {
    error = argv[0] + " did not open its port; see " + err;
    // Keeps the destructor from going through its SIGTERM and waiting steps; the child is killed
    // and reaped right here.
    peer->pid_ = -1;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return nullptr;
  }
  return peer;
}

std::unique_ptr<Peer> Peer::StartNginx(const std::string& dir, int upstream_port,
                                       std::string& error) {
  fs::create_directories(dir);
  int port = FreePort();
  // The reference setup of a streaming reverse proxy: HTTP/1.1 with kept-alive upstream
  // connections, no response buffering, an access log line per request.
  std::ofstream conf(dir + "/nginx.conf");
  // With "daemon off" the spawned process stays the nginx master. Its id is then the right one to
  // signal, and the workers are its direct children, which CpuSeconds relies on.
  conf << "daemon off;\nmaster_process on;\nworker_processes auto;\n"
       << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log warn;\n"
       << "events { worker_connections 4096; }\n"
       << "http {\n"
       << "  access_log " << dir << "/access.log;\n"
       << "  client_body_temp_path " << dir << "/client_body;\n"
       << "  proxy_temp_path " << dir << "/proxy;\n"
       << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
       << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
       << "  scgi_temp_path " << dir << "/scgi;\n"
       << "  keepalive_requests 100000;\n"
       << "  upstream model {\n"
       << "    server 127.0.0.1:" << upstream_port << ";\n"
       << "    keepalive 128;\n    keepalive_requests 100000;\n"
       << "  }\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << port << ";\n"
       << "    location / {\n"
       << "      proxy_pass http://model;\n"
       << "      proxy_http_version 1.1;\n"
       << "      proxy_set_header Connection \"\";\n"
       << "      proxy_buffering off;\n"
       << "    }\n"
       << "  }\n"
       << "}\n";
  // Flushes the configuration to the file before nginx reads it.
  conf.close();
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  // Debian installs nginx in /usr/sbin, which a user's PATH may lack.
  std::string binary = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
  return Spawn({binary, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"}, env, dir,
               port, error);
}

std::unique_ptr<Peer> Peer::StartQuirevo(const std::string& binary, const std::string& dir,
                                         int upstream_port, std::string& error) {
  fs::create_directories(dir);
  int port = FreePort();
  std::vector<std::string> env = {
      "DEEPSEEK_BASE_URL=http://127.0.0.1:" + std::to_string(upstream_port),
      "DEEPSEEK_API_KEY=bench-key",
      "MODEL=bench",
      "PORT=" + std::to_string(port),
      "DATA_DIR=" + dir + "/data",
      "OPEN_BROWSER=0",
  };
  // Only these variables are passed on from the caller's environment, and only where they are set.
  for (const char* name : {"PATH", "HOME", "TZ", "LANG"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return Spawn({binary}, env, dir, port, error);
}

Peer::~Peer() {
  // The guard matters: kill with -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Gives the process 250 * 20 ms = 5 s to end by itself before SIGKILL. Each way out reaps it, so
  // no zombie remains.
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

double Peer::CpuSeconds() const {
  long long total = 0;
  long long ticks = 0;
  pid_t parent = 0;
  if (ReadStat(pid_, ticks, parent)) total += ticks;
  // nginx works in worker processes; their time is not the master's until they end.
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      // Entries that are not process ids turn into 0 and are skipped.
      pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
      if (pid <= 0 || pid == pid_) continue;
      // Only direct children are added, and only those still listed in /proc at this moment.
      if (ReadStat(pid, ticks, parent) && parent == pid_) total += ticks;
    }
    ::closedir(proc);
  }
  // With 100 ticks per second, a total of 250 ticks gives 2.5 s.
  return static_cast<double>(total) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace relay_bench
