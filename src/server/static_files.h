// Serves the single-page front end from its folder: files by path, a folder's index.html, and
// the root index.html for every path that is no file (the page's own routes). Conditional and
// single byte-range requests are honoured. No request reaches outside the folder, also not
// through symbolic links. Safe on any thread.
#pragma once

#include <string>

#include "handler/http_reply.h"

namespace quirevo {

// Returns the handler for the folder root.
HttpHandler spaFileHandler(std::string root);

// Content type by extension, "" when the extension gives none.
std::string ContentTypeByExtension(std::string_view name);

// Content type guessed from the first bytes of a file.
std::string SniffContentType(std::string_view head);

}  // namespace quirevo

namespace quirevo {

// Chooses the front-end folder: "dist" beside the executable, else "dist" in the working
// directory, else "./dist" (not checked).
std::string getDistDir();

}  // namespace quirevo
