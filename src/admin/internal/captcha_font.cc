/*
 * Embeds the font file into a read-only section with the assembler's .incbin, between two hidden
 * symbols. It then exposes the bytes between them as a view. The trailing zero byte comes after
 * the end symbol, so it is not part of the view.
 */
#include "admin/internal/captcha_font.h"

// TQ_CAPTCHA_FONT_PATH names the font file; the build embeds its bytes here.
__asm__(
    ".pushsection .rodata.tq_captcha_font,\"a\",@progbits\n"
    ".balign 16\n"
    ".global tq_captcha_font_begin\n"
    ".hidden tq_captcha_font_begin\n"
    "tq_captcha_font_begin:\n"
    ".incbin \"" TQ_CAPTCHA_FONT_PATH "\"\n"
    ".global tq_captcha_font_end\n"
    ".hidden tq_captcha_font_end\n"
    "tq_captcha_font_end:\n"
    ".byte 0\n"
    ".popsection\n");

// Both symbols are defined by the assembler block above; their declarations here only let the code
// take their addresses.
extern "C" const unsigned char tq_captcha_font_begin[];
extern "C" const unsigned char tq_captcha_font_end[];

namespace tq::admin {

std::string_view CaptchaFontData() {
  // The length is the distance from the begin symbol to the end symbol.
  return std::string_view(reinterpret_cast<const char*>(tq_captcha_font_begin),
                          static_cast<size_t>(tq_captcha_font_end - tq_captcha_font_begin));
}

}  // namespace tq::admin
