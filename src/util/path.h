// Path text helpers: cleaning the way references resolve, final elements and extensions.
// Pure string computations apart from Absolute, which reads the working directory.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace quirevo {

// The platform separator as text ("/" here, "\\" on Windows).
std::string_view Separator();

// Cleans a path lexically: repeated separators collapsed, "." removed, ".." resolved, no
// trailing separator (except for the root itself). An empty path cleans to ".".
std::string CleanPath(std::string_view path);

// Joins parts with the platform separator and cleans the result.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Makes a path absolute against the working directory and cleans it.
Result<std::string> AbsolutePath(std::string_view path);

// The final element of a path (after the last slash or backslash, trailing ones ignored).
std::string BaseName(std::string_view path);

// The extension of the final element, dot included: the text from its last dot. Dots in folder
// names never count; a name without a dot has none.
std::string_view Extension(std::string_view path);

}  // namespace quirevo
