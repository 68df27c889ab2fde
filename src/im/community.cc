/*
 * Builds the public community page from the IM settings. buildCommunityChannels lists DingTalk,
 * Feishu and Telegram in that order, keeping each enabled channel that has an invite link, and
 * HandleCommunityPage renders those entries. The handler loads the settings first and answers 404
 * while the settings keep the page hidden.
 */
#include "im/community.h"

#include "core/config.h"
#include "core/site_identity.h"
#include "core/strutil.h"
#include "render/chrome.h"
#include "render/i18n.h"
#include "render/page_data.h"
#include "render/templates.h"

namespace tq::im {
namespace {

void Add(std::vector<CommunityChannel>* out, const std::string& lang, bool enabled,
         const std::string& label, const std::string& invite, const char* key, const char* icon) {
  // A channel needs both the enabled flag and a non-empty invite link; its webhook or token plays
  // no part.
  if (!enabled || invite.empty()) return;
  std::string l = TrimSpaceCopy(label);
  // A blank or whitespace-only label falls back to the translation of "community.channel_<key>" in
  // the page's language.
  if (l.empty()) l = render::GetI18n().TLang(lang, std::string("community.channel_") + key);
  out->push_back({key, std::move(l), invite, icon});
}

}  // namespace

std::vector<CommunityChannel> buildCommunityChannels(const std::string& lang, const IMNotifyConfig& c) {
  std::vector<CommunityChannel> out;
  Add(&out, lang, c.DingTalk.Enabled, c.DingTalk.Label, c.DingTalk.InviteURL, "dingtalk",
      "bx bx-message-rounded-dots");
  Add(&out, lang, c.Feishu.Enabled, c.Feishu.Label, c.Feishu.InviteURL, "feishu", "bx bx-chat");
  Add(&out, lang, c.Telegram.Enabled, c.Telegram.Label, c.Telegram.InviteURL, "telegram", "bx bxl-telegram");
  return out;
}

void HandleCommunityPage(const Request& req, Response& res) {
  if (req.method != "GET" && req.method != "HEAD") return WritePlainError(res, 405, "method not allowed");
  (void)EnsureIMNotifySettings();
  const IMNotifyConfig cfg = GetIMNotifyConfig();
  if (!cfg.CommunityPageVisible()) return NotFound(req, res);

  render::TemplateData d = render::BaseTemplateDataFromRequest(req);
  render::attachFrontendAuth(&req, &d);
  d.SiteName = AppSiteName();
  d.Title = render::GetI18n().TLang(d.Lang, "community.page_title");
  d.Description = render::GetI18n().TLang(d.Lang, "community.page_desc");
  d.CurrentPage = "community";
  tpl::ValueList channels;
  // The map keys match the template's field names: Key, Label, InviteURL and IconClass.
  for (const CommunityChannel& ch : buildCommunityChannels(d.Lang, cfg)) {
    tpl::ValueMap m;
    m["Key"] = ch.Key;
    m["Label"] = ch.Label;
    m["InviteURL"] = ch.InviteURL;
    m["IconClass"] = ch.IconClass;
    channels.emplace_back(std::move(m));
  }
  d.Extra["CommunityChannels"] = std::move(channels);
  render::RenderTemplateR(res, req, "community.html", std::move(d));
}

}  // namespace tq::im
