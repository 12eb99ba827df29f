#include "util/path.h"

#include <filesystem>
#include <vector>

namespace quirevo {

std::string_view Separator() {
  static const std::string sep(1, std::filesystem::path::preferred_separator);
  return sep;
}

namespace {

bool IsSeparator(char c) { return c == '/' || c == std::filesystem::path::preferred_separator; }

// The names of a path with "." dropped and each ".." taking back the name before it; a ".."
// past the start is kept, unless the path is rooted (nothing is above the root).
std::vector<std::string_view> PathNames(std::string_view path, bool rooted) {
  std::vector<std::string_view> names;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSeparator(path[i])) ++i;
    size_t start = i;
    while (i < path.size() && !IsSeparator(path[i])) ++i;
    std::string_view name = path.substr(start, i - start);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty() && names.back() != "..") {
        names.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing is above the root
    }
    names.push_back(name);
  }
  return names;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const char sep = std::filesystem::path::preferred_separator;
  bool rooted = IsSeparator(path[0]);
  std::vector<std::string_view> names = PathNames(path, rooted);
  std::string out = rooted ? std::string(1, sep) : std::string();
  for (size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += sep;
    out.append(names[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += Separator();
    joined.append(part);
  }
  return joined.empty() ? std::string() : CleanPath(joined);
}

Result<std::string> AbsolutePath(std::string_view path) {
#ifndef _WIN32
  // Joined and cleaned as text: std::filesystem makes an object of every name on the way, which
  // costs a path of a thousand names a thousand allocations, and references are tried often.
  if (!path.empty()) {
    if (path[0] == '/') return CleanPath(path);
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    if (ec) return FailErrorCode(ec);
    cwd += '/';
    cwd.append(path);
    return CleanPath(cwd);
  }
#endif
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
  if (ec) return FailErrorCode(ec);
  return CleanPath(abs.string());
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string_view::npos) return std::string(path);
  if (path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string_view Extension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace quirevo
