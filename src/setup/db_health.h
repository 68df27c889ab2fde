// The two database endpoints of a configuration (the SQLite file and the
// MySQL database): the probe of both, which only reads (it never creates a
// file or a database), the login-readiness test, the switch of the active
// database, and the writing of a MySQL endpoint into "config.json". Probes
// open and close connections of their own; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/database.h"
#include "core/json.h"
#include "core/status.h"

namespace tq::setup {

// The probe result of one endpoint.
struct EndpointHealth {
  bool OK = false;           // ok: opened and pinged
  bool Ready = false;        // ready: its admins table holds a row
  std::string ReadyMessage;  // ready_message, left out when empty
  int64_t AdminCount = 0;    // admin_count, left out when 0
  std::string Label;         // label: "SQLite3" or "MySQL"
  std::string Detail;        // detail: the file, or user@host:port/database
  std::string Message;       // message: "ok" or why not
};

// The probe result of a configuration.
struct DualDBHealth {
  static EndpointHealth Labelled(const char* label) {
    EndpointHealth e;
    e.Label = label;
    return e;
  }

  std::string Active = "sqlite3";  // active
  EndpointHealth SQLite = Labelled("SQLite3");  // sqlite3
  EndpointHealth MySQL = Labelled("MySQL");     // mysql
  bool CanSync = false;            // can_sync: both endpoints are OK
  std::string SyncBlockReason;     // sync_block_reason, left out when empty
  bool MySQLConfigured = false;    // mysql_configured
};

Json ToJSON(const EndpointHealth& e);
Json ToJSON(const DualDBHealth& h);

struct LoginReadiness {
  bool ready = false;
  int64_t count = 0;
  std::string message;
};

// Counts the rows of the handle's admins table. Not ready: "database is nil",
// "admins table missing — migrate data before switching", "admins
// unreadable: <error>", "no admin accounts — migrate data before switching";
// ready: "%d admin(s)".
LoginReadiness CheckDBLoginReady(Database* db);

// With a handle and an endpoint whose OK is true: fills Ready, AdminCount and
// ReadyMessage; when not ready, Message gains "; not switch-ready: " and the
// readiness message. Otherwise does nothing.
void fillEndpointReady(Database* db, EndpointHealth* ep);

// Probes both endpoints of a normalised copy of `cfg`'s database section
// (`cfg` is not changed; null gives "config not loaded" everywhere). A
// missing SQLite file is reported, never created. A MySQL server that is
// reachable but lacks the database is OK (a migration may fill it) and not
// ready, and the database is not created ("ok (database missing; the
// migration creates it)"). CanSync: both OK, else the reason "sqlite3
// 检测失败：<message>" or "mysql 检测失败：<message>".
DualDBHealth ProbeDualDBHealth(const Config* cfg);

// The MySQL endpoint of the `mysql` settings of a normalised database section
// with the section's prefix and the given pool sizes (0: the settings').
MySQLEndpoint MySQLEndpointOf(const DatabaseConfig& db, int64_t max_open = 0,
                              int64_t max_idle = 0);

// Makes "mysql" or "sqlite3" ("sqlite", any case, blanks around) the active
// engine, under the migration lock. The new handle is opened, found
// login-ready and given the program's tables before "config.json" is written
// and the handle published in place of the old one, so there is never a
// moment without a database and any failure leaves the old one active and
// "config.json" as it was. A switch to SQLite after a finished migration into
// a SQLite file uses that file; a switch to the finished migration's target
// ends the migration (its session file is removed). The target that is
// already active: success, nothing done. Failures: "config not loaded",
// "unsupported active type: %s", "mysql endpoint not configured", "mysql
// probe failed: %s", "mysql data incomplete — cannot switch: %s", "sqlite3
// probe failed: %s", "sqlite3 data incomplete — cannot switch: %s", the open
// error, the save error.
Status SwitchActiveDatabase(std::string_view target);

// Writes a MySQL endpoint into a normalised copy of the published
// configuration and saves it: host, port, user, database, charset and
// collation when not blank (trimmed), the password always (untrimmed), the
// pool sizes when above 0, and `type` when not blank. Prefix and SQLite
// settings stay. Failures: "config not loaded", the save error.
Status ApplyMySQLEndpointToConfig(std::string_view db_type, std::string_view host,
                                  std::string_view port, std::string_view user,
                                  std::string_view password, std::string_view database,
                                  std::string_view charset, std::string_view collation,
                                  int64_t max_open, int64_t max_idle);

}  // namespace tq::setup
