// Prepares an installed working folder for the console's browser test:
// config.json on 127.0.0.1:<port>, a SQLite database with the administrator
// "root" (password "correct-horse"), the install lock, two document
// sections, and links to the shipped templates, language packs and assets.
// Usage: admin_browser_fixture <folder> <port> <source folder>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "admin/password.h"
#include "core/database.h"
#include "core/schema.h"

namespace fs = std::filesystem;

namespace {

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: admin_browser_fixture <folder> <port> <source folder>\n";
    return 2;
  }
  const fs::path dir = argv[1];
  const std::string port = argv[2];
  const fs::path src = argv[3];
  fs::create_directories(dir / "data");
  for (const char* d : {"template", "language", "install", "static"}) {
    fs::create_directory_symlink(src / d, dir / d);
  }
  auto db = tq::initSQLite3FromPath("tq_", (dir / "data/tolvanic.db").string(), 1, 1);
  if (!db.ok()) {
    std::cerr << db.status().message() << "\n";
    return 1;
  }
  tq::Status schema = tq::ApplyInstallSchema(db->get(), "sqlite3", (src / "install").string());
  tq::Result<std::string> hash = tq::admin::HashPassword("correct-horse");
  if (!schema.ok() || !hash.ok()) {
    std::cerr << (schema.ok() ? hash.status().message() : schema.message()) << "\n";
    return 1;
  }
  auto id = (*db)->InsertPrepared(
      "INSERT INTO tq_admins (username, password_hash, created_at, updated_at) VALUES (?, ?, 1, 1)",
      {"root", *hash});
  (void)(*db)->Close();
  if (!id.ok()) {
    std::cerr << id.status().message() << "\n";
    return 1;
  }
  Write(dir / "config.json",
        "{\"server\":{\"host\":\"127.0.0.1\",\"port\":" + port +
            "},\"token\":{\"secret\":\"tq_browser_secret\"},\"admin\":{\"username\":\"root\"}}");
  Write(dir / "cache/install.lock", "installed\n");
  Write(dir / "docbase/guide/intro.md", "# Introduction\n\nWelcome.\n");
  Write(dir / "docbase/guide/setup.md", "# Setup\n\nSteps.\n");
  Write(dir / "docbase/reference/api.md", "# API\n\nCalls.\n");
  return 0;
}
