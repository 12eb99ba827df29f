// The choice of the passages a question is answered from: the outline of the files in its scope,
// the model's choice over it (in rounds over the whole library for "@all") merged with the
// keyword search's hits. Shared by the chat pipeline and the agents' search tool. Stateless;
// safe on any thread.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "llm/client.h"
#include "model/notice.h"
#include "model/store_records.h"
#include "service/indexing.h"
#include "service/outline.h"
#include "service/pipeline_types.h"
#include "store/store.h"

namespace quirevo {

// What a question names and asks.
struct PassageQuestion {
  std::vector<std::string> refs;  // every reference as written, in order
  bool has_all = false;           // the whole library ("@all")
  std::string query;              // the question without its references
};

// The conversation's remembered files (none when its record could not be read).
std::vector<std::string> FilesOf(const Result<ChatFiles>& chat);

// The error of work stopped because its caller went away: "request cancelled", of kind
// kCancelled.
std::unexpected<Error> RequestCancelled();

// The outline the question may draw on: the whole library's for "@all", else the conversation's
// files, the question's references and registered files below the conversation's folders
// except those removed excludes; files with a notice are left out. Fails with "build global
// outline: {cause}".
Result<Outline> OutlineInScope(const Store& store, const FileRegistry& registry,
                               const Result<ChatFiles>& chat, const PassageQuestion& question,
                               const RemovedPaths& removed, const std::vector<Notice>& notices);

// The chunks the answer is given: the model's choice over the outline merged with the keyword
// search's hits, most relevant first. When the model's choice fails, the keyword hits are kept
// and a notice says so; empty when nothing was found. Fails with "request cancelled" once stop
// is requested.
Result<std::vector<Chunk>> ChooseChunks(const Client& client, const ChatSettings& settings,
                                        const Store& store, const FileRegistry& registry,
                                        const Outline& outline, const PassageQuestion& question,
                                        const std::stop_token& stop, std::vector<Notice>& notices);

}  // namespace quirevo
