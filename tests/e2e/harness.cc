/*
 * Test harness for the end-to-end suites. TempDir owns a scratch folder under /tmp that becomes
 * the working folder of a server child process. ServerProcess forks that child, sends its output
 * to a log file beside the folder and waits until its port accepts connections or it exits.
 * Client, RawRequest and the JSON and cookie helpers then talk to it over loopback. WriteConfig
 * and WriteInstalledSite must write the folder's files before the ServerProcess is built, because
 * the child reads them at start-up.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/database.h"
#include "core/json.h"
#include "core/schema.h"

namespace tq::e2e {

// mkdtemp replaces the X characters in place; if it fails, path_ stays empty and the destructor
// removes nothing.
TempDir::TempDir() {
  char tmpl[] = "/tmp/tq-e2e-XXXXXX";
  char* p = mkdtemp(tmpl);
  if (p != nullptr) path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& rel, const std::string& data) const {
  std::filesystem::path full = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary);
  out << data;
}

// A missing file yields an empty string, because the stream is never opened.
std::string TempDir::Read(const std::string& rel) const {
  std::ifstream in(std::filesystem::path(path_) / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempDir::Exists(const std::string& rel) const {
  return std::filesystem::exists(std::filesystem::path(path_) / rel);
}

// The kernel assigns a free port to a bind on port 0. The socket is closed again, so the caller
// gets a port that was unused at that moment.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

namespace {

// This is the readiness probe: it returns true once something accepts a TCP connection on the
// loopback port.
bool PortAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

ServerProcess::ServerProcess(const std::string& dir, int port, const std::string& binary)
    : port_(port), log_path_(dir + "/../" + std::filesystem::path(dir).filename().string() + ".log") {
  pid_ = fork();
  if (pid_ == 0) {
    // The child moves into the site folder, so the binary finds config.json, cache/ and data/
    // through relative paths. Exit code 127 marks a failure before or during exec.
    if (chdir(dir.c_str()) != 0) _exit(127);
    int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, STDERR_FILENO);
      dup2(fd, STDOUT_FILENO);
      close(fd);
    }
    // Standard input comes from /dev/null, so the server can never block reading a terminal.
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // A caller that expects the server to exit passes a port of 0 or less and uses WaitExit instead.
  if (port <= 0) return;
  // The port is polled every 20 ms for up to 20 s. An early exit is recorded and ends the wait,
  // and if time runs out ready_ stays false while the child keeps running.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // A child killed by a signal has no exit code and is recorded as 128.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      pid_ = -1;
      return;
    }
    if (PortAccepts(port)) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Waiting after SIGKILL reaps the child, so no zombie outlives the test.
    waitpid(pid_, nullptr, 0);
  }
  unlink(log_path_.c_str());
}

int ServerProcess::WaitExit(int seconds) {
  // Once the exit has been seen, each later call returns the cached status.
  if (pid_ <= 0) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      pid_ = -1;
      return exit_status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // -1 means the child was still running when the time ran out.
  return -1;
}

// The log is read fresh on every call, so while the server runs it holds only what has been
// written so far.
std::string ServerProcess::Log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

httplib::Client ServerProcess::Client() const {
  // Each call builds a new client with a 5 s connect timeout and a 10 s read timeout.
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
  return c;
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string RawRequest(int port, const std::string& request, int timeout_ms) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  // The timeout in milliseconds is split into seconds and microseconds; 1500 ms becomes {1,
  // 500000}.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[8192];
  // Reading stops when the peer closes, on an error, or when the receive timeout expires, so
  // whatever arrived is returned even if the answer is incomplete.
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

int RawStatus(const std::string& answer) {
  // "HTTP/1.1 200 OK"
  if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) return 0;
  size_t sp = answer.find(' ');
  if (sp == std::string::npos) return 0;
  // atoi reads the digits after the first space and stops at the next space, so the example line
  // gives 200.
  return std::atoi(answer.c_str() + sp + 1);
}

void WriteConfig(const TempDir& dir, int port, const std::string& extra_sections) {
  std::string cfg = "{\"server\":{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) + "}";
  if (!extra_sections.empty()) cfg += "," + extra_sections;
  cfg += "}";
  dir.Write("config.json", cfg);
}

void WriteInstalledSite(const TempDir& dir, const std::string& password_hash) {
  for (const char* d : {"template", "language", "install", "static"}) {
    // This overload without an error_code throws if a link cannot be created.
    std::filesystem::create_directory_symlink(std::string(TQ_SOURCE_DIR) + "/" + d,
                                              dir.path() + "/" + d);
  }
  dir.Write("data/.keep", "");
  auto db = initSQLite3FromPath("tq_", dir.path() + "/data/tolvanic.db", 1, 1);
  ASSERT_TRUE(db.ok()) << db.status().message();
  EXPECT_TRUE(ApplyInstallSchema(db->get(), "sqlite3", std::string(TQ_SOURCE_DIR) + "/install").ok());
  // The admin row is named root and stores the caller's hash as given, with both timestamps set to
  // 1.
  EXPECT_TRUE((*db)->InsertPrepared("INSERT INTO tq_admins (username, password_hash, created_at, "
                                    "updated_at) VALUES (?, ?, 1, 1)",
                                    {"root", password_hash})
                  .ok());
  (void)(*db)->Close();
  // The lock's text differs from the one the server writes; the server is only seen to check that
  // the file exists.
  dir.Write("cache/install.lock", "installed\n");
}

Json JSONBody(const httplib::Result& r) {
  if (!r) return Json();
  Result<Json> j = ParseJSON(r->body);
  return j.ok() ? *j : Json();
}

// The name=value part of every Set-Cookie header is joined into one Cookie value; "a=1; Path=/"
// and "b=2; HttpOnly" give "a=1; b=2".
std::string CookiesOf(const httplib::Result& r) {
  std::string out;
  if (!r) return out;
  auto range = r->headers.equal_range("Set-Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    if (!out.empty()) out += "; ";
    out += it->second.substr(0, it->second.find(';'));
  }
  return out;
}

}  // namespace tq::e2e
