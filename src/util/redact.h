// The server's own credentials (the upstream key, the access token) are hidden from every text
// it passes on: log lines and error messages that quote what the upstream said. Secrets are
// registered at start; Redact is safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quirevo {

// Adds a secret to hide from now on. Texts shorter than 8 bytes are ignored: hiding them would
// mangle ordinary words, and no real credential is that short.
void RegisterSecret(std::string secret);

// The text with every registered secret replaced by "[redacted]".
std::string Redact(std::string_view text);

// Like Redact, but nullopt when the text holds no secret (the caller keeps using its own copy).
std::optional<std::string> RedactIfNeeded(std::string_view text);

}  // namespace quirevo
