// The software-upgrade page in a real browser (Debian's chromium, headless,
// through playwright-core) against a fake hub on loopback that the test build
// reads from TQ_TEST_HUB_BASE: the version prompt and its dismissal, the
// hub's notices, and an update package download followed on the progress bar
// from its first bytes to its end, then listed and verified. No script
// errors, no overflow on a phone. Exits 77 (skipped) without chromium or
// playwright-core.
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { check, chromiumPath, freePort, loadChromium, noOverflow, reportFailure, runFixture, shutDown, startServer, waitForServer } from "./common.mjs";

const src = process.env.TQ_SOURCE_DIR;
const code = process.env.TQ_TEST_CAPTCHA_CODE;
const shots = process.env.TQ_SCREENSHOT_DIR || path.join(os.tmpdir(), "tq-screenshots");

const chromium = loadChromium(src);

// The package: 30 pieces of 20000 bytes, sent one every 100 ms.
const piece = 20000, pieces = 30;
const pkg = Buffer.alloc(piece * pieces);
for (let i = 0; i < pkg.length; i++) pkg[i] = (i * 31) % 251;
const sha = crypto.createHash("sha256").update(pkg).digest("hex");
const hubPort = await freePort();
const hubBase = `http://127.0.0.1:${hubPort}`;
const hub = http.createServer((req, res) => {
  const url = new URL(req.url, hubBase);
  if (url.pathname === "/api/v1/version") {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ success: true, message: "", data: {
      latest: "3.60.0", package_url: hubBase + "/dl/tolvanic-3.60.0.zip", package_sha256: sha, package_size: pkg.length,
    } }));
  } else if (url.pathname === "/api/v1/notices") {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ success: true, data: [
      { title: "Maintenance <window>", summary: "The hub is serviced on Sunday.", url: "https://example.org/n/1" },
      { title: "Plain notice", content: "No link here." },
    ] }));
  } else if (url.pathname === "/dl/tolvanic-3.60.0.zip") {
    res.writeHead(200, { "Content-Type": "application/zip", "Content-Length": String(pkg.length) });
    let i = 0;
    const next = () => {
      if (i >= pieces) return res.end();
      res.write(pkg.subarray(i * piece, (i + 1) * piece));
      i++;
      setTimeout(next, 100);
    };
    next();
  } else {
    res.writeHead(404);
    res.end();
  }
});
await new Promise((r) => hub.listen(hubPort, "127.0.0.1", r));

const work = fs.mkdtempSync(path.join(os.tmpdir(), "tq-browser-upgrade-"));
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
runFixture(work, port);
const server = startServer(work, { ...process.env, TQ_TEST_HUB_BASE: hubBase });
fs.mkdirSync(shots, { recursive: true });
let browser;
let lastPage;
let failed = false;

try {
  await waitForServer(base, server, "/admin/login");
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: "light",
    reducedMotion: "reduce" });
  const page = await context.newPage();
  lastPage = page;
  page.setDefaultTimeout(15000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("response", (r) => {
    if (r.status() >= 400 && !r.url().endsWith("/favicon.ico")) errors.push(r.status() + " " + r.url());
  });
  page.on("dialog", (d) => d.accept(""));

  await page.goto(base + "/admin/login");
  await page.locator("[data-tqa-captcha-loading]").waitFor({ state: "hidden" });
  await page.fill("input[name=username]", "root");
  await page.fill("input[name=password]", "correct-horse");
  await page.fill("input[name=captcha]", code);
  await Promise.all([page.waitForURL(base + "/admin"), page.click("[data-tqa-submit]")]);

  check(await page.locator(".tqa-menu__link[href='/admin/ota']").count() === 1,
        "the menu links the software-upgrade page");
  await page.goto(base + "/admin/software-upgrade");
  check((await page.textContent("h1.tqa-topbar__title")).trim() === "Software upgrade", "the page opens");
  await page.locator("[data-tqa-up-prompt]").waitFor({ state: "visible" });
  check((await page.textContent("[data-tqa-up-latest]")).trim() === "3.60.0", "the hub's newest version is shown");
  check((await page.textContent("[data-tqa-up-prompt-version]")).trim() === "3.60.0", "with the update prompt");
  await page.locator("[data-tqa-up-notices] a").waitFor();
  check(await page.textContent("[data-tqa-up-notices] a") === "Maintenance <window>" &&
        await page.getAttribute("[data-tqa-up-notices] a", "href") === "https://example.org/n/1",
        "the hub's notices are listed as text with their links");
  check((await page.textContent("[data-tqa-up-schema-pending]")).trim() === "None", "no schema migration is pending");
  check(await page.isVisible("[data-tqa-up-files-empty]"), "no package yet");

  await page.click("[data-tqa-up-start]");
  const bar = page.locator("[data-tqa-up-progress]");
  await page.waitForFunction(() => {
    const b = document.querySelector("[data-tqa-up-progress]");
    const v = Number(b.getAttribute("aria-valuenow"));
    return b.getAttribute("data-state") === "running" && v > 0 && v < 100;
  }, null, { timeout: 10000 });
  const mid = Number(await bar.getAttribute("aria-valuenow"));
  const midWidth = await page.evaluate(() => document.querySelector("[data-tqa-up-fill]").style.width);
  check(mid > 0 && mid < 100 && midWidth === mid + "%", `the progress bar moves while the package arrives (${mid}%)`);
  check(await page.isVisible("[data-tqa-up-cancel]"), "the download can be cancelled while it runs");
  await page.screenshot({ path: path.join(shots, "upgrade-downloading.png"), fullPage: true });
  await page.waitForFunction(() => document.querySelector("[data-tqa-up-progress]").getAttribute("data-state") === "done",
    null, { timeout: 20000 });
  check(await bar.getAttribute("aria-valuenow") === "100" &&
        await page.evaluate(() => document.querySelector("[data-tqa-up-fill]").style.width) === "100%",
        "the bar is full at the end");
  check((await page.textContent("[data-tqa-up-state]")).trim() === "Downloaded", "the state says downloaded");
  check(fs.readFileSync(path.join(work, "tolvanic-3.60.0.zip")).equals(pkg), "the package is in the working folder, whole");
  await page.locator("[data-tqa-up-file='tolvanic-3.60.0.zip']").waitFor();
  check(true, "the file table lists the package");
  await page.click("[data-tqa-up-file='tolvanic-3.60.0.zip'] button:first-of-type");
  await page.locator(".tqa-toast--ok").filter({ hasText: sha }).waitFor();
  check(true, "verifying shows the package's SHA-256");
  await page.screenshot({ path: path.join(shots, "upgrade-done.png"), fullPage: true });

  await page.click("[data-tqa-up-dismiss=version]");
  await page.locator("[data-tqa-up-prompt]").waitFor({ state: "hidden" });
  await page.reload();
  await page.locator("[data-tqa-up-latest]").filter({ hasText: "3.60.0" }).waitFor();
  check(!(await page.isVisible("[data-tqa-up-prompt]")), "a skipped version prompts no more");
  check(errors.length === 0, "no script errors: " + errors.join("; "));

  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, colorScheme: "dark", reducedMotion: "reduce" });
  await phone.addCookies(await context.cookies());
  const small = await phone.newPage();
  await small.goto(base + "/admin/software-upgrade");
  await small.locator("[data-tqa-up-file='tolvanic-3.60.0.zip']").waitFor();
  await noOverflow(small, "the software-upgrade page on a phone");
  await small.screenshot({ path: path.join(shots, "upgrade-phone.png"), fullPage: true });
  await small.goto(base + "/admin/ipgeo-upgrade");
  await noOverflow(small, "the IP-geolocation page on a phone");
  console.log("screenshots in " + shots);
} catch (e) {
  failed = true;
  await reportFailure(e, lastPage, path.join(shots, "upgrade-failure.png"), path.join(work, "server.log"));
} finally {
  hub.close();
  await shutDown(browser, server, work);
}
process.exit(failed ? 1 : 0);
