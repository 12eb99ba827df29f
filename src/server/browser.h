// Opens a URL in the user's default browser without waiting for it.
#pragma once

#include <string>
#include <vector>

namespace quirevo {

// The command that asks this platform's URL handler to open the URL.
std::vector<std::string> BrowserCommand(const std::string& url);

// Returns at once; a separate task waits 800 ms and then starts the URL handler. A failure to
// start it is logged as "[BROWSER] failed to open browser: ...".
void openBrowser(const std::string& url);

}  // namespace quirevo
