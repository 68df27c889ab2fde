// The bold sans-serif TrueType font of the captcha, carried inside the
// program (embedded at build time). Immutable; safe from any thread.
#pragma once

#include <string_view>

namespace tq::admin {

// The font file's bytes.
std::string_view CaptchaFontData();

}  // namespace tq::admin
