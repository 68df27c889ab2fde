// The audit log page in a real browser (Debian's chromium, headless, through
// playwright-core), signed in with a session the fixture signs: the day files
// newest first with today's open, an earlier day of 120 entries shown 50 at a
// time with suspicious rows marked and places in English, then in Chinese
// on a Chinese page; the JSON form; dark scheme and a phone-sized
// screen without overflow. Screenshots go to TQ_SCREENSHOT_DIR. Exits 77
// (skipped) without chromium or playwright-core.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { check, chromiumPath, freePort, loadChromium, noOverflow, reportFailure, runFixture, shutDown, startServer, waitForServer } from "./common.mjs";

const src = process.env.TQ_SOURCE_DIR;
const shots = process.env.TQ_SCREENSHOT_DIR || path.join(os.tmpdir(), "tq-screenshots");

const chromium = loadChromium(src);

const work = fs.mkdtempSync(path.join(os.tmpdir(), "tq-browser-log-"));
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const cookieHeader = runFixture(work, port, { capture: true }).trim();
const server = startServer(work);
fs.mkdirSync(shots, { recursive: true });
let browser;
let lastPage;
let failed = false;

const cookies = cookieHeader.split("; ").map((pair) => {
  const at = pair.indexOf("=");
  return { name: pair.slice(0, at), value: pair.slice(at + 1), url: base };
});

try {
  await waitForServer(base, server, "/admin/login");
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: "light",
    reducedMotion: "reduce" });
  await context.addCookies(cookies);
  const page = await context.newPage();
  lastPage = page;
  page.setDefaultTimeout(15000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  // The site icon is not this page's concern; every other failed load is.
  page.on("console", (m) => {
    if (m.type() === "error" && !m.location().url.endsWith("/favicon.ico")) errors.push(m.text() + " " + m.location().url);
  });
  page.on("response", (r) => { if (r.status() >= 400) errors.push(r.status() + " " + r.url()); });
  const shot = (name, p = page) => p.screenshot({ path: path.join(shots, `admin-log-${name}.png`) });

  await page.goto(base + "/admin/admin-log");
  check((await page.textContent("h1.tqa-topbar__title")).trim() === "Audit log", "the page opens with its title");
  check((await page.getAttribute(".tqa-menu__link--active", "href")) === "/admin/admin-log", "its menu entry is active");
  const names = await page.locator(".tqa-log__file-name").allTextContents();
  check(names.length === 3 && names[1].trim() === "2025-03-02.log" && names[2].trim() === "2025-03-01.log",
    "the day files are listed newest first");
  check((await page.locator(".tqa-log__file--active").count()) === 1 &&
    (await page.textContent(".tqa-log__file--active .tqa-log__file-name")).trim() === names[0].trim(),
    "today's file is open");
  check((await page.locator("[data-tqa-log-row]").first().textContent()).includes("Local"),
    "this visit is the newest entry, placed as Local");
  await shot("today");

  await Promise.all([page.waitForURL(base + "/admin/admin-log?file=2025-03-02.log"),
    page.click("text=2025-03-02.log")]);
  const rows = page.locator("[data-tqa-log-row]");
  check((await rows.count()) === 120, "the day holds its 120 entries");
  const visible = () => page.locator("[data-tqa-log-row]:visible");
  check((await visible().count()) === 50, "50 entries are shown at a time");
  check((await page.textContent("[data-tqa-log-page]")).trim() === "Page 1 of 3", "the pager counts three pages");
  check(await page.isDisabled("[data-tqa-log-prev]"), "the first page has no previous page");
  const firstTime = (await visible().first().locator("td").first().textContent()).trim();
  const lastOnPage = (await visible().last().locator("td").first().textContent()).trim();
  check(firstTime > lastOnPage, "the newest entry comes first");
  check((await page.textContent("[data-tqa-log-suspicious-count]")).includes("16"), "16 suspicious requests are counted");
  check((await page.locator(".tqa-log__row--suspicious").count()) === 16, "16 rows are marked as suspicious");
  const places = await page.locator("[data-tqa-log-place]").allTextContents();
  for (const want of ["China · Guangdong · Shenzhen", "United States", "China · Beijing", "China · Shanghai",
    "Private network", "Local"]) {
    check(places.includes(want), `the place "${want}" is shown`);
  }
  check((await page.locator(".tqa-log__place--unknown").count()) > 0, "an address outside the databases shows an unknown place");
  await shot("day-page1");

  await page.click("[data-tqa-log-next]");
  check((await page.textContent("[data-tqa-log-page]")).trim() === "Page 2 of 3", "the next page is shown");
  await page.click("[data-tqa-log-next]");
  check((await visible().count()) === 20 && await page.isDisabled("[data-tqa-log-next]"), "the last page holds the rest");
  // The focus stays in the pager at its last page: Enter goes one page back.
  await page.keyboard.press("Enter");
  check((await page.textContent("[data-tqa-log-page]")).trim() === "Page 2 of 3", "the pager works by keyboard");
  await shot("day-page2");

  const json = await page.evaluate(async () => (await fetch(document.querySelector("[data-tqa-log-json]").href)).json());
  check(json.success === true && json.data.current_file === "2025-03-02.log" && json.data.logs.length === 120 &&
    json.data.suspicious_count === 16 && json.data.files.length === 3, "the JSON form answers the same day");

  // The place labels follow the page language.
  await page.goto(base + "/admin/admin-log?file=2025-03-02.log&lang=zh-cn");
  const zh = await page.locator("[data-tqa-log-place]").allTextContents();
  check(zh.includes("中国 · 广东省 · 深圳市") && zh.includes("内网") && zh.includes("本地"), "places are in Chinese on a Chinese page");
  await shot("day-zh");

  await page.click("[data-tqa-theme]");
  await shot("day-dark");

  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, colorScheme: "dark", reducedMotion: "reduce" });
  await phone.addCookies(await context.cookies());
  const small = await phone.newPage();
  lastPage = small;
  await small.goto(base + "/admin/admin-log?file=2025-03-02.log");
  await noOverflow(small, "the audit log on a phone");
  await shot("phone", small);
  check(errors.length === 0, "no script errors" + (errors.length ? ": " + errors.join("; ") : ""));
  console.log("screenshots in " + shots);
} catch (e) {
  failed = true;
  await reportFailure(e, lastPage, path.join(shots, "admin-log-failure.png"), path.join(work, "server.log"));
} finally {
  await shutDown(browser, server, work);
}
process.exit(failed ? 1 : 0);
