/*
 * Tracks a chunked body through size line, data and the line end after it, round again until a
 * zero size leads to trailer lines. Feed collects each line in line_ and acts on it at the line
 * feed, while data is only counted. All progress is kept in members, so input may be split
 * anywhere.
 */
#include "server/chunked_meter.h"

#include <algorithm>
#include <charconv>

namespace quirevo {
namespace {

// Size lines carry at most a number and extensions; trailer lines are header lines.
constexpr size_t kMaxLine = 8 << 10;

}  // namespace

bool ChunkedMeter::EndSizeLine() {
  std::string_view line(line_);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Extensions are dropped: "1A;x=1" leaves 1A, read as 26.
  line = line.substr(0, line.find(';'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  uint64_t size = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
  if (line.empty() || ec != std::errc() || end != line.data() + line.size()) return false;
  // payload_ stays within max_payload_, so this cannot wrap as payload_ + size could; with limit
  // 100 and 90 counted, size 11 is refused before its data.
  if (size > max_payload_ - payload_) {
    state_ = State::kTooLarge;
    return true;
  }
  left_in_chunk_ = size;
  part_ = size == 0 ? Part::kTrailerLine : Part::kData;
  return true;
}

bool ChunkedMeter::EndTrailerLine() {
  std::string_view line(line_);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) state_ = State::kDone;
  return true;
}

size_t ChunkedMeter::Feed(std::string_view bytes) {
  size_t used = 0;
  while (used < bytes.size() && state_ == State::kRunning) {
    if (part_ == Part::kData) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left_in_chunk_, bytes.size() - used));
      used += n;
      payload_ += n;
      left_in_chunk_ -= n;
      if (left_in_chunk_ == 0) part_ = Part::kDataEnd;
      continue;
    }
    char c = bytes[used++];
    if (c != '\n') {
      if (line_.size() >= kMaxLine) {
        state_ = State::kMalformed;
        break;
      }
      line_ += c;
      continue;
    }
    bool ok = true;
    switch (part_) {
      case Part::kSizeLine: ok = EndSizeLine(); break;
      case Part::kDataEnd:
        // Anything but a bare line end after the data is malformed.
        ok = line_.empty() || line_ == "\r";
        part_ = Part::kSizeLine;
        break;
      case Part::kTrailerLine: ok = EndTrailerLine(); break;
      case Part::kData: break;
    }
    line_.clear();
    if (!ok) state_ = State::kMalformed;
  }
  return used;
}

}  // namespace quirevo
