/*
 * Holds per-endpoint body caps in insertion order and returns, for a method and a normalised path,
 * the matching cap with the longest path.
 */
#include "core/body_caps.h"

#include "core/paths.h"
#include "core/strutil.h"

namespace tq {

void BodyCapTable::Add(BodyCap cap) { caps_.push_back(std::move(cap)); }

const BodyCap* BodyCapTable::Find(std::string_view method, std::string_view path) const {
  if (caps_.empty()) return nullptr;
  std::string p = NormalizeURLPath(std::string(path));
  const BodyCap* best = nullptr;
  for (const BodyCap& c : caps_) {
    if (!c.method.empty() && c.method != method) continue;
    bool subtree = !c.path.empty() && c.path.back() == '/';
    // A "/" is appended before the prefix test, so the subtree cap "/api/" matches both "/api" and
    // "/api/x".
    bool hit = subtree ? StartsWith(p + "/", c.path) : p == c.path;
    if (hit && (best == nullptr || c.path.size() > best->path.size())) best = &c;
  }
  return best;
}

}  // namespace tq
