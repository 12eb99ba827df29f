// Document conversion: runs the converter command (no shell) on a document and takes its
// standard output as the document's Markdown text. Safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "service/file_admission.h"
#include "util/error.h"

namespace quirevo {

// How long one document's conversion may take unless the settings say otherwise
// (CONVERT_TIMEOUT).
inline constexpr std::chrono::seconds kDefaultConvertTimeout{600};

// A converter command with the bounds it runs under. Built from the command alone it has the
// default bounds, so callers that only name a command need not know about them.
struct DocumentConverter {
  DocumentConverter(std::string cmd) : command(std::move(cmd)) {}  // NOLINT: implicit on purpose
  DocumentConverter(const char* cmd) : command(cmd) {}             // NOLINT: implicit on purpose

  static constexpr int64_t kDefaultTimeoutSeconds = kDefaultConvertTimeout.count();
  static constexpr int64_t kDefaultMaxOutput = kDefaultMaxFileBytes;

  std::string command;
  int64_t timeout_seconds = kDefaultTimeoutSeconds;  // zero or less: no limit
  // More standard output fails the document; the same bound holds for the text of any file
  // indexed (MAX_FILE_BYTES).
  int64_t max_output_bytes = kDefaultMaxOutput;
  // Called with what the converter says it is doing (its "progress: ..." lines on standard
  // error, without the prefix), on the thread running the conversion.
  std::function<void(std::string_view)> on_progress;
};

// Refuses a path whose last component is a symbolic link ("markitdown failed for {}: a symbolic
// link, not followed"): the converter would read the link's target. Otherwise runs
// `command path` with the process environment (without the server's credentials) plus
// PYTHONUTF8=1 and returns its standard output unchanged. Fails with "markitdown failed for {}:
// {cause}" when it cannot be started, exits non-zero (the cause names the exit status and the
// converter's last words) or runs past its time limit ("timed out after N s", its process group
// is killed), and with "too large to index: more than M bytes, limit M" when it writes more than
// its output limit.
Result<std::string> ConvertDocument(const DocumentConverter& converter, const std::string& path);

// Whether a converted text holds anything but white space.
bool HasText(std::string_view text);

// Chooses the converter: the configured command when one was set, else "markitdown" when it is
// on the search path, else quirevo-convert beside the server binary.
std::string ChooseConverter(const std::string& configured, bool configured_explicitly);

}  // namespace quirevo
