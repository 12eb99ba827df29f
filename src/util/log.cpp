#include "util/log.h"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "util/redact.h"

namespace quirevo {
namespace {

class ObserverSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  int Add(LogObserver observer) {
    std::lock_guard lock(mutex_);
    observers_.emplace(++last_, std::move(observer));
    count_.store(observers_.size());
    return last_;
  }
  void Remove(int handle) {
    std::lock_guard lock(mutex_);
    observers_.erase(handle);
    count_.store(observers_.size());
  }
  bool Any() const { return count_.load(std::memory_order_relaxed) > 0; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    for (auto& [id, observer] : observers_) observer(text);
  }
  void flush_() override {}

 private:
  std::map<int, LogObserver> observers_;
  int last_ = 0;
  std::atomic<size_t> count_{0};
};

// Writes lines to standard error. Lines logged while another thread's write is under way leave
// together in the next write, and each call returns only once its own line is written: a busy
// server logs through few system calls, and no line waits in memory for a later one (a process
// that is killed has written everything it logged). A line repeated within kRepeatWindow of its
// first copy is written once, then how many copies were skipped, so a flood of one request
// repeated does not grow the log with the flood. The repeat check shares the sink's lock, so
// it adds no lock of its own to every line.
class StderrSink : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::unique_lock lock(mutex_);
    if (!Admit(msg)) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    pending_.append(formatted.data(), formatted.size());
    const uint64_t mine = ++appended_;
    while (written_ < mine) {
      if (writing_) {
        written_changed_.wait(lock);
        continue;
      }
      writing_ = true;
      std::string batch = std::exchange(pending_, std::move(spare_));
      const uint64_t upto = appended_;
      lock.unlock();
      std::fwrite(batch.data(), 1, batch.size(), stderr);
      std::fflush(stderr);
      lock.lock();
      batch.clear();
      spare_ = std::move(batch);  // its capacity serves the next batch
      written_ = upto;
      writing_ = false;
      written_changed_.notify_all();
    }
  }
  void flush() override {}
  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(mutex_);
    formatter_ = std::move(formatter);
  }

 private:
  std::mutex mutex_;
  std::condition_variable written_changed_;
  std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<spdlog::pattern_formatter>();
  // False for a copy of the last line written, within the window; before the first different
  // line after copies, notes how many were skipped. Called under mutex_.
  bool Admit(const spdlog::details::log_msg& msg) {
    std::string_view text(msg.payload.data(), msg.payload.size());
    if (text == last_ && msg.time - last_time_ <= kRepeatWindow) {
      ++skipped_;
      return false;
    }
    if (skipped_ > 0) {
      std::string note = fmt::format("Skipped {} duplicate messages..", skipped_);
      spdlog::details::log_msg skipped(msg.logger_name, spdlog::level::info, note);
      skipped.time = msg.time;
      spdlog::memory_buf_t formatted;
      formatter_->format(skipped, formatted);
      pending_.append(formatted.data(), formatted.size());
      skipped_ = 0;
    }
    last_.assign(text);
    last_time_ = msg.time;
    return true;
  }

  static constexpr std::chrono::seconds kRepeatWindow{10};
  std::string last_;  // the last line written, as logged (without the time prefix)
  spdlog::log_clock::time_point last_time_;
  uint64_t skipped_ = 0;
  std::string pending_;
  std::string spare_;
  uint64_t appended_ = 0;  // lines handed to the sink
  uint64_t written_ = 0;   // lines written out
  bool writing_ = false;
};

// Debug lines always reach the observers (tests read them) and reach standard error only at
// the debug level.
struct Logger {
  std::shared_ptr<ObserverSink> observers = std::make_shared<ObserverSink>();
  std::shared_ptr<StderrSink> console = std::make_shared<StderrSink>();
  std::shared_ptr<spdlog::logger> logger;
  std::atomic<bool> debug_to_stderr{false};

  Logger() {
    console->set_pattern("%Y/%m/%d %H:%M:%S %v");
    console->set_level(spdlog::level::info);
    logger =
        std::make_shared<spdlog::logger>("quirevo", spdlog::sinks_init_list{console, observers});
    logger->set_level(spdlog::level::debug);
  }
};

Logger& TheLogger() {
  static Logger logger;
  return logger;
}

// Code points that change how a line reads without showing themselves: C0 and C1 controls,
// format and bidi controls (category Cf: U+200E, U+202E, U+2066..U+2069, U+061C, U+FEFF...) and
// the line and paragraph separators some viewers break lines at.
bool IsHidden(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return true;
    default: return false;
  }
}

// Appends one escaped code point or byte: \n, \r, \t, \xNN for single bytes (an ASCII control
// or a byte that is not UTF-8), \uNNNN or \UNNNNNNNN for the rest.
void AppendEscaped(std::string& out, utf8proc_int32_t cp, bool single_byte) {
  switch (cp) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (single_byte) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
  } else if (cp <= 0xFFFF) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
  }
}

}  // namespace

std::string LogText(std::string_view text, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 8);
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n =
        utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // A byte that starts no valid sequence stands alone, so it can never swallow the line feed
    // or escape that follows it.
    const bool valid = n > 0;
    const size_t len = valid ? static_cast<size_t>(n) : 1;
    if (i + len > max_bytes) break;
    if (!valid) {
      AppendEscaped(out, bytes[i], true);
    } else if (IsHidden(cp)) {
      AppendEscaped(out, cp, len == 1);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  if (i < text.size()) out += "…";
  return out;
}

namespace {

void Write(spdlog::level::level_enum level, std::string_view message) {
  // A line may quote what the upstream answered or what a client sent; the credentials never
  // reach the log.
  if (auto redacted = RedactIfNeeded(message)) {
    TheLogger().logger->log(level, LogText(*redacted, kLogLineBytes));
    return;
  }
  TheLogger().logger->log(level, LogText(message, kLogLineBytes));
}

}  // namespace

void LogLine(std::string_view message) { Write(spdlog::level::info, message); }

void SetDebugLogging(bool on) {
  Logger& logger = TheLogger();
  logger.debug_to_stderr.store(on);
  logger.console->set_level(on ? spdlog::level::debug : spdlog::level::info);
}

bool DebugLogWanted() {
  const Logger& logger = TheLogger();
  return logger.debug_to_stderr.load(std::memory_order_relaxed) || logger.observers->Any();
}

void LogDebugLine(std::string_view message) {
  if (DebugLogWanted()) Write(spdlog::level::debug, message);
}

int AddLogObserver(LogObserver observer) { return TheLogger().observers->Add(std::move(observer)); }

void RemoveLogObserver(int handle) { TheLogger().observers->Remove(handle); }

}  // namespace quirevo
