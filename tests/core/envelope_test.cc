/*
 * Checks how response envelopes are written. writeJSON serializes a given JSON value with the
 * given status and exactly one UTF-8 JSON Content-Type header. jsonResponse builds a
 * success/message envelope at status 200. Both bodies end in a newline.
 */
#include "core/envelope.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

TEST(WriteJSON, WritesEnvelopesByteForByte) {
  const struct {
    Json value;
    const char* want;
  } kCases[] = {
      {ErrorResponse{false, 404, "not found"}.ToJSON(),
       "{\"success\":false,\"error_code\":404,\"message\":\"not found\"}\n"},
      {ErrorResponse{false, 400, ""}.ToJSON(),
       "{\"success\":false,\"error_code\":400,\"message\":\"\"}\n"},
      {SuccessResponse{}.ToJSON(), "{\"success\":true}\n"},
      {SuccessResponse{true, Json::array(), ""}.ToJSON(), "{\"success\":true,\"data\":[]}\n"},
      {SuccessResponse{true, Json::object(), "ok"}.ToJSON(),
       "{\"success\":true,\"data\":{},\"message\":\"ok\"}\n"},
      {ErrorResponse{false, 400, "<b>bad</b>"}.ToJSON(),
       "{\"success\":false,\"error_code\":400,\"message\":\"\\u003cb\\u003ebad\\u003c/b\\u003e\"}\n"},
  };
  for (const auto& c : kCases) {
    Response res;
    writeJSON(res, 418, c.value);
    EXPECT_EQ(res.status, 418);
    EXPECT_EQ(res.body, c.want);
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.headers.count("Content-Type"), 1u);
  }
}

// Unlike the ToJSON envelopes, jsonResponse writes its keys sorted (data, message, success), and a
// null data value is still written out.
TEST(JsonResponse, KeysInLexicalOrderAndStatus200) {
  Response res;
  jsonResponse(res, false, "");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"message\":\"\",\"success\":false}\n");

  Response with_data;
  jsonResponse(with_data, true, "done", Json(nullptr));
  EXPECT_EQ(with_data.body, "{\"data\":null,\"message\":\"done\",\"success\":true}\n");
}

}  // namespace
}  // namespace tq
