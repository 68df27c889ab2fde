// The console table entries of the hub services.
#include "hub/console_pages.h"

#include "hub/hub_client.h"
#include "hub/ipgeo_update.h"
#include "hub/ota_admin.h"
#include "hub/version_check.h"

namespace tq::hub {

// Entries are set with operator[], so a path already in `pages` is overwritten and any other
// entries stay as they were.
void AddHubConsolePages(std::map<std::string, Handler>* pages) {
  std::map<std::string, Handler>& p = *pages;
  p["/ota"] = adminOtaPage;
  // Both "/ota" and "/software-upgrade" serve the same page handler.
  p["/software-upgrade"] = adminOtaPage;
  p["/ota-download"] = adminOtaDownload;
  p["/ota-download-cancel"] = adminOtaDownloadCancel;
  p["/ota-download-dismiss"] = adminOtaDownloadDismiss;
  p["/ota-download-status"] = adminOtaDownloadStatus;
  p["/ota-list"] = adminOtaList;
  p["/ota-verify"] = adminOtaVerify;
  p["/ota-delete"] = adminOtaDelete;
  p["/schema-status"] = adminSchemaStatus;
  p["/schema-migrate"] = adminSchemaMigrate;
  p["/ipgeo-upgrade"] = adminIpgeoUpgradePage;
  p["/ipgeo-status"] = adminIpgeoStatus;
  p["/ipgeo-check"] = adminIpgeoCheck;
  p["/ipgeo-download"] = adminIpgeoDownload;
  p["/ipgeo-download-status"] = adminIpgeoDownloadStatus;
  p["/ipgeo-download-dismiss"] = adminIpgeoDownloadDismiss;
  // The notices proxy, the version check and its dismissal share one table with the upgrade
  // endpoints.
  p["/notices-proxy"] = adminNoticesProxy;
  p["/version-check"] = adminVersionCheck;
  p["/version-dismiss"] = adminVersionDismiss;
}

}  // namespace tq::hub
