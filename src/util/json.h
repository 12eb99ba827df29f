// The one JSON writer of Quirevo and small reading helpers. Written JSON follows one set of
// conventions everywhere: keys in insertion order (callers insert map keys in ascending byte
// order), "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced by \ufffd, either
// compact or with two-space indentation and no trailing line feed. Pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quirevo {

using Json = nlohmann::ordered_json;

// Writes the value as compact JSON.
std::string WriteJSON(const Json& value);

// Writes the value with two-space indentation, one key or element per line.
std::string WriteJSONIndent(const Json& value);

// Writes one JSON string literal, quotes included.
std::string JSONString(std::string_view text);

// Appends one JSON string literal to out, for writers that build a large document directly.
void AppendJSONString(std::string& out, std::string_view text);

// Returns the text with every invalid UTF-8 byte replaced by U+FFFD and every "\\u" escape of a
// lone surrogate inside a string by "\\ufffd", so bytes a sender got wrong never make a document
// unreadable; nullopt when the text needs no repair. Both parsers below read through it.
std::optional<std::string> RepairJSONText(std::string_view text);

// Deepest nesting of objects and arrays that the parsers accept. Copying, writing and walking a
// document recurse once per level, so a deeper document from outside could exhaust the stack;
// no request, reply or stored file of Quirevo comes near this.
inline constexpr size_t kMaxJSONDepth = 256;

// The message of the error a too deeply nested document gives.
inline constexpr std::string_view kTooDeepMessage = "JSON nested deeper than 256 levels";

// Parses a whole document; text after the value is an error. A document nested deeper than
// kMaxJSONDepth fails with kTooDeepMessage (kind kInvalidInput, over_limit set) before any of it
// is built deeper.
Result<Json> ParseJSON(std::string_view text);

// True when the text is one whole JSON object (and nothing after it), checked without building
// the document. The text is read as it is, not repaired.
bool IsJSONObject(std::string_view text);

// Parses the first JSON value of the text and ignores whatever follows it. Depth as ParseJSON.
Result<Json> ParseFirstJSON(std::string_view text);

// Finds a key of an object the way a tolerant reader does: the exact key, else the last key
// equal to it without regard to letter case. Returns nullptr when absent.
const Json* FindKey(const Json& object, std::string_view key);

// Typed reading of one object's fields, shared by every decoder of requests, replies and stored
// documents: keys are found with FindKey, a missing key or null leaves the field as it is, and a
// value of another type fails with "json: cannot unmarshal into field KEY of type TYPE". A
// reference to the object is kept; it must outlive the reader.
class JsonFields {
 public:
  explicit JsonFields(const Json& object) : object_(object) {}

  Status String(std::string_view key, std::string& out) const;
  Status String(std::string_view key, std::optional<std::string>& out) const;
  // A whole number that fits in 64 signed bits.
  Status Int(std::string_view key, int64_t& out) const;
  Status Int(std::string_view key, std::optional<int64_t>& out) const;
  Status Float(std::string_view key, std::optional<double>& out) const;
  // A list of strings, where a null item reads as "".
  Status Strings(std::string_view key, std::optional<std::vector<std::string>>& out) const;

 private:
  const Json& object_;
};

}  // namespace quirevo
