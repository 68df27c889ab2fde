// Load the listener must take without a thread per client:
//   hold PORT IDLE SLOW PATH
//     opens IDLE kept-alive connections (each answered once, then quiet) and
//     SLOW connections that send a request head one byte a second, then
//     times fresh requests (a new connection each) while those are held;
//     prints their latency and how many held connections are still open.
//   flood PORT CLIENTS MIB PATH PID MODE
//     CLIENTS clients at once each send a MIB MiB body to PATH as fast as the
//     server reads (MODE "length": with Content-Length; "chunked"); prints
//     the answers, the bytes each got sent before it, and the server's peak
//     and current memory (VmHWM, VmRSS of PID) before and after.
// Figures go to standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads until the end of one answer's head; its status, or 0.
int ReadStatus(int fd, int timeout_ms) {
  std::string buf;
  char tmp[4096];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return 0;
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(n));
  }
  return buf.size() > 12 ? std::atoi(buf.c_str() + 9) : 0;
}

// Drains whatever the socket holds without waiting.
void Drain(int fd) {
  char tmp[65536];
  while (recv(fd, tmp, sizeof tmp, MSG_DONTWAIT) > 0) {
  }
}

// True while the peer has not closed the connection.
bool StillOpen(int fd) {
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

std::string Status(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) {
      size_t v = line.find_first_not_of(" \t", std::strlen(key));
      return line.substr(v);
    }
  }
  return "?";
}

void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

int Hold(int port, int idle_n, int slow_n, const std::string& path) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n";
  std::vector<int> idle, slow;
  auto opened = Clock::now();
  for (int i = 0; i < idle_n; ++i) {
    int fd = Connect(port);
    if (fd < 0) break;
    SendAll(fd, request.data(), request.size());
    idle.push_back(fd);
  }
  for (int fd : idle) {
    ReadStatus(fd, 5000);
    Drain(fd);
  }
  const std::string head = "GET " + path + " HTTP/1.1\r\nHost: bench\r\nX-Slow: ";
  for (int i = 0; i < slow_n; ++i) {
    int fd = Connect(port);
    if (fd < 0) break;
    SendAll(fd, head.data(), 1);  // the rest a byte a second
    slow.push_back(fd);
  }
  std::fprintf(stderr, "held: %zu idle keep-alive, %zu slow-header connections (opened in %.0f ms)\n",
               idle.size(), slow.size(),
               std::chrono::duration<double, std::milli>(Clock::now() - opened).count());
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    size_t sent = 1;
    while (!done) {
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (int fd : slow) SendAll(fd, head.data() + (sent % head.size()), 1);
      ++sent;
    }
  });
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < 100; ++i) {
    auto start = Clock::now();
    int fd = Connect(port);
    int status = fd < 0 ? 0 : (SendAll(fd, request.data(), request.size()) ? ReadStatus(fd, 10000) : 0);
    if (fd >= 0) close(fd);
    if (status == 0) ++failed;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  done = true;
  trickle.join();
  std::sort(ms.begin(), ms.end());
  size_t open_idle = std::count_if(idle.begin(), idle.end(), StillOpen);
  size_t open_slow = std::count_if(slow.begin(), slow.end(), StillOpen);
  std::fprintf(stderr,
               "fresh requests while held: p50 %.2f ms, p99 %.2f ms, max %.2f ms, %d failed; still open: %zu idle, "
               "%zu slow\n",
               ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), failed, open_idle, open_slow);
  for (int fd : idle) close(fd);
  for (int fd : slow) close(fd);
  return failed == 0 ? 0 : 1;
}

int Flood(int port, int clients, long mib, const std::string& path, int pid, bool chunked) {
  std::fprintf(stderr, "server memory before: VmHWM %s, VmRSS %s\n", Status(pid, "VmHWM:").c_str(),
               Status(pid, "VmRSS:").c_str());
  const uint64_t total = static_cast<uint64_t>(mib) << 20;
  std::vector<int> status(static_cast<size_t>(clients));
  std::vector<uint64_t> sent(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = Connect(port);
      if (fd < 0) return;
      std::string head = "POST " + path + " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/octet-stream\r\n";
      head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(total) + "\r\n\r\n";
      SendAll(fd, head.data(), head.size());
      std::string block(64 * 1024, 'x');
      if (chunked) block = "10000\r\n" + block + "\r\n";
      uint64_t done = 0;
      while (done < total) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) break;  // the answer came early
        if (!SendAll(fd, block.data(), block.size())) break;
        done += 64 * 1024;
      }
      if (chunked && done >= total) SendAll(fd, "0\r\n\r\n", 5);
      sent[static_cast<size_t>(c)] = done;
      status[static_cast<size_t>(c)] = ReadStatus(fd, 10000);
      close(fd);
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (int c = 0; c < clients; ++c) {
    std::fprintf(stderr, "  client %d: answer %d after %.1f MiB sent\n", c, status[static_cast<size_t>(c)],
                 static_cast<double>(sent[static_cast<size_t>(c)]) / (1 << 20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::fprintf(stderr, "server memory after (%.1f s): VmHWM %s, VmRSS %s\n", secs, Status(pid, "VmHWM:").c_str(),
               Status(pid, "VmRSS:").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  RaiseFileLimit();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 6) {
    return Hold(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  }
  if (mode == "flood" && argc == 8) {
    return Flood(std::atoi(argv[2]), std::atoi(argv[3]), std::atol(argv[4]), argv[5], std::atoi(argv[6]),
                 std::string(argv[7]) == "chunked");
  }
  std::fprintf(stderr,
               "usage: http_load_bench hold PORT IDLE SLOW PATH\n"
               "       http_load_bench flood PORT CLIENTS MIB PATH PID length|chunked\n");
  return 2;
}
