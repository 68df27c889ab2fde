// Privacy masks for console pages: masked forms of names, e-mail addresses, IP
// addresses, URLs and free text, and the markup that carries both the masked
// and the full value. Display only. Counting is by code points (invalid bytes
// count as U+FFFD); every input is trimmed first. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tq::render {

std::string MaskText(std::string_view s);
std::string MaskUsername(std::string_view s);
std::string MaskEmail(std::string_view s);
std::string MaskDisplayURL(std::string_view s);
std::string MaskIP(std::string_view s);

// <span class="tq-privacy tq-privacy--KIND" data-privacy-kind="KIND" tabindex="0"
// title="..."><span class="tq-privacy__mask">MASKED</span><span
// class="tq-privacy__full">FULL</span></span>, everything escaped; "" for a
// blank value. Kinds: ip, url, email, username, anything else masked as text.
std::string PrivacyHTML(std::string_view kind, std::string_view value);

}  // namespace tq::render
