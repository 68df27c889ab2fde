// The post-install self-restart and the refusal of install changes once
// installed (declared in install_lock.h).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

extern char** environ;

#include <chrono>
#include <mutex>
#include <thread>

#include "core/envelope.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/router.h"
#include "core/strutil.h"
#include "setup/install_lock.h"

namespace tq::setup {

namespace {

std::once_flag g_restart_once;
bool g_restart_scheduled = false;

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ErrnoStatus("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

// The process's arguments, the program name first.
std::vector<std::string> ProcessArgv() {
  Result<std::string> raw = ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  if (!raw.ok()) return args;
  size_t start = 0;
  while (start < raw->size()) {
    size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    args.push_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Marks every descriptor above standard error close-on-exec, whatever opened
// it (the listener, accepted connections, database files, logs), so that the
// re-executed program starts with standard input, output and error alone and
// can bind the listen address again.
void MarkDescriptorsCloseOnExec() {
#ifdef CLOSE_RANGE_CLOEXEC
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  DIR* d = opendir("/proc/self/fd");
  if (d != nullptr) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long fd = strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
      int flags = fcntl(static_cast<int>(fd), F_GETFD);
      if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    closedir(d);  // opened with O_CLOEXEC by the C library
    return;
  }
  long open_max = sysconf(_SC_OPEN_MAX);
  const int max_fd = open_max > 0 && open_max < (1 << 20) ? static_cast<int>(open_max) : 65536;
  for (int fd = 3; fd < max_fd; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

bool rejectInstallMutationIfInstalled(Response& res) {
  if (!InstallLockPresent()) return false;
  writeJSON(res, 403, ErrorResponse{false, 403, "System is already installed. Install APIs are disabled."});
  return true;
}

bool CanInstallSelfRestart() {
  Result<std::string> exe = ExecutablePath();
  if (!exe.ok()) {
    LogLine("[install] self-restart skipped: executable path unknown");
    return false;
  }
  if (Contains(AsciiLower(*exe), "/throwaway-build/")) {
    LogLine("[install] self-restart skipped for a throw-away build; restart the service by hand");
    return false;
  }
  return true;
}

Status restartInPlace(const std::string& exe, const std::vector<std::string>& argv_in) {
  std::vector<std::string> argv_s = argv_in;
  if (argv_s.empty()) argv_s.push_back(exe);
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  MarkDescriptorsCloseOnExec();
  // The new image inherits the signal mask of this thread; it starts with
  // every signal deliverable, as a freshly started process does.
  sigset_t none;
  sigemptyset(&none);
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, &none, &before);
  execve(exe.c_str(), argv.data(), environ);
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return ErrnoStatus("exec", exe, err);
}

bool ScheduleInstallSelfRestart() {
  if (!CanInstallSelfRestart()) return false;
  std::call_once(g_restart_once, [] {
    Result<std::string> exe = ExecutablePath();
    if (!exe.ok()) {
      Logf("[install] self-restart: {}", exe.status().message());
      return;
    }
    std::string path = *exe;
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr && resolved[0] != '\0') path = resolved;
    char cwd[PATH_MAX];
    std::string dir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    std::vector<std::string> argv = ProcessArgv();
    g_restart_scheduled = true;
    std::thread([path, argv, dir] {
      try {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        if (chdir(dir.c_str()) != 0) {
          // The program then starts in the folder this process is in.
        }
        LogLine("[install] self-restart: executing " + path + " again in place");
        Status s = restartInPlace(path, argv);
        Logf("[install] self-restart spawn failed: {}", s.message());
      } catch (const std::exception& e) {
        LogLine(std::string("[install] self-restart: ") + e.what());
      }
    }).detach();
  });
  return g_restart_scheduled;
}

}  // namespace tq::setup
