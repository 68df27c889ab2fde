// A hostile SVG in the document root, opened in a real browser (Debian's
// chromium, headless, through playwright-core) by a signed-in administrator:
// its scripts (an inline script element and an onload handler) must not run,
// so they neither change the page nor reach the console's API with the
// administrator's session. As a control, the same markup placed in a page of
// the browser's own does run, so the checks would see a script that ran.
// Exits 77 (skipped) without chromium or playwright-core.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { check, chromiumPath, freePort, loadChromium, reportFailure, runFixture, shutDown, startServer, waitForServer } from "./common.mjs";

const src = process.env.TQ_SOURCE_DIR;
const code = process.env.TQ_TEST_CAPTCHA_CODE;
const shots = process.env.TQ_SCREENSHOT_DIR || path.join(os.tmpdir(), "tq-screenshots");

const chromium = loadChromium(src);

const work = fs.mkdtempSync(path.join(os.tmpdir(), "tq-browser-svg-"));
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
runFixture(work, port);

// The script reports itself by asking for a marked URL and by marking the
// document; it also tries the console's API with the visitor's cookies.
const marker = "svg-script-ran";
const hostile = `<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="240" height="80" onload="document.documentElement.setAttribute('data-onload','1'); fetch('/api/search?q=${marker}-onload')">
  <rect width="240" height="80" fill="#e2e8f0"/>
  <text x="12" y="46" font-size="18">a harmless picture</text>
  <script>
    document.documentElement.setAttribute("data-script", "1");
    fetch("/api/search?q=${marker}-script");
    fetch("/api/admin/dashboard").then((r) => r.text()).then((t) => fetch("/api/search?q=${marker}-" + t.length));
  </script>
</svg>
`;
fs.writeFileSync(path.join(work, "docbase/guide/diagram.svg"), hostile);

const server = startServer(work);
fs.mkdirSync(shots, { recursive: true });
let browser;
let lastPage;
let failed = false;

try {
  await waitForServer(base, server, "/admin/login");
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
  const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
  const page = await context.newPage();
  lastPage = page;
  page.setDefaultTimeout(15000);
  const marked = [];
  context.on("request", (r) => {
    if (r.url().includes(marker) || r.url().includes("/api/admin/dashboard")) marked.push(r.url());
  });

  // Signed in, so that a script running in the site's origin would carry the session.
  await page.goto(base + "/admin/login");
  await page.locator("[data-tqa-captcha-loading]").waitFor({ state: "hidden" });
  await page.fill("input[name=username]", "root");
  await page.fill("input[name=password]", "correct-horse");
  await page.fill("input[name=captcha]", code);
  await Promise.all([page.waitForURL(base + "/admin"), page.click("[data-tqa-submit]")]);
  check(true, "the administrator is signed in");

  // The control: the same markup in a page of the browser's own runs its script.
  const control = await context.newPage();
  await control.setContent(`<!doctype html><body>${hostile.replace(/<\?xml[^>]*>/, "")}</body>`);
  await control.waitForFunction(() => document.documentElement.getAttribute("data-script") === "1");
  check(true, "control: the markup's script runs where scripts are allowed");
  await control.close();
  marked.length = 0;

  const answer = await page.goto(base + "/guide/diagram.svg");
  check(answer.status() === 200, "the SVG is served from the document root");
  await page.waitForLoadState("load");
  await page.waitForTimeout(500);
  await page.screenshot({ path: path.join(shots, "hostile-svg.png") });
  const attrs = await page.evaluate(() => [document.documentElement.getAttribute("data-script"),
    document.documentElement.getAttribute("data-onload")]);
  check(attrs[0] === null && attrs[1] === null, "neither the script element nor the onload handler ran");
  check(marked.length === 0, `no request left the picture (${marked.join(", ")})`);
  const text = await page.evaluate(() => document.querySelector("text")?.textContent || "");
  check(text === "a harmless picture", "the picture itself is shown");
  const csp = answer.headers()["content-security-policy"] || "";
  check(csp.startsWith("sandbox"), `it carries a sandboxing policy (${csp})`);
  check((answer.headers()["content-type"] || "").startsWith("image/svg+xml"), "it keeps its image type");

  // Inside a document page, as an image, it stays a picture.
  fs.writeFileSync(path.join(work, "docbase/guide/pictures.md"), "# Pictures\n\n![diagram](diagram.svg)\n");
  await page.goto(base + "/guide/pictures.md");
  await page.waitForFunction(() => {
    const img = document.querySelector("img[src$='diagram.svg']");
    return img && img.complete && img.naturalWidth > 0;
  });
  await page.waitForTimeout(300);
  check(marked.length === 0, "as an image in a page it runs nothing either");
} catch (e) {
  failed = true;
  await reportFailure(e, lastPage, path.join(shots, "hostile-svg-failure.png"), path.join(work, "server.log"));
} finally {
  await shutDown(browser, server, work);
}
process.exit(failed ? 1 : 0);
