/*
 * Turns a document into text by running an outside command on its path and taking what the command
 * prints. ConvertDocument refuses a final link, sets the limits, runs the process, then maps each
 * way it can end to one error message. ChooseConverter settles beforehand which command to run,
 * and HasText tells afterwards whether the result is more than white space.
 */
#include "service/converter.h"

#include <sys/stat.h>

#include <filesystem>

#include "store/filestore.h"
#include "util/path.h"
#include "util/process.h"
#include "util/text.h"

namespace quirevo {
namespace {

constexpr std::string_view kProgressPrefix = "progress: ";

// Walks back from the last line, dropping progress lines until another kind is found:
// "boom\nprogress: page 3" gives "boom". Returns "" when nothing else was said, and the caller
// then reports the exit status alone.
std::string LastWords(std::string_view stderr_text) {
  std::string_view said = TrimSpace(stderr_text);
  // Progress lines say what it was doing, not why it failed.
  while (!said.empty()) {
    size_t last = said.rfind('\n');
    std::string_view line = last == std::string_view::npos ? said : said.substr(last + 1);
    if (!TrimSpace(line).starts_with(kProgressPrefix)) return CutBytes(TrimSpace(line), 300);
    said = last == std::string_view::npos ? std::string_view() : TrimSpace(said.substr(0, last));
  }
  return "";
}

}  // namespace

Result<std::string> ConvertDocument(const DocumentConverter& converter, const std::string& path) {
  // The converter opens the path itself and would follow a final link: a document replaced by
  // a link is refused here, as every other read refuses one.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Failf("markitdown failed for {}: {}", path, kSymbolicLinkRefusal);
  }
  ProcessLimits limits;
  // Zero or less leaves the field as ProcessLimits initialises it; the output limit below works
  // the same way.
  if (converter.timeout_seconds > 0)
    limits.timeout = std::chrono::seconds(converter.timeout_seconds);
  if (converter.max_output_bytes > 0)
    limits.max_stdout = static_cast<size_t>(converter.max_output_bytes);
  if (converter.on_progress) {
    limits.on_stderr_line = [&](std::string_view line) {
      line = TrimSpace(line);
      if (line.starts_with(kProgressPrefix))
        converter.on_progress(line.substr(kProgressPrefix.size()));
    };
  }
  // The converter is an outside program: it has no use for the server's credentials.
  auto run = RunProcess({converter.command, path},
                        {"DEEPSEEK_API_KEY", "QUIREVO_API_TOKEN", "PYTHONUTF8=1"}, limits);
  if (!run) return Wrap("markitdown failed for " + path, run.error());
  // Both limits are tested before the exit status, so a run that broke one is reported by that
  // limit and not by its status.
  if (run->timed_out) {
    return Failf("markitdown failed for {}: timed out after {} s (CONVERT_TIMEOUT)", path,
                 converter.timeout_seconds);
  }
  if (run->output_exceeded) {
    return Failf("too large to index: more than {} bytes, limit {}", converter.max_output_bytes,
                 converter.max_output_bytes);
  }
  if (run->exit_status != 0) {
    std::string cause = "exit status " + std::to_string(run->exit_status);
    std::string said = LastWords(run->stderr_text);
    if (!said.empty()) cause += ": " + said;
    return Failf("markitdown failed for {}: {}", path, cause);
  }
  // Blank output with exit status 0 is still a success here.
  return std::move(run->stdout_text);
}

bool HasText(std::string_view text) { return !TrimSpace(text).empty(); }

std::string ChooseConverter(const std::string& configured, bool configured_explicitly) {
  if (configured_explicitly || !FindOnPath(configured).empty()) return configured;
  std::string exe = ExecutablePath();
  if (!exe.empty()) {
    std::string ours =
        JoinPath({std::filesystem::path(exe).parent_path().string(), "quirevo-convert"});
    if (!FindOnPath(ours).empty()) return ours;
  }
  // With no converter found, the configured name is returned anyway, so a later conversion has a
  // command to name in its error.
  return configured;
}

}  // namespace quirevo
