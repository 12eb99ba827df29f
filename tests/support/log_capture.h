// Collects the log lines written while it lives, for tests that check log output.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace quirevo::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  // True when some line contains the text.
  bool Contains(const std::string& text) const;
  std::string Joined() const;

 private:
  int handle_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quirevo::testing
