// Serves the single-page front end from its folder: files by path, a folder's index.html, and
// the root index.html for every path that is no file (the page's own routes). Conditional and
// single byte-range requests are honoured. No request reaches outside the folder, also not
// through symbolic links. Safe on any thread.
#pragma once

#include <string>

#include "handler/http_reply.h"

namespace quirevo {

// The page's scripts, styles, fonts and data come from the server itself only; images also
// from data: URLs. Nothing else is fetched, so text in an answer (which a document can steer)
// cannot make the browser send anything elsewhere. No other site may frame the page.
inline constexpr const char* kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; manifest-src 'self'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// Sets the page's security headers: the policy above, no Referer, no content sniffing.
void SetPageSecurityHeaders(httplib::Response& res);

// Returns the handler for the folder root; every answer carries the page's security headers.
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
