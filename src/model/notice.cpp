#include "model/notice.h"

#include <string_view>
#include <unordered_set>

namespace quirevo {

void DedupeNotices(std::vector<Notice>& notices) {
  std::unordered_set<std::string> seen;
  std::vector<Notice> kept;
  kept.reserve(notices.size());
  for (Notice& n : notices) {
    // A path never holds a NUL byte, so it separates the two parts unambiguously.
    if (seen.insert(n.path + '\0' + n.reason).second) kept.push_back(std::move(n));
  }
  notices = std::move(kept);
}

}  // namespace quirevo
