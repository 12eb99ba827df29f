/*
 * Registers an observer that copies each line it is handed into a list under a mutex, and removes
 * it on destruction; Contains and Joined work on the snapshot Lines takes, so they search without
 * holding the lock.
 */
#include "log_capture.h"

#include "util/log.h"

namespace quirevo::testing {

LogCapture::LogCapture() {
  handle_ = AddLogObserver([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { RemoveLogObserver(handle_); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::Contains(const std::string& text) const {
  for (const auto& line : Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string LogCapture::Joined() const {
  std::string out;
  for (const auto& line : Lines()) out += line + "\n";
  return out;
}

}  // namespace quirevo::testing
