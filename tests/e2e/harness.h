// End-to-end harness: runs the real server binary in a fresh temporary
// working folder on a free loopback port and talks HTTP to it.
#pragma once

#include <httplib.h>

#include <string>
#include <vector>

#include "core/json.h"

namespace tq::e2e {

// A fresh temporary folder, removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the folder, creating its parents.
  void Write(const std::string& rel, const std::string& data) const;
  std::string Read(const std::string& rel) const;
  bool Exists(const std::string& rel) const;

 private:
  std::string path_;
};

// A loopback port that was free a moment ago.
int FreePort();

// A running server process. Its standard error goes to a log file.
class ServerProcess {
 public:
  // Starts the binary with `dir` as its working folder. With `port` > 0 it
  // waits until the port accepts connections (or the process exits).
  ServerProcess(const std::string& dir, int port, const std::string& binary = TQ_SERVER_BINARY);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ready() const { return ready_; }
  // Waits for the process to exit (up to `seconds`); returns its exit status or -1.
  int WaitExit(int seconds);
  std::string Log() const;
  httplib::Client Client() const;
  int port() const { return port_; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
  int exit_status_ = -1;
  std::string log_path_;
};

// A connected loopback socket to `port` (-1 on failure); the caller closes it.
int ConnectLoopback(int port);

// Sends `request` as it is on a fresh connection and returns everything the
// server sends back until it closes the connection (or `timeout_ms` passes).
// For requests a client library would refuse or rewrite.
std::string RawRequest(int port, const std::string& request, int timeout_ms = 5000);

// The status code of a raw HTTP answer (0 when it has none).
int RawStatus(const std::string& answer);

// Writes a minimal config.json listening on 127.0.0.1:port.
void WriteConfig(const TempDir& dir, int port, const std::string& extra_sections = "");

// Makes `dir` an installed working folder: the source tree's template,
// language, install and static folders linked in, a SQLite database
// ("data/tolvanic.db", prefix "tq_") with the install schema and the
// administrator "root" of `password_hash`, and the install lock. Documents
// and config.json are the caller's. Failures are test failures.
void WriteInstalledSite(const TempDir& dir, const std::string& password_hash);

// The JSON body of an answer (null when there is none or it does not parse).
Json JSONBody(const httplib::Result& r);

// The Cookie header made of an answer's Set-Cookie pairs.
std::string CookiesOf(const httplib::Result& r);

}  // namespace tq::e2e
