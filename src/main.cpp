// Process entry: reads the settings, builds the shared objects, registers the routes and serves.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "cli/command_line.h"
#include "config.h"
#include "handler/api.h"
#include "handler/chat.h"
#include "handler/kept_answers.h"
#include "handler/mcp.h"
#include "handler/models.h"
#include "llm/call_limit.h"
#include "llm/client.h"
#include "llm/model_catalog.h"
#include "llm/model_window.h"
#include "pipeline_setup.h"
#include "server/browser.h"
#include "server/connection_server.h"
#include "server/disconnect_watch.h"
#include "server/http_server.h"
#include "server/middleware.h"
#include "server/security.h"
#include "server/static_files.h"
#include "service/chat_service.h"
#include "service/converter.h"
#include "service/folder_watcher.h"
#include "service/path_extractor.h"
#include "store/chat_expiry.h"
#include "store/recovery.h"
#include "util/log.h"
#include "util/parallel.h"
#include "util/redact.h"

using namespace quirevo;

int main(int argc, char** argv) {
  if (auto code = RunCommandLine(argc, argv)) return *code;
  Config config = LoadConfig();
  SetDebugLogging(config.DebugLog);

  std::fputs("======================================================\n", stdout);
  std::fputs("  Quirevo Server\n", stdout);
  std::fputs("======================================================\n\n", stdout);
  std::fflush(stdout);

  if (config.DeepSeekAPIKey.empty() && !IsLoopbackURL(config.DeepSeekBaseURL)) {
    LogLine("DEEPSEEK_API_KEY is required");
    return 1;
  }

  AccessPolicy policy = LoadAccessPolicy(config.Port);
  // Neither credential may appear in a log line or in an upstream error passed on.
  RegisterSecret(config.DeepSeekAPIKey);
  RegisterSecret(policy.token);
  if (auto refusal = StartupRefusal(policy)) {
    LogLine(*refusal);
    return 1;
  }

  Leftovers left = RemoveLeftovers(config.DataDir);
  if (left.temp_files > 0 || left.lock_files > 0) {
    Logf(
        "removed what an ended process left in the data directory: {} temporary files, {} lock "
        "files",
        left.temp_files, left.lock_files);
  }
  // Conversations nobody has used for the configured time are removed now and then once a day.
  ChatExpiry chat_expiry(config.DataDir,
                         std::chrono::duration<double>(config.ConversationDays * 24 * 60 * 60));
  auto progress = std::make_shared<ProgressBoard>();
  // Folders conversations named are kept indexed between questions, unless WATCH=0.
  std::shared_ptr<FolderWatcher> folder_watcher;
  if (config.Watch) {
    folder_watcher = std::make_shared<FolderWatcher>(
        WatchOptions{config.DataDir, static_cast<size_t>(config.MaxWatches),
                     std::chrono::milliseconds(config.WatchQuietMs)});
  } else {
    LogLine("[Watch] off (WATCH=0): folders are checked when a question names them");
  }
  std::shared_ptr<const ChatService> service = BuildChatService(config, progress, folder_watcher);
  if (folder_watcher) folder_watcher->Start(*service);
  auto client = std::make_shared<const Client>(AnsweringClient(config));
  auto catalog = std::make_shared<ModelCatalog>(config.DeepSeekBaseURL, config.DeepSeekAPIKey,
                                                ModelCatalog::Options{});
  auto disconnects = std::make_shared<DisconnectWatch>();
  ClientWatcher watcher = [disconnects](const httplib::Request& req, std::stop_source source) {
    return disconnects->Watch(req, std::move(source));
  };

  // The socket is opened before the routes are built on its port: with PORT=0 the system picks
  // the port, and the chat page's own origin is the port actually bound.
  std::string host =
      policy.host.find(':') != std::string::npos ? "[" + policy.host + "]" : policy.host;
  Logf("quirevo server starting on {}:{}", host, config.Port);
  auto listener = OpenServerSocket(policy.host, config.Port);
  if (!listener) {
    LogLine(listener.error().message);
    return 1;
  }
  policy.port = std::to_string(BoundPort(listener->get()));
  Logf("quirevo server listening on {}:{}", host, policy.port);

  // The chat page's answers that outlive its connection, kept with their conversations.
  auto kept = std::make_shared<KeptAnswers>(config.DataDir);
  Routes routes;
  routes.chat = corsMiddleware(
      ChatHandler(
          [service](const std::vector<Message>& messages, const std::string& conversation,
                    const std::stop_token& stop, const AnswerBudget& budget,
                    const ProgressObserver& observe) {
            return service->ProcessRequest(messages, conversation, stop, budget, observe);
          },
          client, watcher, ResponseWrites{&ConnectionServer::SendHeld, &ConnectionServer::HoldRest},
          service->Windows, kept),
      policy);
  routes.models = corsMiddleware(ModelsHandler(config.Model, catalog), policy);
  routes.unknown_api = corsMiddleware(UnknownApiHandler(), policy);
  routes.page_api = corsMiddleware(
      ApiHandler(service->DataStore, progress, config.ConversationMaxBytes, config.UploadMaxBytes,
                 LibraryStates{folder_watcher, service->Failures}, kept),
      policy);
  routes.mcp = corsMiddleware(
      McpHandler(service, watcher,
                 ResponseWrites{&ConnectionServer::SendHeld, &ConnectionServer::HoldRest}),
      policy);
  std::string dist = getDistDir();
  Logf("[STATIC] serving from {}", dist);
  routes.page = spaFileHandler(dist);

  ServerLimits limits;
  limits.max_body_bytes = static_cast<size_t>(config.MaxBodyBytes);
  limits.workers = static_cast<size_t>(config.ConnectionWorkers);
  limits.header_timeout_s = static_cast<int>(std::min<int64_t>(config.HeaderTimeout, 86400));
  limits.body_timeout_s = static_cast<int>(std::min<int64_t>(config.BodyTimeout, 86400));
  auto server = BuildServer(std::move(routes), limits, policy);

  if (config.OpenBrowser) {
    if (!config.ProductURL.empty()) openBrowser(config.ProductURL);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    openBrowser("http://localhost:" + policy.port + "/");
  }

  LogLine(Serve(*server, std::move(*listener)));
  return 1;
}
