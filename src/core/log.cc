/*
 * Writes timestamped lines to standard error. It also provides a call that logs and exits, and a
 * wrapper that turns exceptions into log lines.
 */
#include "core/log.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <ctime>

namespace tq {

std::string LogTimePrefix(long long unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm_local {};
  localtime_r(&t, &tm_local);
  char buf[32];
  // strftime returns 0 when the text does not fit. The 20-character prefix fits in 32 bytes.
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm_local);
  return std::string(buf, n);
}

void RunLogged(std::string_view what, const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    Logf("{}: {}", what, e.what());
  } catch (...) {
    Logf("{}: unknown error", what);
  }
}

void LogLine(std::string_view text) {
  std::string line = LogTimePrefix(static_cast<long long>(time(nullptr)));
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A partial write moves on to the rest. A return of 0 or -1, including an interrupted call,
    // drops whatever is left.
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void FatalLine(std::string_view text) {
  LogLine(text);
  // _Exit skips atexit handlers and static destructors, so nothing runs after the line is written.
  std::_Exit(1);
}

}  // namespace tq
