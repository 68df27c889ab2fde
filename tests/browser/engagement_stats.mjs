// Views, likes and the console's statistics and directories pages in a real
// browser (Debian's chromium, headless, through playwright-core): a document
// page reports its view, the like button likes and unlikes (by mouse and by
// keyboard) with the count changing on the page; the statistics page draws
// its charts from those views; a directory's display name edited in the
// console shows on the home page. Screenshots go to TQ_SCREENSHOT_DIR. Exits
// 77 (skipped) without chromium or playwright-core.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { check, chromiumPath, freePort, loadChromium, noOverflow, reportFailure, runFixture, shutDown, startServer, waitForServer } from "./common.mjs";

const src = process.env.TQ_SOURCE_DIR;
const code = process.env.TQ_TEST_CAPTCHA_CODE;
const shots = process.env.TQ_SCREENSHOT_DIR || path.join(os.tmpdir(), "tq-screenshots");

const chromium = loadChromium(src);

const work = fs.mkdtempSync(path.join(os.tmpdir(), "tq-browser-stats-"));
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
runFixture(work, port);
const server = startServer(work);
fs.mkdirSync(shots, { recursive: true });
let browser;
let lastPage;
let failed = false;
const scriptErrors = [];

try {
  await waitForServer(base, server, "/admin/login");
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: "light",
    reducedMotion: "reduce" });
  const page = await context.newPage();
  lastPage = page;
  page.setDefaultTimeout(15000);
  page.on("pageerror", (e) => scriptErrors.push(String(e)));
  const shot = (name) => page.screenshot({ path: path.join(shots, `stats-${name}.png`), fullPage: true });
  const likeButton = page.locator("[data-tq-like]");
  const likeCount = page.locator("[data-tq-like-count]");
  const viewCount = page.locator("[data-tq-view-count]");

  // ---- The document page: its view and the like button ----
  await page.goto(base + "/guide/intro.md");
  await page.waitForFunction(() => document.querySelector("[data-tq-view-count]").textContent.trim() === "1");
  check(true, "opening a document counts one view on the page");
  check((await likeButton.getAttribute("aria-pressed")) === "false", "the like button starts unpressed");
  check((await likeButton.textContent()).includes("Like"), "the like button carries its label");
  check((await likeCount.textContent()).trim() === "0", "no likes yet");

  await likeButton.click();
  await page.waitForFunction(() => document.querySelector("[data-tq-like]").getAttribute("aria-pressed") === "true");
  check((await likeCount.textContent()).trim() === "1", "a like raises the count on the page");
  await shot("doc-liked");

  await page.reload();
  check((await likeButton.getAttribute("aria-pressed")) === "true", "the like is remembered after a reload");
  check((await viewCount.textContent()).trim() === "1", "a reload within the window is not a new view");

  await likeButton.focus();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector("[data-tq-like]").getAttribute("aria-pressed") === "false");
  check((await likeCount.textContent()).trim() === "0", "an unlike by keyboard lowers the count");
  await page.keyboard.press("Space");
  await page.waitForFunction(() => document.querySelector("[data-tq-like]").getAttribute("aria-pressed") === "true");
  check((await likeCount.textContent()).trim() === "1", "Space likes again");

  for (const p of ["/guide/setup.md", "/reference/api.md"]) {
    await page.goto(base + p);
    await page.waitForFunction(() => document.querySelector("[data-tq-view-count]").textContent.trim() === "1");
  }
  check(true, "two more documents counted their views");

  // ---- The console: sign in ----
  await page.goto(base + "/admin/login");
  await page.locator("[data-tqa-captcha-loading]").waitFor({ state: "hidden" });
  await page.fill("input[name=username]", "root");
  await page.fill("input[name=password]", "correct-horse");
  await page.fill("input[name=captcha]", code);
  await Promise.all([page.waitForURL(base + "/admin"), page.click("[data-tqa-submit]")]);
  check((await page.locator(".tqa-figure__value").nth(2).textContent()).trim() === "3",
    "the dashboard's view total counts the three views");

  // ---- Statistics ----
  await page.goto(base + "/admin/stats");
  await page.locator("[data-tqa-chart=engagement] svg rect[data-value]").first().waitFor({ state: "attached" });
  const bars = await page.$$eval("[data-tqa-chart=engagement] svg rect[data-value]",
    (rects) => rects.map((r) => ({ v: Number(r.getAttribute("data-value")), h: Number(r.getAttribute("height")) })));
  check(bars.length === 14, "the 7-day chart has a bar per day and series (" + bars.length + ")");
  const drawn = bars.filter((b) => b.v > 0);
  check(drawn.length >= 2 && drawn.every((b) => b.h > 0), "today's views and likes are drawn as visible bars");
  check((await page.textContent("[data-tqa-total=total_views]")).trim() === "3", "the period total shows three views");
  check((await page.textContent("[data-tqa-total=total_likes]")).trim() === "2", "the period total shows the two likes");
  check((await page.locator("[data-tqa-top=top_views] li").count()) === 3, "the most viewed list has the three documents");
  check((await page.textContent("[data-tqa-top=top_likes]")).includes("/guide/intro.md") ||
    (await page.textContent("[data-tqa-top=top_likes]")).includes("Introduction"), "the liked document leads the likes list");
  await noOverflow(page, "statistics page");
  await shot("stats-7days");
  await page.click("[data-tqa-period=\"30days\"]");
  await page.waitForFunction(() => document.querySelector("[data-tqa-stats]").getAttribute("data-tqa-period-shown") === "30days");
  const monthBars = await page.locator("[data-tqa-chart=engagement] svg rect[data-value]").count();
  check(monthBars === 60, "the 30-day chart redraws with 30 days (" + monthBars + ")");
  check((await page.getAttribute("[data-tqa-period=\"30days\"]", "aria-pressed")) === "true", "the period switch shows its state");
  await shot("stats-30days");

  // ---- Directory statistics ----
  await page.goto(base + "/admin/dir-stats");
  await Promise.all([page.waitForURL(base + "/admin/dir-stats"), page.waitForEvent("load"), page.click("[data-tqa-dir-stats-refresh]")]);
  await page.locator("[data-tqa-ds-row=guide]").waitFor();
  check(true, "a rescan fills the directory statistics");
  await shot("dir-stats");

  // ---- Directories: edit a display name ----
  await page.goto(base + "/admin/directories");
  await page.click("[data-tqa-dir-edit=guide]");
  await page.fill("#tqa-dir-dialog input[name=alias]", "Handbook");
  await Promise.all([page.waitForEvent("load"), page.click("#tqa-dir-dialog button[type=submit]")]);
  await page.locator("[data-tqa-dir-row=guide] [data-tqa-dir-alias]").waitFor();
  check((await page.textContent("[data-tqa-dir-row=guide] [data-tqa-dir-alias]")).trim() === "Handbook",
    "the directories page shows the new display name");
  await shot("directories");
  await page.goto(base + "/");
  check((await page.content()).includes("Handbook"), "the home page shows the new display name");
  await shot("home-renamed");

  check(scriptErrors.length === 0, "no script errors (" + scriptErrors.join("; ") + ")");
  console.log("screenshots in " + shots);
} catch (e) {
  failed = true;
  await reportFailure(e, lastPage, path.join(shots, "stats-failure.png"), path.join(work, "server.log"));
} finally {
  await shutDown(browser, server, work);
}
process.exit(failed ? 1 : 0);
