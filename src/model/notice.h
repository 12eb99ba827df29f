// A reference that a request named but could not use, with the reason in a few words. Notices go
// to the client and to the model, so an answer never reads as if such a file had been read.
// Plain values and pure functions.
#pragma once

#include <string>
#include <vector>

namespace quirevo {

enum class NoticeKind {
  kUnusable,  // the reference could not be read or indexed
  kLeftOut,   // read, but passages or turns were left out to fit the model's context window
};

struct Notice {
  std::string path;    // the reference as written, or the file's absolute path; "" for none
  std::string reason;  // short, lowercase, e.g. "not found"
  NoticeKind kind = NoticeKind::kUnusable;
  // Told to this conversation before (a failed file that has not changed): the file still stays
  // out of the answer, but the notice is not repeated.
  bool shown_before = false;
  bool operator==(const Notice&) const = default;
};

// Appends a notice; the one-line call every step that gives up on a reference makes.
inline void AddNotice(std::vector<Notice>& notices, std::string path, std::string reason) {
  notices.push_back(Notice{std::move(path), std::move(reason)});
}

// Removes repeated notices, keeping the first of each in order. Linear in the list's size, so a
// message with thousands of unusable references costs no more than their count.
void DedupeNotices(std::vector<Notice>& notices);

}  // namespace quirevo
