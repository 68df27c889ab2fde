// The post-install self-restart and the refusal of install changes once
// installed (declared in install_lock.h).
#include <fcntl.h>
#include <limits.h>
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

// The process's arguments without the program name.
std::vector<std::string> ProcessArguments() {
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
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// The first executable "sh" on the search path.
std::string FindShell() {
  const char* path = getenv("PATH");
  for (const std::string& dir : Split(path != nullptr ? path : "/usr/bin:/bin", ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/sh";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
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

Status startDelayedSelf(const std::string& exe, const std::vector<std::string>& args,
                        const std::string& dir) {
  std::string shell = FindShell();
  if (shell.empty()) return NotFoundError("exec: \"sh\": executable file not found in $PATH");
  std::vector<std::string> argv_s = {"sh", "-c", "sleep 1; exec \"$0\" \"$@\"", exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  long open_max = sysconf(_SC_OPEN_MAX);
  const int max_fd = open_max > 0 && open_max < (1 << 20) ? static_cast<int>(open_max) : 65536;
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return ErrnoStatus("pipe", "", errno);
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(err_pipe[0]);
    close(err_pipe[1]);
    return ErrnoStatus("fork", "", e);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here: no descriptor but the standard
    // output and error (and the error pipe, closed by exec) reaches the child.
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != 0) {
      dup2(null_fd, 0);
    }
    for (int fd = 3; fd < max_fd; ++fd) {
      if (fd != err_pipe[1]) close(fd);
    }
    if (chdir(dir.c_str()) != 0) {
      // The child then starts in this process's folder.
    }
    execve(shell.c_str(), argv.data(), environ);
    int e = errno;
    ssize_t ignored = write(err_pipe[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  close(err_pipe[1]);
  int child_errno = 0;
  ssize_t n = read(err_pipe[0], &child_errno, sizeof child_errno);
  close(err_pipe[0]);
  if (n == sizeof child_errno) return ErrnoStatus("exec", shell, child_errno);
  return Status::OK();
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
    std::vector<std::string> args = ProcessArguments();
    g_restart_scheduled = true;
    std::thread([path, args, dir] {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      Status s = startDelayedSelf(path, args, dir);
      if (!s.ok()) {
        Logf("[install] self-restart spawn failed: {}", s.message());
        return;
      }
      LogLine("[install] self-restart scheduled; exiting for clean rebinding");
      _exit(0);
    }).detach();
  });
  return g_restart_scheduled;
}

}  // namespace tq::setup
