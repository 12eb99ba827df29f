#include "service/converter.h"

#include <filesystem>

#include "util/path.h"
#include "util/process.h"
#include "util/text.h"

namespace quirevo {

Result<std::string> ConvertDocument(const std::string& command, const std::string& path) {
  auto run = RunProcess({command, path}, {"PYTHONUTF8=1"});
  if (!run) return Failf("markitdown failed for {}: {}", path, run.error().message);
  if (run->exit_status != 0) {
    std::string cause = "exit status " + std::to_string(run->exit_status);
    std::string_view said = TrimSpace(run->stderr_text);
    if (!said.empty()) {
      size_t last = said.rfind('\n');
      cause += ": " + CutBytes(last == std::string_view::npos ? said : said.substr(last + 1), 300);
    }
    return Failf("markitdown failed for {}: {}", path, cause);
  }
  return std::move(run->stdout_text);
}

std::string ChooseConverter(const std::string& configured, bool configured_explicitly) {
  if (configured_explicitly || !FindOnPath(configured).empty()) return configured;
  std::string exe = ExecutablePath();
  if (!exe.empty()) {
    std::string ours = JoinPath({std::filesystem::path(exe).parent_path().string(), "quirevo-convert"});
    if (!FindOnPath(ours).empty()) return ours;
  }
  return configured;
}

}  // namespace quirevo
