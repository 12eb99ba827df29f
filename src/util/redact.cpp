#include "util/redact.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace quirevo {
namespace {

constexpr std::string_view kMask = "[redacted]";
constexpr size_t kMinSecretSize = 8;

// Copied on change and read without holding the lock for long: secrets are registered at
// start, every log line reads them.
struct Secrets {
  std::mutex mutex;
  std::shared_ptr<const std::vector<std::string>> list =
      std::make_shared<std::vector<std::string>>();
};

Secrets& TheSecrets() {
  static Secrets secrets;
  return secrets;
}

std::shared_ptr<const std::vector<std::string>> Current() {
  Secrets& s = TheSecrets();
  std::lock_guard lock(s.mutex);
  return s.list;
}

}  // namespace

void RegisterSecret(std::string secret) {
  // Masking a text of a few letters would mangle ordinary words in every line; a credential
  // that short protects nothing anyway.
  if (secret.size() < kMinSecretSize) return;
  Secrets& s = TheSecrets();
  std::lock_guard lock(s.mutex);
  if (std::find(s.list->begin(), s.list->end(), secret) != s.list->end()) return;
  auto next = std::make_shared<std::vector<std::string>>(*s.list);
  next->push_back(std::move(secret));
  // A secret that holds another is replaced first, so no piece of it is left behind.
  std::sort(next->begin(), next->end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  s.list = std::move(next);
}

std::optional<std::string> RedactIfNeeded(std::string_view text) {
  auto secrets = Current();
  std::optional<std::string> out;
  for (const std::string& secret : *secrets) {
    std::string_view current = out ? std::string_view(*out) : text;
    size_t at = current.find(secret);
    if (at == std::string_view::npos) continue;
    std::string replaced;
    replaced.reserve(current.size());
    size_t from = 0;
    for (; at != std::string_view::npos; at = current.find(secret, from)) {
      replaced.append(current.substr(from, at - from)).append(kMask);
      from = at + secret.size();
    }
    replaced.append(current.substr(from));
    out = std::move(replaced);
  }
  return out;
}

std::string Redact(std::string_view text) {
  auto redacted = RedactIfNeeded(text);
  return redacted ? std::move(*redacted) : std::string(text);
}

}  // namespace quirevo
