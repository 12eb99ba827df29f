// The server's own credentials (the upstream key, the access token) are hidden from every text
// it passes on: log lines, error messages that quote what the upstream said, and the upstream's
// answers. A secret is recognised as written plainly and with any of its characters escaped as
// JSON ("\u002d", "\/") or percent-encoded ("%2D", "%2d"). Secrets are registered at start;
// every function here is safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quirevo {

// Adds a secret to hide from now on. Texts shorter than 8 bytes are ignored: hiding them would
// mangle ordinary words, and no real credential is that short.
void RegisterSecret(std::string secret);

// What a secret is replaced by.
inline constexpr std::string_view kRedactedMask = "[redacted]";

// The text with every registered secret, in any of its forms, replaced by "[redacted]".
std::string Redact(std::string_view text);

// Like Redact, but nullopt when the text holds no secret (the caller keeps using its own copy).
std::optional<std::string> RedactIfNeeded(std::string_view text);

// Redacts the text, then cuts it to at most limit bytes. Where it is cut, a tail that could be
// the start of a secret goes too, so a cut never leaves a secret short of its last characters.
std::string RedactAndCut(std::string_view text, size_t limit);

// The bytes [begin, end) of a text that hold one secret.
struct SecretSpan {
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const SecretSpan&) const = default;
};

// Every secret in the text, leftmost first and not overlapping; where two secrets start at the
// same place, the longer one.
std::vector<SecretSpan> FindSecrets(std::string_view text);

// The first offset from which the rest of the text is the beginning of a secret in some form
// (text that follows could complete it), or npos. A text that is about to be cut or sent in
// pieces holds such a tail back.
size_t SecretStartAtEnd(std::string_view text);

// The most bytes a registered secret can take in a recognised form; 0 when there is none.
size_t LongestSecretForm();

}  // namespace quirevo
