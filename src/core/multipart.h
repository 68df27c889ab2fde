// multipart/form-data bodies (form fields and file uploads): the boundary of
// a content type, a streaming parser that takes the body in pieces of any
// size and reports each part's headers and bytes as they come, and a reader
// of a whole body into parts. Limits bound the parts, their header blocks and
// their bytes. A parser serves one body on one thread; the free functions are
// pure and safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/status.h"

namespace tq {

struct MultipartLimits {
  size_t max_parts = 128;
  size_t max_part_header_bytes = 8 * 1024;      // one part's header block
  uint64_t max_part_bytes = 64 * 1024 * 1024;   // one part's content
  uint64_t max_total_bytes = 64 * 1024 * 1024;  // the content of all parts
};

struct MultipartPart {
  std::string name;           // the field name of Content-Disposition
  std::string filename;       // the file name, when the part is a file
  bool has_filename = false;  // a filename parameter was sent (even an empty one)
  std::string content_type;   // the part's Content-Type ("" when absent)
  Headers headers;            // every header of the part, as sent
  std::string content;        // filled by ParseMultipartForm only
};

// The boundary of a "multipart/form-data" content type (any case, the
// parameter quoted or not); nothing for another type or a boundary that is
// missing, longer than 70 characters or holds a character outside RFC 2046's
// set.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

class MultipartParser {
 public:
  // Each callback may stop the parse by returning an error, which Feed then
  // returns. Empty callbacks are skipped.
  struct Callbacks {
    std::function<Status(const MultipartPart& part)> on_part_begin;  // headers read
    std::function<Status(std::string_view bytes)> on_part_data;      // the next content bytes
    std::function<Status()> on_part_end;
  };

  MultipartParser(std::string boundary, MultipartLimits limits, Callbacks callbacks);

  // Takes the next piece of the body. Errors (InvalidArgument, "multipart: ...")
  // for a malformed body or a passed limit; after an error every call fails.
  Status Feed(std::string_view bytes);

  // The body ended: ok when the closing boundary was read, else an error.
  Status Finish();

 private:
  enum class State { kPreamble, kAfterBoundary, kHeaders, kContent, kEpilogue, kFailed };

  Status Fail(std::string message);
  Status Run();
  Status StartPart(std::string_view head);

  const std::string delimiter_;  // CRLF "--" boundary
  const MultipartLimits limits_;
  Callbacks cb_;
  State state_ = State::kPreamble;
  std::string buf_;              // bytes not yet consumed
  size_t parts_ = 0;
  uint64_t part_bytes_ = 0;
  uint64_t total_bytes_ = 0;
  Status error_;
};

// The parts of a multipart/form-data request body, each with its content.
// Errors when the content type is not multipart/form-data with a valid
// boundary, or as MultipartParser reports them.
Result<std::vector<MultipartPart>> ParseMultipartForm(const Request& req,
                                                      const MultipartLimits& limits = {});

}  // namespace tq
