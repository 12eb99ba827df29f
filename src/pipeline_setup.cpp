#include "pipeline_setup.h"

#include "llm/call_limit.h"
#include "llm/client.h"
#include "llm/model_window.h"
#include "service/converter.h"
#include "service/path_extractor.h"
#include "util/log.h"
#include "util/parallel.h"

namespace quirevo {

Client AnsweringClient(const Config& config) {
  UpstreamLimits limits;
  limits.first_byte = config.UpstreamFirstByteSeconds;
  limits.idle = config.UpstreamIdleSeconds;
  return Client(config.DeepSeekBaseURL, config.DeepSeekAPIKey, config.Model, limits);
}

std::shared_ptr<const ChatService> BuildChatService(const Config& config,
                                                    std::shared_ptr<ProgressSink> progress,
                                                    std::shared_ptr<FolderWatchSink> watch) {
  ConfigureWorkerPool(static_cast<size_t>(config.WorkerThreads));
  ConfigureUpstreamCalls(static_cast<size_t>(config.MaxUpstreamCalls));
  Client client = AnsweringClient(config);
  // Indexing and retrieval ask one model of their own, so the answering model a request names
  // can change without the stored summaries going stale.
  auto index_client = std::make_shared<const Client>(client.WithModel(config.IndexModel));
  if (config.IndexModel != config.Model) Logf("indexing model: {}", config.IndexModel);
  CompileReferencePatterns();
  std::string converter = ChooseConverter(config.MarkitdownCmd, config.MarkitdownCmdSet);
  Logf("document converter: {}", converter);
  ChatSettings settings;
  settings.DataDir = config.DataDir;
  settings.MarkitdownCmd = converter;
  settings.ChunkTokens = config.ChunkTokens;
  settings.MaxRetrieve = config.MaxRetrieve;
  settings.SmallFileSize = config.SmallFileSize;
  settings.ConvertTimeout = config.ConvertTimeout.count();
  settings.MaxFileBytes = config.MaxFileBytes;
  settings.LibraryPromptBudget = config.LibraryPromptBudget;
  // The models' context windows, asked of the upstream once per model unless CONTEXT_TOKENS is set.
  auto windows = std::make_shared<ModelWindows>(config.DeepSeekBaseURL, config.DeepSeekAPIKey,
                                                config.ContextTokens);
  // The data directory is opened once, here, and shared by everything that reads or writes it.
  auto store = std::make_shared<const Store>(config.DataDir);
  return std::make_shared<const ChatService>(index_client, std::move(settings), std::move(progress),
                                             windows, std::move(watch), std::move(store));
}

}  // namespace quirevo
