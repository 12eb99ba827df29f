/*
 * Picks the URL-opening command at compile time and runs it from a detached thread, which can
 * report a failed start only in the log.
 */
#include "server/browser.h"

#include <chrono>
#include <thread>

#include "util/log.h"
#include "util/process.h"

namespace quirevo {

std::vector<std::string> BrowserCommand(const std::string& url) {
#if defined(_WIN32)
  return {"rundll32", "url.dll,FileProtocolHandler", url};
#elif defined(__APPLE__)
  return {"open", url};
#else
  return {"xdg-open", url};
#endif
}

void openBrowser(const std::string& url) {
  // The URL is captured by copy, since the detached thread outlives this call.
  std::thread([url] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    if (auto started = StartDetached(BrowserCommand(url)); !started) {
      Logf("[BROWSER] failed to open browser: {}", started.error().message);
    }
  }).detach();
}

}  // namespace quirevo
