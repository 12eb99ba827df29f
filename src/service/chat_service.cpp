#include "service/chat_service.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "service/context.h"
#include "service/indexing.h"
#include "service/keyword_search.h"
#include "service/library_retrieval.h"
#include "service/outline.h"
#include "service/passage_choice.h"
#include "service/path_extractor.h"
#include "service/prompt_budget.h"
#include "service/prompts.h"
#include "service/retriever.h"
#include "store/chat_files.h"
#include "util/log.h"
#include "util/md5.h"
#include "util/path.h"
#include "util/text.h"

namespace quirevo {
namespace {

// Notices beyond this many are summed up in one line, so a folder of failures stays short.
constexpr size_t kMaxNoticesShown = 20;

// Puts the message right after the leading system messages, where every upstream accepts one.
void InsertAfterSystemMessages(std::vector<ChatMessage>& messages, ChatMessage message) {
  auto at = messages.begin();
  while (at != messages.end() && at->Role == "system") ++at;
  messages.insert(at, std::move(message));
}

// What the question names and asks, read from its messages once.
struct Question : PassageQuestion {
  std::vector<std::string> latest_refs;  // the references of the last user message
  std::vector<ChatMessage> cleaned;      // the messages without their references' markers
};

Question ReadQuestion(const std::vector<Message>& messages) {
  Question q;
  for (const Message& m : messages) {
    ExtractedPaths found = ExtractPaths(m.Content);
    q.refs.insert(q.refs.end(), found.refs.begin(), found.refs.end());
    q.has_all = q.has_all || found.has_all;
    q.cleaned.push_back(CleanMessage(m));
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Role == "user") {
      q.query = CleanPaths(it->Content);
      q.latest_refs = ExtractPaths(it->Content).refs;
      break;
    }
  }
  return q;
}

// What the user removed from the conversation stays out although earlier messages name it; the
// latest question naming it again brings it back (and the removal is forgotten for good). Leaves
// in question.refs only the references that are not excluded.
RemovedPaths ApplyRemovals(const Store& store, const std::string& conversation_id,
                           Result<ChatFiles>& chat, Question& question) {
  RemovedPaths removed;
  if (!chat) return removed;
  ChatFiles& record = *chat;
  if (!record.Removed.has_value() || record.Removed->empty()) return removed;
  for (const std::string& ref : question.latest_refs) {
    if (std::string path = ResolvePath(ref).path; !path.empty()) removed.named.push_back(path);
  }
  if (ForgetRemovalsIn(record, removed.named)) {
    if (auto ok = store.ForgetRemovals(conversation_id, removed.named); !ok) {
      Logf("forget removals: {}", ok.error().message);
    }
  }
  removed.record = record;
  std::erase_if(question.refs, [&](const std::string& ref) {
    std::string path = ResolvePath(ref).path;
    return !path.empty() && removed.Excludes(path);
  });
  return removed;
}

// The registry as stored; an unreadable one counts as empty, so every file is indexed anew.
std::shared_ptr<const FileRegistry> LoadRegistry(const Store& store) {
  auto read = store.Registry();
  if (!read) Logf("read registry: {}", read.error().message);
  auto registry = read ? std::move(*read) : std::make_shared<const FileRegistry>();
  Logf("[Step 4] 加载注册表: {} 个文件", registry->Files.size());
  return registry;
}

// The conversation sent upstream: the instructions, the documents' text as a turn of its own,
// then the conversation without its references' markers.
std::vector<ChatMessage> ComposeMessages(const std::string& context,
                                         std::vector<ChatMessage> cleaned) {
  std::vector<ChatMessage> out;
  out.push_back({"system", std::string(kAnswerSystemPrompt)});
  if (!context.empty()) {
    out.push_back({"user", DocumentsTurn(context)});
    out.push_back({"assistant", std::string(kDocumentsReadReply)});
  }
  for (ChatMessage& m : cleaned) {
    // A message left without text keeps its place when it carries more than text: images,
    // tool calls or a tool's result.
    bool more = (m.RawContent && m.RawContent->is_array()) || !m.Extra.is_null();
    if (more || !TrimSpace(m.Content).empty()) out.push_back(std::move(m));
  }
  return out;
}

// Requests whose references all worked go upstream exactly as they did before notices existed;
// otherwise one system message tells the model what it was not given.
void AddNotices(PreparedRequest& out) {
  if (out.notices.empty()) return;
  Logf("[Step 12] 无法使用的引用: {} 个", out.notices.size());
  InsertAfterSystemMessages(out.messages, {"system", NoticeMessage(out.notices)});
}

// Tokens the model's note about the notices takes (none without notices).
int64_t NoteTokens(const std::vector<Notice>& notices) {
  if (notices.empty()) return 0;
  return EstimateMessagesTokens({{"system", NoticeMessage(notices)}});
}

// Leaves out the oldest turns when the messages do not fit the budget, keeping room for the note
// that says so.
void FitTurns(std::vector<ChatMessage>& messages, const AnswerBudget& budget,
              std::vector<Notice>& notices) {
  if (!budget.Limited()) return;
  if (EstimateMessagesTokens(messages) + NoteTokens(notices) <= budget.PromptTokens()) return;
  std::vector<Notice> with_turns = notices;
  with_turns.push_back(TurnsLeftOut(messages.size(), budget.window));
  size_t left_out = FitConversation(messages, budget.PromptTokens() - NoteTokens(with_turns));
  if (left_out == 0) return;
  Logf("[Step 12] 为适应上下文窗口省略了 {} 条较早的消息", left_out);
  notices.push_back(TurnsLeftOut(left_out, budget.window));
}

// The answer's messages with as many of the chosen passages as the budget leaves room for, the
// most relevant first; chosen keeps only the passages given. Passages go before turns: the
// conversation is shortened only when no passage fits.
Result<std::vector<ChatMessage>> ComposeWithinBudget(const Store& store, std::vector<Chunk>& chosen,
                                                     const std::vector<ChatMessage>& cleaned,
                                                     const AnswerBudget& budget,
                                                     std::vector<Notice>& notices) {
  auto context = QUIREVO_TRY(BuildContext(store, chosen));
  Logf("[Step 11] 上下文构建完成: {} 字符, {} bytes", RuneCount(context), context.size());
  std::vector<ChatMessage> all = ComposeMessages(context, cleaned);
  if (!budget.Limited() ||
      EstimateMessagesTokens(all) + NoteTokens(notices) <= budget.PromptTokens()) {
    return all;
  }
  // Room for the note as it would read were every file's passages and the turns left out.
  std::vector<Notice> worst = notices;
  for (Notice& n : PassagesLeftOut(chosen, 0, budget.window)) worst.push_back(std::move(n));
  worst.push_back(TurnsLeftOut(cleaned.size(), budget.window));
  const int64_t room = budget.PromptTokens() - NoteTokens(worst);
  size_t kept = MostThatFit(chosen.size(), room, [&](size_t k) {
    std::vector<Chunk> first(chosen.begin(), chosen.begin() + static_cast<ptrdiff_t>(k));
    auto part = BuildContext(store, first);
    return part ? EstimateMessagesTokens(ComposeMessages(*part, cleaned)) : INT64_MAX;
  });
  Logf("[Step 11] 上下文窗口 {} tokens: 保留 {}/{} 个片段", budget.window, kept, chosen.size());
  for (Notice& n : PassagesLeftOut(chosen, kept, budget.window)) notices.push_back(std::move(n));
  chosen.resize(kept);
  if (kept > 0) {
    std::vector<ChatMessage> fitted =
        ComposeMessages(QUIREVO_TRY(BuildContext(store, chosen)), cleaned);
    return fitted;
  }
  std::vector<ChatMessage> bare = ComposeMessages("", cleaned);
  FitTurns(bare, budget, notices);
  return bare;
}

}  // namespace

namespace {

// One paragraph of the note: its heading and a line per notice of the kind.
void AppendNoticeList(std::string& text, const std::vector<Notice>& notices, NoticeKind kind,
                      std::string_view heading) {
  std::vector<const Notice*> of_kind;
  for (const Notice& n : notices) {
    if (n.kind == kind) of_kind.push_back(&n);
  }
  if (of_kind.empty()) return;
  if (!text.empty()) text += "\n\n";
  text += heading;
  size_t shown = std::min(of_kind.size(), kMaxNoticesShown);
  for (size_t i = 0; i < shown; ++i) {
    const Notice& n = *of_kind[i];
    text += n.path.empty() ? "\n- " + n.reason
                           : "\n- " + n.path + std::string(kNoticeSeparator) + n.reason;
  }
  if (of_kind.size() > shown) text += NoticesMoreLine(of_kind.size() - shown);
}

}  // namespace

std::string NoticeMessage(const std::vector<Notice>& notices) {
  std::string text;
  AppendNoticeList(text, notices, NoticeKind::kUnusable, kUnusableNoticeHeading);
  AppendNoticeList(text, notices, NoticeKind::kLeftOut, kLeftOutNoticeHeading);
  return text;
}

PreparedRequest PassThroughMessages(const std::vector<Message>& messages,
                                    const AnswerBudget& budget) {
  PreparedRequest out;
  for (const Message& m : messages) out.messages.push_back(CleanMessage(m));
  FitTurns(out.messages, budget, out.notices);
  AddNotices(out);
  return out;
}

std::string ConversationID(const std::vector<Message>& messages, const std::string& header) {
  if (!header.empty()) return header;
  for (const Message& m : messages) {
    if (m.Role == "user") return Md5Hex(m.Content).substr(0, 6);
  }
  return "default";
}

ChatService::ChatService(std::shared_ptr<const ::quirevo::Client> client, ChatSettings settings,
                         std::shared_ptr<ProgressSink> progress,
                         std::shared_ptr<ModelWindows> windows,
                         std::shared_ptr<FolderWatchSink> watch, std::shared_ptr<const Store> store)
    : Client(std::move(client)),
      Settings(std::move(settings)),
      DataStore(store ? std::move(store) : std::make_shared<const Store>(Settings.DataDir)),
      ProgressOut(std::move(progress)),
      // Kept in the data directory, so a restart does not convert failed files again.
      Failures(Settings.DataDir.empty() ? std::make_shared<IndexFailures>()
                                        : std::make_shared<IndexFailures>(DataStore)),
      Windows(std::move(windows)),
      Watch(std::move(watch)) {}

std::shared_ptr<const ::quirevo::Client> ChatService::BoundClient(
    const std::stop_token& stop) const {
  std::stop_token request_stop = Client->Stop.stop_possible() ? Client->Stop : stop;
  int64_t window = Windows ? Windows->For(Client->Model) : Client->ContextTokens;
  return std::make_shared<const ::quirevo::Client>(
      Client->WithStop(request_stop).WithContextTokens(window));
}

Indexer ChatService::IndexerWith(std::shared_ptr<const ::quirevo::Client> client) const {
  return Indexer(std::move(client), Settings, DataStore, Failures, Watch);
}

Result<PreparedRequest> ChatService::ProcessRequest(const std::vector<Message>& messages,
                                                    const std::string& conversation_header,
                                                    const std::stop_token& stop,
                                                    const AnswerBudget& budget,
                                                    const ProgressObserver& observe) const {
  // Every model call of this request (indexing, retrieval, keyword search) goes through a
  // client bound to the request's stop, so none of them outlives the client's interest, and
  // to its model's window, so their prompts fit it.
  const std::shared_ptr<const ::quirevo::Client> client = Client ? BoundClient(stop) : nullptr;
  auto started = std::chrono::steady_clock::now();
  PreparedRequest out;
  out.conversation_id = ConversationID(messages, conversation_header);
  const std::string& conversation_id = out.conversation_id;
  const RequestContext request{conversation_id, stop, ProgressOut, observe};
  Logf("[Step 1] conversationID={}", LogText(conversation_id));
  // The conversation's progress entry ends with the preparation, also when it throws. It keeps
  // its own copy of the id: `out` is moved into the result before the entry ends.
  struct ProgressEntry {
    ProgressSink* sink;
    std::string id;
    ~ProgressEntry() {
      if (sink) sink->Finish(id);
    }
  } entry{ProgressOut.get(), conversation_id};
  if (entry.sink) entry.sink->Start(conversation_id);

  Question question = ReadQuestion(messages);
  Logf("[Step 2] 提取路径: paths={}, hasAll={}", FormatList(question.refs), question.has_all);
  auto pass_through = [&] {
    out.messages = std::move(question.cleaned);
    FitTurns(out.messages, budget, out.notices);
    AddNotices(out);
    ReportAnswering(conversation_id, out.notices);
    return out;
  };

  const Store& store = *DataStore;
  if (auto ready = store.Ready(); !ready) return Wrap("init data dir", ready.error());
  Logf("[Step 3] 初始化数据目录: {}", store.DataDir());

  // Marked before it is read: once marked, the expiry of unused conversations keeps it.
  if (auto marked = store.MarkChatUsed(conversation_id); !marked) {
    Logf("mark conversation used: {}", marked.error().message);
  }
  // The conversation's files and folders, read once; what this request adds is added to it.
  Result<ChatFiles> chat = store.ChatFilesOf(conversation_id);
  RemovedPaths removed = ApplyRemovals(store, conversation_id, chat, question);
  if (question.refs.empty() && !question.has_all) {
    size_t known = FilesOf(chat).size();
    if (known == 0) {
      LogLine("[Step 2] 无文件引用且对话无关联文件，透传请求");
      return pass_through();
    }
    Logf("[Step 2] 无新文件引用，使用对话关联文件: {} 个", known);
  }

  std::shared_ptr<const FileRegistry> shared_registry = LoadRegistry(store);
  out.notices = IndexerWith(client).IndexReferencedFiles(request, question.refs, question.has_all,
                                                         shared_registry, chat, removed);
  const FileRegistry& registry = *shared_registry;
  if (stop.stop_requested()) return RequestCancelled();

  Outline outline =
      QUIREVO_TRY(OutlineInScope(store, registry, chat, question, removed, out.notices));
  // Files whose failure this conversation was told of stay out without being named again.
  std::erase_if(out.notices, [](const Notice& n) { return n.shown_before; });
  if (outline.Chunks.empty()) {
    LogLine("[Step 8] 大纲为空，透传请求");
    return pass_through();
  }

  Logf("[Step 9] 查询: {}", LogText(Quote(question.query)));
  Logf("[Step 10] 开始检索 (hasAll={}, maxRetrieve={})", question.has_all, Settings.MaxRetrieve);
  if (IsSummaryOrTitleQuery(question.query)) {
    LogLine("[Step 10] 检测到总结/标题意图, 跳过LLM检索，透传请求");
    return pass_through();
  }
  request.Report(Progress{"retrieving"});
  std::vector<Chunk> chosen = QUIREVO_TRY(
      ChooseChunks(*client, Settings, store, registry, outline, question, stop, out.notices));
  if (chosen.empty()) {
    LogLine("[Step 10] 无检索结果，透传请求");
    return pass_through();
  }

  auto composed = ComposeWithinBudget(store, chosen, question.cleaned, budget, out.notices);
  if (!composed) {
    Logf("[Step 11] 构建上下文失败: {}", composed.error().message);
    return pass_through();
  }
  out.messages = std::move(*composed);
  out.citations = CiteChunks(store, chosen);
  AddNotices(out);
  out.sources = std::move(chosen);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Logf("[Step 12] 最终消息: {} 条, 总耗时 {:.1f}s", out.messages.size(), seconds);
  ReportAnswering(conversation_id, out.notices);
  return out;
}

}  // namespace quirevo
