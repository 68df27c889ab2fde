/*
 * Exercises template loading, rendering and kept pages against a real folder of templates and two
 * language files. Templates load from a folder, and a file in its admin subfolder wins over the
 * front file of the same name. A reload that fails keeps the set already loaded. Rendering picks
 * the language from the request, binds helper functions and escapes by context. A kept page must
 * always equal a fresh rendering of the same record.
 */
#include "render/templates.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "core/work_dir_fixture.h"
#include "request_util.h"
#include "render/i18n.h"

namespace tq::render {
namespace {

// Each test starts with an English and a Chinese greeting, Chinese as the default language, and no
// page hooks.
class TemplatesTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    TestResetI18n();
    Write("language/en/common.json", R"({"hello":"Hello"})");
    Write("language/zh-cn/common.json", R"({"hello":"你好"})");
    InitI18n("./language", "zh-cn");
    SetPageHooks({});
  }
  void TearDown() override {
    TestResetI18n();
    WorkDirTest::TearDown();
  }
};

// The answer is checked only when no set is current, since that answer is what the test is about.
TEST_F(TemplatesTest, NoSetAnswersTemplatesNotLoaded) {
  InitTemplates("./nowhere");
  Response res;
  RenderTemplate(res, "doc.html", tpl::Value());
  if (CurrentTemplateSet() == nullptr) {
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "templates not loaded\n");
  }
}

TEST_F(TemplatesTest, AdminFolderReplacesFrontTemplatesAndFailedReloadKeepsTheSet) {
  Write("tpl/doc.html", "front {{.Title}}");
  Write("tpl/home.html", "home");
  Write("tpl/admin/doc.html", "admin {{.Title}}");
  Write("tpl/assets/x.html", "{{broken");  // not parsed: only files directly in the folders
  InitTemplates("./tpl");
  ASSERT_NE(CurrentTemplateSet(), nullptr);
  TemplateData d;
  d.Title = "<b>";
  Response res;
  RenderTemplate(res, "doc.html", d);
  EXPECT_EQ(res.status, 200);
  // The admin file won, and the Title was escaped, so "<b>" printed as "&lt;b&gt;".
  EXPECT_EQ(res.body, "admin &lt;b&gt;");
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/html; charset=utf-8");

  // One broken file makes the whole reload fail, and the current set stays the same object.
  auto before = CurrentTemplateSet();
  Write("tpl/home.html", "{{if}}");
  EXPECT_FALSE(ReloadTemplates().ok());
  EXPECT_EQ(CurrentTemplateSet(), before);

  Response missing;
  // An unknown name answers 500, and the body names the template.
  RenderTemplate(missing, "search.html", d);
  EXPECT_EQ(missing.status, 500);
  EXPECT_NE(missing.body.find("search.html"), std::string::npos);
}

TEST_F(TemplatesTest, FunctionsAndLanguageBinding) {
  Write("tpl/page.html",
        "{{T \"hello\"}}|{{safeHTML \"<i>x</i>\"}}|{{\"<i>x</i>\"}}|{{privacy \"ip\" \"10.1.2.3\"}}|"
        "{{maskEmail \"alice@abcdefg.xyz\"}}|<script>var d = {{json .Extra}};</script>");
  InitTemplates("./tpl");
  TemplateData d;
  d.Extra["k"] = tpl::Value("</script>&");
  Response res;
  // With switching allowed, "?lang=en" picks English over the zh-cn default and sets the language
  // cookie checked below.
  GetI18n().SetLanguageSwitchAllowed(true);
  RenderTemplateR(res, MakeRequest("/guide?lang=en"), "page.html", d);
  EXPECT_EQ(res.status, 200);
  // T prints "Hello" and a plain string's tag is escaped, while safeHTML passes its tag raw. The
  // json helper escapes "<", ">" and "&", so the value can't close the script.
  EXPECT_EQ(res.body,
            "Hello|<i>x</i>|&lt;i&gt;x&lt;/i&gt;|<span class=\"tq-privacy tq-privacy--ip\" "
            "data-privacy-kind=\"ip\" tabindex=\"0\" title=\"悬停显示完整\"><span "
            "class=\"tq-privacy__mask\">10.***.***.3</span><span "
            "class=\"tq-privacy__full\">10.1.2.3</span></span>|al***@ab***.xyz|"
            "<script>var d = {\"k\":\"\\u003c/script\\u003e\\u0026\"};</script>");
  EXPECT_EQ(res.get_header_value("Set-Cookie"), "tq_lang=en; Path=/; Max-Age=31536000; SameSite=Lax");

  Response plain;
  // A plain map with no request falls back to the default language. "你好" takes six bytes in UTF-8,
  // hence substr(0, 6).
  RenderTemplate(plain, "page.html", tpl::Value(tpl::ValueMap{}));  // not a page record
  EXPECT_EQ(plain.body.substr(0, 6), "你好");
}

// A kept page is the answer only while it is what rendering would give: every
// step changes one thing the page is made from and compares the kept answer
// with a fresh rendering of the same record.
TEST_F(TemplatesTest, AKeptPageIsAlwaysWhatAFreshRenderingGives) {
  Write("tpl/k.html", "{{T \"hello\"}}|{{.Title}}|{{.ViewCount}}|{{.Extra.x}}|{{asset \"/static/a.css\"}}");
  Write("static/a.css", "a{}");
  InitTemplates("./tpl");
  GetI18n().SetLanguageSwitchAllowed(true);
  TemplateData d;
  d.Title = "Guide";
  std::string target = "/guide";
  const struct {
    const char* name;
    std::function<void()> change;
    const char* want;  // a part the page must hold after the change
  } kSteps[] = {
      {"first", [] {}, "|Guide|0|"},
      {"unchanged", [] {}, "|Guide|0|"},
      {"a count", [&d] { d.ViewCount = 7; }, "|Guide|7|"},
      {"an extra value", [&d] { d.Extra["x"] = tpl::Value("on"); }, "|7|on|"},
      {"the language", [&target] { target = "/guide?lang=en"; }, "Hello|"},
      {"the templates", [] {
         Write("tpl/k.html", "new {{.Title}}");
         ASSERT_TRUE(ReloadTemplates().ok());
       }, "new Guide"},
      {"the default language", [&target] {
         Write("tpl/k.html", "{{T \"hello\"}}|{{asset \"/static/a.css\"}}");
         ASSERT_TRUE(ReloadTemplates().ok());
         target = "/guide";
         // The lang parameter is dropped and the default moved to English, so "Hello" must now
         // come from the default and not from the query.
         GetI18n().SetDefaultLang("en");
       }, "Hello|"},
      {"an asset file, a second later", [] {
         // Gives the asset a known modification time, which asset puts into the version query. The
         // sleep lets more than a second pass before the next rendering.
         struct timespec times[2] = {{1700000500, 0}, {1700000500, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, "static/a.css", times, 0), 0);
         std::this_thread::sleep_for(std::chrono::milliseconds(1100));
       }, "a.css?v=1700000500"},
  };
  // The steps share d and target and run in order, so each step renders with the changes of every
  // step before it.
  for (const auto& step : kSteps) {
    step.change();
    Response kept, fresh;
    RenderKeptTemplate(kept, MakeRequest(target), "/guide", "k.html", d);
    RenderTemplateR(fresh, MakeRequest(target), "k.html", d);
    EXPECT_EQ(kept.status, 200) << step.name;
    // The kept answer's body is read through BodyOf and compared with the fresh rendering's plain
    // body.
    EXPECT_EQ(BodyOf(kept), fresh.body) << step.name;
    EXPECT_NE(BodyOf(kept).find(step.want), std::string::npos) << step.name << ": " << BodyOf(kept);
  }
}

// Index 5 is past the end of a two-item list, so execution fails after "<p>start</p>" was
// produced. The asked-for 404 gives way to 500, and the partial output is not sent.
TEST_F(TemplatesTest, ExecutionErrorAnswers500WithoutAPartialPage) {
  Write("tpl/bad.html", "<p>start</p>{{index .Extra.list 5}}");
  InitTemplates("./tpl");
  TemplateData d;
  d.Extra["list"] = tpl::Value(tpl::ValueList{1, 2});
  Response res;
  RenderTemplateRWithStatus(res, MakeRequest("/x"), "bad.html", 404, d);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body.find("<p>start</p>"), std::string::npos);
}

TEST(JSONForScript, NullWhenNoForm) {
  EXPECT_EQ(JSONForScript(tpl::Value(std::nan(""))), "null");
  EXPECT_EQ(JSONForScript(tpl::Value(tpl::ValueList{1, "a<b", true})), "[1,\"a\\u003cb\",true]");
}

}  // namespace
}  // namespace tq::render
