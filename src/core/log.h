// The process-wide logger: every line goes to standard error behind the local
// date and time ("2026/12/15 14:03:07 "). Safe to call from any thread; each
// line is written with one write call.
#pragma once

#include <fmt/core.h>

#include <functional>
#include <string>
#include <string_view>

namespace tq {

// Writes one line (a trailing newline is added when missing).
void LogLine(std::string_view text);

// Writes one line and ends the process with exit status 1.
[[noreturn]] void FatalLine(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// Runs `fn` and logs what it throws as "<what>: <message>" ("<what>: unknown
// error") instead of letting it escape: for thread bodies and destructors.
void RunLogged(std::string_view what, const std::function<void()>& fn) noexcept;

// The log prefix for a given Unix time, in local time: "2026/12/15 14:03:07 ".
std::string LogTimePrefix(long long unix_seconds);

}  // namespace tq
