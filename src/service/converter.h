// Document conversion: runs the converter command (no shell) on a document and takes its
// standard output as the document's Markdown text. Safe on any thread.
#pragma once

#include <string>

#include "util/error.h"

namespace quirevo {

// Runs `command path` with the process environment plus PYTHONUTF8=1 and returns its standard
// output unchanged. Fails with "markitdown failed for %s: %w" when it cannot be started or
// exits non-zero (the cause names the exit status and the converter's last words).
Result<std::string> ConvertDocument(const std::string& command, const std::string& path);

// Chooses the converter: the configured command when one was set, else "markitdown" when it is
// on the search path, else quirevo-convert beside the server binary.
std::string ChooseConverter(const std::string& configured, bool configured_explicitly);

}  // namespace quirevo
