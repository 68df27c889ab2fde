#include "core/database.h"

namespace tq {

Status InitDB(const Config&) {
  return Status(Code::kUnavailable, "no database engine in this build");
}

std::shared_ptr<Database> GetDB() { return nullptr; }

}  // namespace tq
