#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <span>
#include <thread>

#include "util/text.h"
#include "util/unique_fd.h"

extern char** environ;

namespace quirevo {
namespace {

constexpr size_t kStderrKeep = size_t{64} * 1024;

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& add : extra) {
      size_t eq = add.find('=');
      std::string name = eq == std::string::npos ? add + "=" : add.substr(0, eq + 1);
      if (entry.rfind(name, 0) == 0) replaced = true;
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& add : extra) {
    if (add.find('=') != std::string::npos) env.push_back(add);
  }
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Ends a child's process group when its time runs out or on request: SIGTERM first, so a
// converter can remove its temporary files, then SIGKILL after a grace period.
class ChildStopper {
 public:
  ChildStopper(pid_t pid, std::chrono::milliseconds timeout) : pid_(pid) {
    if (timeout.count() > 0) deadline_ = Clock::now() + timeout;
  }

  // Whether the time limit has run out and the group has not been asked to stop yet.
  bool Due() const { return !stopping_ && Clock::now() >= deadline_; }
  bool TimedOut() const { return timed_out_; }
  // Whether the group has been killed outright; reading its pipes is no use any more.
  bool Killed() const { return killed_; }

  void Stop() {
    if (stopping_) return;
    timed_out_ = Clock::now() >= deadline_;
    stopping_ = true;
    ::kill(-pid_, SIGTERM);
    kill_at_ = Clock::now() + kKillGrace;
  }

  // Milliseconds a poll may wait before the stopper has something to do; -1 for ever.
  int WaitMillis() {
    Clock::time_point next = stopping_ ? kill_at_ : deadline_;
    if (stopping_ && Clock::now() >= kill_at_) KillNow();
    if (next == Clock::time_point::max()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left + 1, 0, 60'000));
  }

  // Reaps the child, still keeping to the time limit while it runs without its pipes.
  int Wait() {
    int status = 0;
    for (;;) {
      bool unbounded = killed_ || (!stopping_ && deadline_ == Clock::time_point::max());
      pid_t done = ::waitpid(pid_, &status, unbounded ? 0 : WNOHANG);
      if (done == pid_) break;
      if (done < 0 && errno != EINTR) break;
      if (done < 0) continue;
      if (Due()) Stop();
      if (stopping_ && Clock::now() >= kill_at_) KillNow();
      if (!unbounded) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever the child left running in its group goes with it once a limit was hit.
    if (stopping_) ::kill(-pid_, SIGKILL);
    return status;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kKillGrace{2};

  void KillNow() {
    ::kill(-pid_, SIGKILL);
    killed_ = true;
  }

  pid_t pid_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point kill_at_ = Clock::time_point::max();
  bool stopping_ = false;
  bool timed_out_ = false;
  bool killed_ = false;
};

// Hands standard error to the caller line by line as it arrives.
class StderrLines {
 public:
  explicit StderrLines(const std::function<void(std::string_view)>& sink) : sink_(sink) {}

  void Add(std::string_view bytes) {
    if (!sink_) return;
    for (;;) {
      size_t nl = bytes.find('\n');
      std::string_view part = bytes.substr(0, nl);
      if (pending_.size() < kLineMax) pending_.append(part.substr(0, kLineMax - pending_.size()));
      if (nl == std::string_view::npos) return;
      sink_(pending_);
      pending_.clear();
      bytes.remove_prefix(nl + 1);
    }
  }

  void Finish() {
    if (sink_ && !pending_.empty()) sink_(pending_);
    pending_.clear();
  }

 private:
  static constexpr size_t kLineMax = 4096;
  const std::function<void(std::string_view)>& sink_;
  std::string pending_;
};

// The two pipes a child writes its output into.
struct ChildPipes {
  UniqueFd out_read, out_write, err_read, err_write;
};

Result<ChildPipes> OpenPipes() {
  ChildPipes pipes;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(ErrnoText(errno));
  pipes.out_read.reset(ends[0]);
  pipes.out_write.reset(ends[1]);
  if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(ErrnoText(errno));
  pipes.err_read.reset(ends[0]);
  pipes.err_write.reset(ends[1]);
  return pipes;
}

// Starts argv in a process group of its own (so a time limit ends the child together with
// everything it started), standard input from /dev/null, output into the pipes. The write ends
// are closed here: only the child writes from then on, so reading sees the end of output when it
// exits.
Result<pid_t> SpawnChild(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extra_env, ChildPipes& pipes) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipes.out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, pipes.err_write.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = MergedEnvironment(extra_env);
  auto c_args = CStrings(args);
  auto c_env = CStrings(env);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  pipes.out_write.reset();
  pipes.err_write.reset();
  if (rc != 0) return Failf("exec: {}: {}", Quote(args[0]), ErrnoText(rc));
  return pid;
}

// Keeps standard output up to the limit; past it the output is dropped and the child stopped
// (what it still writes is drained until it is gone).
void KeepStdout(std::string_view got, size_t limit, ChildStopper& stopper, ProcessOutput& result) {
  if (result.output_exceeded) return;
  if (result.stdout_text.size() + got.size() > limit) {
    result.output_exceeded = true;
    result.stdout_text.clear();
    result.stdout_text.shrink_to_fit();
    stopper.Stop();
    return;
  }
  result.stdout_text.append(got);
}

// Hands standard error on line by line and keeps its last kStderrKeep bytes (up to twice that
// between trims).
void KeepStderr(std::string_view got, StderrLines& lines, ProcessOutput& result) {
  lines.Add(got);
  result.stderr_text.append(got);
  if (result.stderr_text.size() > 2 * kStderrKeep) {
    result.stderr_text.erase(0, result.stderr_text.size() - kStderrKeep);
  }
}

// Reads once from a ready pipe (stdout or stderr) and keeps what came; false when the pipe has
// closed or failed.
bool ReadOnce(int fd, bool is_stdout, std::span<char> buf, const ProcessLimits& limits,
              ChildStopper& stopper, StderrLines& err_lines, ProcessOutput& result) {
  ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  std::string_view got(buf.data(), static_cast<size_t>(n));
  if (is_stdout) {
    KeepStdout(got, limits.max_stdout, stopper, result);
  } else {
    KeepStderr(got, err_lines, result);
  }
  return true;
}

// Reads both pipes until the child closes them or is stopped (at its time limit or for too much
// output). The read ends are closed on return, so a child still writing gets EPIPE instead of
// blocking on a full pipe.
void CollectOutput(ChildPipes& pipes, const ProcessLimits& limits, ChildStopper& stopper,
                   ProcessOutput& result) {
  StderrLines err_lines(limits.on_stderr_line);
  UniqueFd* owners[2] = {&pipes.out_read, &pipes.err_read};
  pollfd fds[2] = {{pipes.out_read.get(), POLLIN, 0}, {pipes.err_read.get(), POLLIN, 0}};
  int open_fds = 2;
  std::array<char, 65536> buf;
  while (open_fds > 0 && !stopper.Killed()) {
    if (stopper.Due()) {
      result.timed_out = true;
      stopper.Stop();
      continue;
    }
    if (::poll(fds, 2, stopper.WaitMillis()) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (ReadOnce(fds[i].fd, i == 0, buf, limits, stopper, err_lines, result)) continue;
      owners[i]->reset();
      fds[i].fd = -1;
      --open_fds;
    }
  }
  err_lines.Finish();
  pipes.out_read.reset();
  pipes.err_read.reset();
}

}  // namespace

Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& extra_env,
                                 const ProcessLimits& limits) {
  if (argv.empty()) return Fail("no command");
  ChildPipes pipes = QUIREVO_TRY(OpenPipes());
  pid_t pid = QUIREVO_TRY(SpawnChild(argv, extra_env, pipes));
  ProcessOutput result;
  ChildStopper stopper(pid, limits.timeout);
  CollectOutput(pipes, limits, stopper, result);
  int status = stopper.Wait();
  if (stopper.TimedOut()) result.timed_out = true;
  if (result.stderr_text.size() > kStderrKeep) {
    result.stderr_text.erase(0, result.stderr_text.size() - kStderrKeep);
  }
  result.exit_status = DecodeStatus(status);
  return result;
}

Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("no command");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = argv;
  auto c_args = CStrings(args);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, c_args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Failf("exec: {}: {}", Quote(args[0]), ErrnoText(rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

std::string FindOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  // Nothing in the server changes the environment once it runs.
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  if (path == nullptr) return "";
  for (auto dir : Split(path, ':')) {
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace quirevo
