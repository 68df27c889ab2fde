// The console's software-upgrade page and its JSON endpoints (sub-paths of
// "/admin", behind the console gate): the page, the update download (start,
// cancel, dismiss, status), the package files of the working folder (list,
// verify, delete) and the pending schema migrations (status, apply). Every
// JSON answer is status 200 with success, message and data (jsonResponse);
// a wrong method answers 405 "Method Not Allowed"; state changes take POST
// only. Fields come from URL-encoded forms only. Safe from any thread.
#pragma once

#include "core/http.h"

namespace tq::hub {

void adminOtaPage(const Request& req, Response& res);            // "/ota", "/software-upgrade" GET
void adminOtaDownload(const Request& req, Response& res);        // "/ota-download" POST, overwrite
void adminOtaDownloadCancel(const Request& req, Response& res);  // "/ota-download-cancel" POST
void adminOtaDownloadDismiss(const Request& req, Response& res); // "/ota-download-dismiss" POST
void adminOtaDownloadStatus(const Request& req, Response& res);  // "/ota-download-status" GET
void adminOtaList(const Request& req, Response& res);            // "/ota-list" GET
void adminOtaVerify(const Request& req, Response& res);          // "/ota-verify" POST filename, sha256
void adminOtaDelete(const Request& req, Response& res);          // "/ota-delete" POST filename
void adminSchemaStatus(const Request& req, Response& res);       // "/schema-status" GET
void adminSchemaMigrate(const Request& req, Response& res);      // "/schema-migrate" POST

}  // namespace tq::hub
