// Per-endpoint request body caps: the table that modules fill at start-up
// with the endpoints whose bodies must stay smaller than the server-wide
// limit, each with the answer it gives when a body passes its cap. The
// listener looks a request up before its body is read and stops reading
// once the cap is passed. Filled before serving, then only read; reads are
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"

namespace tq {

struct BodyCap {
  std::string method;  // "" for any method
  std::string path;    // an exact path, or a subtree when it ends in "/"
  uint64_t max_bytes = 0;
  // Writes the refusal (the listener closes the connection after it); empty:
  // the plain 413 "413 Payload Too Large".
  Handler too_large;
};

class BodyCapTable {
 public:
  // Adds a cap. Requires: called before the listener serves.
  void Add(BodyCap cap);

  // The cap for a request: the entry with the longest matching path whose
  // method is the request's or any; null when none matches. The path is
  // compared in its normal form.
  const BodyCap* Find(std::string_view method, std::string_view path) const;

 private:
  std::vector<BodyCap> caps_;  // constant while serving
};

}  // namespace tq
