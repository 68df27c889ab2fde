// The site-page and announcement editors in a real browser (Debian's
// chromium, headless, through playwright-core): an administrator writes the
// about page, publishes an announcement for the navigation bar and switches
// on the privacy-compliance set; a visitor then sees the page, reaches it by
// its footer link, follows the navigation-bar notice to the announcement, and
// accepts the cookie notice, which stays answered after a reload.
// Screenshots go to TQ_SCREENSHOT_DIR. Exits 77 (skipped) without chromium or
// playwright-core.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { check, chromiumPath, freePort, loadChromium, reportFailure, runFixture, shutDown, startServer, waitForServer } from "./common.mjs";

const src = process.env.TQ_SOURCE_DIR;
const code = process.env.TQ_TEST_CAPTCHA_CODE;
const shots = process.env.TQ_SCREENSHOT_DIR || path.join(os.tmpdir(), "tq-screenshots");

const chromium = loadChromium(src);

const work = fs.mkdtempSync(path.join(os.tmpdir(), "tq-browser-pages-"));
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
runFixture(work, port);
const server = startServer(work);
fs.mkdirSync(shots, { recursive: true });
let browser;
let lastPage;
let failed = false;
const errors = [];

try {
  await waitForServer(base, server, "/admin/login");
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
  const admin = await browser.newContext({ viewport: { width: 1280, height: 900 }, reducedMotion: "reduce" });
  const page = await admin.newPage();
  lastPage = page;
  page.setDefaultTimeout(15000);
  page.on("pageerror", (e) => errors.push(e.message));
  const shot = (p, name) => p.screenshot({ path: path.join(shots, `site-pages-${name}.png`), fullPage: true });

  // Sign in.
  await page.goto(base + "/admin/login");
  await page.locator("[data-tqa-captcha-loading]").waitFor({ state: "hidden" });
  await page.fill("input[name=username]", "root");
  await page.fill("input[name=password]", "correct-horse");
  await page.fill("input[name=captcha]", code);
  await Promise.all([page.waitForURL(base + "/admin"), page.click("[data-tqa-submit]")]);

  // The about page in English.
  await page.goto(base + "/admin/site-pages?page=about&content_lang=en");
  check((await page.inputValue("input[name=field_page_title]")) === "About", "the editor shows the pack's title");
  await page.fill("input[name=field_page_title]", "Our story");
  await page.fill("textarea[name=field_page_body]",
    "<p id=\"story\">Written in the console.</p><img src=x onerror=\"document.title='pwned'\">");
  await Promise.all([page.waitForURL(/saved=1/), page.click("[data-tqa-page-form] button[value=save]")]);
  check((await page.textContent("[data-tqa-flash]")).includes("saved"), "the overlay is saved with a notice");
  check((await page.inputValue("textarea[name=field_page_body]")).indexOf("onerror") < 0,
    "the stored body lost its event attribute");
  await shot(page, "editor");

  // An announcement for the navigation bar.
  await page.goto(base + "/admin/announcements");
  await page.fill("[data-tqa-announcement-form] input[name=title]", "Version 2 is out");
  await page.fill("[data-tqa-announcement-form] textarea[name=body]", "<p id=\"news\">Everything is new.</p>");
  await page.selectOption("[data-tqa-announcement-form] select[name=status]", "1");
  await page.check("[data-tqa-announcement-form] input[name=show_in_nav]");
  await Promise.all([page.waitForURL(/ok=created/), page.click("[data-tqa-announcement-form] button[type=submit]")]);
  check((await page.locator("[data-tqa-announcement]").count()) === 1, "the announcement is listed");
  await shot(page, "announcements");

  // The compliance set with its cookie notice.
  await page.goto(base + "/admin/site-pages?page=privacy&content_lang=en");
  await page.check("input[name=compliance_enabled]");
  await Promise.all([page.waitForURL(/compliance_saved=1/), page.click("[data-tqa-compliance-form] button[type=submit]")]);
  check(await page.isChecked("input[name=compliance_enabled]"), "the compliance set is on");

  // A visitor.
  const visitor = await browser.newContext({ viewport: { width: 1280, height: 900 }, reducedMotion: "reduce" });
  const v = await visitor.newPage();
  lastPage = v;
  v.setDefaultTimeout(15000);
  v.on("pageerror", (e) => errors.push(e.message));
  await v.goto(base + "/help");
  const notice = v.locator("[data-tq-cookie]");
  await notice.waitFor({ state: "visible" });
  check(true, "the cookie notice is shown to a new visitor");
  check((await v.locator(".tq-footer__link[href='/privacy#data-rights']").count()) === 1, "the footer has the data-rights link");
  await shot(v, "visitor-help");

  await Promise.all([v.waitForURL(base + "/about"), v.click(".tq-footer__link[href='/about']")]);
  check((await v.textContent("h1.tq-page__title")).trim() === "Our story", "the footer link leads to the edited page");
  check((await v.textContent("#story")) === "Written in the console.", "the page shows the written body");
  check((await v.title()).indexOf("pwned") < 0, "the stored body ran no script");

  const bar = v.locator(".tq-topnav__item--notice a");
  check((await bar.textContent()).includes("Version 2 is out"), "the navigation bar shows the announcement");
  await Promise.all([v.waitForURL(/\/announcements\?id=/), bar.click()]);
  check((await v.textContent("#news")) === "Everything is new.", "the notice leads to the announcement");
  await shot(v, "visitor-announcement");

  await v.click("[data-tq-cookie-accept]");
  await notice.waitFor({ state: "hidden" });
  const consent = (await visitor.cookies()).find((c) => c.name === "tq_cookie_consent");
  check(consent && consent.value === "accepted", "accepting sets the consent cookie");
  await v.reload();
  await v.waitForLoadState("load");
  check(await v.locator("[data-tq-cookie]").isHidden(), "the answered notice stays hidden after a reload");
  await v.goto(base + "/privacy");
  check((await v.locator("section#data-rights h2").count()) === 1, "the privacy page carries the data-rights section");
  await shot(v, "visitor-privacy");
  check(errors.length === 0, "no script error on any page (" + errors.join("; ") + ")");
  console.log("screenshots in " + shots);
} catch (e) {
  failed = true;
  await reportFailure(e, lastPage, path.join(shots, "site-pages-failure.png"), path.join(work, "server.log"));
} finally {
  await shutDown(browser, server, work);
}
process.exit(failed ? 1 : 0);
