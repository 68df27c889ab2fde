// The IM settings page and the community page in a real browser (Debian's
// chromium, headless, through playwright-core): the page shows masks and
// never a stored secret; a save through the form replaces what was typed and
// keeps what was left empty; the community page lists the invite links and
// is linked from the footer; no script errors and no overflow on a phone.
// Screenshots go to TQ_SCREENSHOT_DIR. Exits 77 (skipped) without chromium or
// playwright-core.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { check, chromiumPath, freePort, loadChromium, noOverflow, reportFailure, runFixture, shutDown, startServer, waitForServer } from "./common.mjs";

const src = process.env.TQ_SOURCE_DIR;
const code = process.env.TQ_TEST_CAPTCHA_CODE;
const shots = process.env.TQ_SCREENSHOT_DIR || path.join(os.tmpdir(), "tq-screenshots");

const chromium = loadChromium(src);

const dingtalkToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const botToken = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";
const secrets = [dingtalkToken, "SECbrowsersecret", botToken, "-1001234567890"];

const work = fs.mkdtempSync(path.join(os.tmpdir(), "tq-browser-im-"));
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
runFixture(work, port);
fs.mkdirSync(path.join(work, "cache"), { recursive: true });
fs.writeFileSync(path.join(work, "cache/im_notify.json"), JSON.stringify({
  public_base_url: "https://docs.example.org",
  page_enabled: true,
  notify_on_reindex: true,
  max_docs_in_msg: 8,
  dingtalk: { enabled: true, webhook: "https://oapi.dingtalk.com/robot/send?access_token=" + dingtalkToken,
              secret: "SECbrowsersecret", invite_url: "https://invite.example/dingtalk", label: "" },
  feishu: { enabled: false, webhook: "", secret: "", invite_url: "", label: "" },
  telegram: { enabled: true, bot_token: botToken, chat_id: "-1001234567890", invite_url: "https://t.me/+example",
              label: "Our <Telegram> group", proxy_url: "socks5://relay:pw0rd@127.0.0.1:1080" },
}, null, 2));
fs.chmodSync(path.join(work, "cache/im_notify.json"), 0o600);
const server = startServer(work);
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
    // The refused save answers 400 by design; the site icon is not set up here.
    if (r.status() >= 400 && !r.url().endsWith("/api/admin/im-notify") && !r.url().endsWith("/favicon.ico")) {
      errors.push(r.status() + " " + r.url());
    }
  });

  await page.goto(base + "/admin/login");
  await page.locator("[data-tqa-captcha-loading]").waitFor({ state: "hidden" });
  await page.fill("input[name=username]", "root");
  await page.fill("input[name=password]", "correct-horse");
  await page.fill("input[name=captcha]", code);
  await Promise.all([page.waitForURL(base + "/admin"), page.click("[data-tqa-submit]")]);

  await page.goto(base + "/admin/im-notify");
  check((await page.textContent("h1.tqa-topbar__title")).trim() === "IM notifications", "the IM settings page opens");
  const html = await page.content();
  check(secrets.every((s) => !html.includes(s)) && !html.includes("pw0rd"), "no stored secret reaches the page");
  check(await page.getAttribute("input[name='dingtalk.webhook']", "placeholder") ===
        "https://oapi.dingtalk.com/robot/send?access_token=0123...cdef", "the webhook shows its mask");
  check(await page.getAttribute("input[name='telegram.bot_token']", "placeholder") === "1234...Dsaw",
        "the bot token shows its mask");
  check(await page.inputValue("input[name='telegram.proxy_url']") === "socks5://relay:...@127.0.0.1:1080",
        "the proxy password is masked");
  check((await page.locator(".tqa-menu__link--active").textContent()).includes("IM notifications"),
        "the menu marks the page");
  await page.screenshot({ path: path.join(shots, "im-settings.png"), fullPage: true });

  await page.fill("input[name='telegram.chat_id']", "-1009876543210");
  await page.fill("input[name='feishu.label']", "Feishu room");
  await page.check("input[name='dingtalk.clear_secret']");
  await page.click("button[type=submit]");
  await page.locator(".tqa-toast--ok").waitFor({ state: "visible" });
  check(true, "the save confirms");
  const stored = JSON.parse(fs.readFileSync(path.join(work, "cache/im_notify.json"), "utf8"));
  check(stored.telegram.chat_id === "-1009876543210", "a typed value replaces the stored one");
  check(stored.telegram.bot_token === botToken && stored.dingtalk.webhook.endsWith(dingtalkToken) &&
        stored.telegram.proxy_url === "socks5://relay:pw0rd@127.0.0.1:1080", "empty and masked fields keep their values");
  check(stored.dingtalk.secret === "" && stored.feishu.label === "Feishu room", "the removal and a new label are saved");
  check(await page.getAttribute("input[name='telegram.chat_id']", "placeholder") === "-10...210" &&
        await page.inputValue("input[name='telegram.chat_id']") === "", "the form shows the new mask");

  await page.fill("input[name='telegram.bot_token']", "not a token");
  await page.click("button[type=submit]");
  await page.locator("[data-tqa-im-error]").waitFor({ state: "visible" });
  check((await page.textContent("[data-tqa-im-error]")).includes("invalid telegram bot token"), "a bad value is refused");
  check(JSON.parse(fs.readFileSync(path.join(work, "cache/im_notify.json"), "utf8")).telegram.bot_token === botToken,
        "a refused save changes nothing");
  check(errors.length === 0, "no script errors on the settings page: " + errors.join("; "));

  const visitor = await browser.newContext({ viewport: { width: 1280, height: 800 }, reducedMotion: "reduce" });
  const pub = await visitor.newPage();
  await pub.goto(base + "/");
  const footer = pub.locator("footer a[href='/community']");
  check(await footer.count() === 1, "the footer links the community page");
  await Promise.all([pub.waitForURL(base + "/community"), footer.click()]);
  check(await pub.locator("[data-tq-channel]").count() === 2, "the community page lists the two channels");
  check(await pub.getAttribute("[data-tq-channel=telegram] a", "href") === "https://t.me/+example", "with their invite links");
  check((await pub.textContent("[data-tq-channel=telegram]")).includes("Our <Telegram> group"), "and their labels, as text");
  check((await pub.textContent("[data-tq-channel=dingtalk]")).includes("DingTalk group"), "or the default label");
  await pub.screenshot({ path: path.join(shots, "im-community.png"), fullPage: true });

  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, colorScheme: "dark", reducedMotion: "reduce" });
  await phone.addCookies(await context.cookies());
  const small = await phone.newPage();
  await small.goto(base + "/admin/im-notify");
  await noOverflow(small, "the IM settings page on a phone");
  await small.screenshot({ path: path.join(shots, "im-settings-phone.png"), fullPage: true });
  await small.goto(base + "/community");
  await noOverflow(small, "the community page on a phone");
  console.log("screenshots in " + shots);
} catch (e) {
  failed = true;
  await reportFailure(e, lastPage, path.join(shots, "im-failure.png"), path.join(work, "server.log"));
} finally {
  await shutDown(browser, server, work);
}
process.exit(failed ? 1 : 0);
