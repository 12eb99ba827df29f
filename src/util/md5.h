// MD5 digests (RFC 1321) of strings and files, and hexadecimal and base64url encodings.
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace quirevo {

// Returns the lowercase hexadecimal form of the bytes, high nibble first.
std::string HexEncode(std::string_view bytes);

// Decodes lowercase or uppercase hexadecimal; fails on odd length or a non-hex digit.
Result<std::string> HexDecode(std::string_view hex);

// Returns the MD5 digest of the bytes as 32 lowercase hexadecimal digits.
std::string Md5Hex(std::string_view bytes);

// Encodes bytes as base64url without padding (RFC 4648, section 5).
std::string Base64URLEncode(std::string_view bytes);

// Decodes base64url with or without padding; fails on any other character.
Result<std::string> Base64URLDecode(std::string_view text);

// Streams a file through MD5 in constant memory. Fails with the file system's message.
Result<std::string> Md5File(const std::string& path);

}  // namespace quirevo
