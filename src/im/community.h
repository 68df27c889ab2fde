// The public community page "/community": the IM groups visitors may join,
// one entry per enabled channel with an invite link. It exists only while the
// IM settings make it visible; otherwise the path answers 404. Safe from any
// thread.
#pragma once

#include <string>
#include <vector>

#include "core/http.h"
#include "im/settings.h"

namespace tq::im {

struct CommunityChannel {
  std::string Key;        // "dingtalk", "feishu" or "telegram"
  std::string Label;      // the channel's label, else "community.channel_<key>" translated
  std::string InviteURL;  // as stored
  std::string IconClass;  // the channel's icon classes
};

// DingTalk, Feishu, Telegram in this order: each that is enabled with an
// invite link, whatever its webhook or token.
std::vector<CommunityChannel> buildCommunityChannels(const std::string& lang, const IMNotifyConfig& c);

// GET or HEAD (others: 405 "method not allowed"): loads the settings when
// needed, answers 404 "404 page not found" while the page is not visible, and
// otherwise renders "community.html" with Extra "CommunityChannels".
void HandleCommunityPage(const Request& req, Response& res);

}  // namespace tq::im
