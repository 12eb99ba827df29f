// A reference that a request named but could not use, with the reason in a few words. Notices go
// to the client and to the model, so an answer never reads as if such a file had been read.
// Plain value.
#pragma once

#include <string>
#include <vector>

namespace quirevo {

struct Notice {
  std::string path;    // the reference as written, or the file's absolute path
  std::string reason;  // short, lowercase, e.g. "not found"
  bool operator==(const Notice&) const = default;
};

// Appends the notice unless the same one is already listed.
inline void AddNotice(std::vector<Notice>& notices, std::string path, std::string reason) {
  Notice n{std::move(path), std::move(reason)};
  for (const Notice& have : notices) {
    if (have == n) return;
  }
  notices.push_back(std::move(n));
}

}  // namespace quirevo
