// The site settings in a real browser (Debian's chromium through
// playwright-core): sign-in through an OAuth2 provider faked on loopback,
// from the sign-in page to the dashboard; the site name, a logo image and a
// site icon changed on the settings page; the top navigation and the share
// bar edited (partly by keyboard); all of it seen on the public pages,
// which load without console errors; the settings page on a phone.
// Exits 77 (skipped) without chromium or playwright-core.
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { check, chromiumPath, freePort, loadChromium, noOverflow, reportFailure, runFixture, shutDown, startServer, waitForServer } from "./common.mjs";

const src = process.env.TQ_SOURCE_DIR;
const shots = process.env.TQ_SCREENSHOT_DIR || path.join(os.tmpdir(), "tq-screenshots");
const chromium = loadChromium(src);

// A PNG of w x h pixels of one colour.
function png(w, h, rgb) {
  const crcTable = [];
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crcTable[n] = c >>> 0;
  }
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; ihdr[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(w * 3).map((_, i) => rgb[i % 3])]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

// The identity provider: authorize sends the browser back with a code,
// token trades the code, userinfo answers a verified e-mail.
function startProvider(port) {
  const srv = http.createServer((req, res) => {
    const url = new URL(req.url, `http://127.0.0.1:${port}`);
    if (url.pathname === "/authorize") {
      const back = new URL(url.searchParams.get("redirect_uri"));
      back.searchParams.set("code", "browser-code");
      back.searchParams.set("state", url.searchParams.get("state"));
      res.writeHead(302, { Location: back.toString() });
      return res.end();
    }
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      res.setHeader("Content-Type", "application/json");
      if (url.pathname === "/token" && new URLSearchParams(body).get("code") === "browser-code") {
        return res.end(JSON.stringify({ access_token: "browser-token", token_type: "bearer" }));
      }
      if (url.pathname === "/userinfo" && req.headers.authorization === "Bearer browser-token") {
        return res.end(JSON.stringify({ sub: "browser-sub", email: "root@example.com", email_verified: true }));
      }
      res.statusCode = 400;
      res.end("{}");
    });
  });
  return new Promise((resolve) => srv.listen(port, "127.0.0.1", () => resolve(srv)));
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "tq-browser-settings-"));
const port = await freePort();
const providerPort = await freePort();
const base = `http://127.0.0.1:${port}`;
const prov = `http://127.0.0.1:${providerPort}`;
runFixture(work, port);
const cfgPath = path.join(work, "config.json");
const cfg = JSON.parse(fs.readFileSync(cfgPath, "utf8"));
cfg.oauth2 = {
  enabled: true, provider: "loopback-id", client_id: "tq-browser", client_secret: "browser-secret",
  authorize_url: prov + "/authorize", token_url: prov + "/token", userinfo_url: prov + "/userinfo",
  redirect_uri: base + "/admin/oauth/callback", admin_allow_emails: ["root@example.com"],
};
fs.writeFileSync(cfgPath, JSON.stringify(cfg));
const provider = await startProvider(providerPort);
const server = startServer(work);
fs.mkdirSync(shots, { recursive: true });
let browser;
let lastPage;
let failed = false;

try {
  await waitForServer(base, server, "/admin/login");
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, reducedMotion: "reduce" });
  const page = await context.newPage();
  lastPage = page;
  page.setDefaultTimeout(15000);
  const consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text() + " " + m.location().url); });
  page.on("response", (r) => { if (r.status() >= 400) consoleErrors.push(r.status() + " " + r.url()); });
  const shot = (name) => page.screenshot({ path: path.join(shots, `settings-${name}.png`), fullPage: true });
  const toast = () => page.locator(".tqa-toast--ok").last();

  // ---- Sign-in through the provider ----
  await page.goto(base + "/admin/login");
  await page.locator("[data-tqa-captcha-loading]").waitFor({ state: "hidden" });
  await shot("login");
  await Promise.all([page.waitForURL(base + "/admin"), page.click("a.tqa-login__sso")]);
  check((await page.textContent("h1.tqa-topbar__title")).trim() === "Dashboard", "the OAuth2 sign-in reaches the dashboard");

  // ---- Settings: name, logo image, site icon ----
  await page.goto(base + "/admin/settings");
  check((await page.textContent("[data-tqa-oauth-state]")).includes("loopback-id"), "the settings page shows the linked identity");
  await page.fill("input[name=name]", "Acme Field Guide");
  await page.check("input[name=logo_type][value=image]");
  await page.locator("[data-tqa-logo-file]").setInputFiles({ name: "acme-logo.png", mimeType: "image/png", buffer: png(160, 40, [200, 30, 30]) });
  await page.locator("[data-tqa-logo-preview]").waitFor({ state: "visible" });
  check((await page.getAttribute("[data-tqa-logo-preview]", "src")).startsWith("/cache/logo/site_logo.png"), "the logo upload shows its preview");
  await page.click("[data-tqa-settings-form] button[type=submit]");
  // The logo upload's own notice may still be showing: wait for the save's.
  await page.locator(".tqa-toast--ok", { hasText: "Settings saved" }).waitFor({ state: "visible" });
  check(true, "the settings are saved");

  await page.locator("[data-tqa-favicon-file]").setInputFiles({ name: "icon.png", mimeType: "image/png", buffer: png(32, 32, [20, 160, 60]) });
  await page.waitForFunction(() => document.querySelector("[data-tqa-favicon-badge]").classList.contains("tqa-badge--done"));
  check((await page.getAttribute("link[rel=icon]", "href")).startsWith("/favicon.ico?v="), "the new icon is linked with its revision");
  await page.locator("[data-tqa-favicon-file]").setInputFiles({ name: "bad.png", mimeType: "image/svg+xml", buffer: Buffer.from("<svg xmlns='http://www.w3.org/2000/svg'/>") });
  await page.locator("[data-tqa-settings-error]").waitFor({ state: "visible" });
  check((await page.textContent("[data-tqa-settings-error]")).includes("SVG"), "an SVG icon is refused with its message");
  consoleErrors.length = 0;  // that refusal answered 400 on purpose
  await shot("settings");

  // ---- Top navigation, partly by keyboard ----
  await page.goto(base + "/admin/nav");
  await page.locator("[data-tqa-nav-list]").waitFor();
  await page.focus("[data-tqa-nav-add]");
  await page.keyboard.press("Enter");
  await page.keyboard.type("Status page");
  await page.keyboard.press("Tab");
  await page.keyboard.type("https://status.example.com/");
  await page.check(".tqa-nav-item:last-child [name=blank]");
  await page.click(".tqa-nav-item:last-child .tqa-link-button");
  const child = page.locator(".tqa-nav-children li").last();
  await child.locator("[name=text]").fill("Uptime");
  await child.locator("[name=url]").fill("/guide/setup.md");
  await page.click("[data-tqa-nav-save]");
  await toast().waitFor({ state: "visible" });
  check(true, "the top navigation is saved");
  await page.click("[data-tqa-nav-add]");
  await page.locator(".tqa-nav-item:last-child [name=text]").fill("Bad");
  await page.locator(".tqa-nav-item:last-child [name=url]").fill("javascript:alert(1)");
  await page.click("[data-tqa-nav-save]");
  await page.locator("[data-tqa-nav-error]").waitFor({ state: "visible" });
  check((await page.textContent("[data-tqa-nav-error]")).includes("http(s), site-relative or mailto"), "a javascript: link is refused");
  consoleErrors.length = 0;
  await shot("nav");

  // ---- Share bar ----
  await page.goto(base + "/admin/share");
  for (const box of await page.locator("input[name=platform]").all()) await box.uncheck();
  await page.check("input[name=platform][value=reddit]");
  await page.check("input[name=platform][value=telegram]");
  await page.click("[data-tqa-share-form] button[type=submit]");
  await toast().waitFor({ state: "visible" });
  check((await page.textContent("[data-tqa-share-count]")).includes("2"), "the share bar is saved with two platforms");
  await shot("share");

  // ---- The public pages ----
  await page.goto(base + "/");
  check((await page.title()).includes("Acme Field Guide"), "the home page carries the new site name");
  check((await page.getAttribute(".tq-logo__image", "src")) === "/cache/logo/site_logo.png", "the home page shows the logo image");
  check((await page.getAttribute(".tq-logo__image", "alt")) === "Acme Field Guide", "the logo names the site");
  const status = page.locator(".tq-topnav__link", { hasText: "Status page" });
  check((await status.getAttribute("href")) === "https://status.example.com/", "the top navigation shows the new link");
  check((await status.getAttribute("target")) === "_blank", "the link opens a new window");
  check((await page.locator(".tq-topnav__children a", { hasText: "Uptime" }).count()) === 1, "the sub-link is in its drop-down");
  const iconHref = await page.getAttribute("link[rel=icon]", "href");
  const icon = await page.request.get(base + iconHref);
  check(icon.headers()["content-type"] === "image/png" && (await icon.body()).length > 40, "the page links the uploaded icon");
  await page.goto(base + "/guide/intro.md");
  check((await page.locator(".tq-share a[href*='reddit.com/submit']").count()) === 1, "the share bar offers Reddit");
  check((await page.locator(".tq-share a[href*='t.me/share']").count()) === 1, "the share bar offers Telegram");
  check((await page.locator(".tq-share a[href*='linkedin.com']").count()) === 0, "platforms switched off are gone");
  check(consoleErrors.length === 0, "the public pages load without errors: " + consoleErrors.join(", "));
  await shot("public-doc");

  // ---- A phone ----
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, reducedMotion: "reduce" });
  await phone.addCookies(await context.cookies());
  const small = await phone.newPage();
  lastPage = small;
  for (const p of ["/admin/settings", "/admin/nav", "/admin/share"]) {
    await small.goto(base + p);
    await noOverflow(small, "phone " + p);
  }
  await small.screenshot({ path: path.join(shots, "settings-phone.png"), fullPage: true });
  console.log("screenshots in " + shots);
} catch (e) {
  failed = true;
  await reportFailure(e, lastPage, path.join(shots, "settings-failure.png"), path.join(work, "server.log"));
} finally {
  provider.close();
  await shutDown(browser, server, work);
}
process.exit(failed ? 1 : 0);
