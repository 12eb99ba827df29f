// Cutting a list into prompts that each stay within a size budget. Pure; header-only.
#pragma once

#include <cstdint>
#include <vector>

namespace quirevo {

// Consecutive runs of items whose sizes together stay within the budget; an item larger than
// the budget on its own makes a run by itself. size(item) gives an item's size.
template <typename T, typename SizeOf>
std::vector<std::vector<T>> ConsecutiveRuns(const std::vector<T>& items, int64_t budget,
                                            SizeOf size) {
  std::vector<std::vector<T>> out;
  int64_t used = 0;
  for (const T& item : items) {
    const int64_t n = size(item);
    if (out.empty() || (used + n > budget && !out.back().empty())) {
      out.emplace_back();
      used = 0;
    }
    out.back().push_back(item);
    used += n;
  }
  return out;
}

}  // namespace quirevo
