// The console in a real browser (Debian's chromium, headless, through
// playwright-core): /admin leads to the sign-in page; a wrong captcha and a
// wrong password show their messages; the sign-in reaches the dashboard; a
// reindex runs to its end; the password is changed; sign-out and a sign-in
// by keyboard with the new password; dark scheme and a phone-sized screen.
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




const work = fs.mkdtempSync(path.join(os.tmpdir(), "tq-browser-"));
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
runFixture(work, port);
const server = startServer(work);
fs.mkdirSync(shots, { recursive: true });
let browser;
let lastPage;
let failed = false;

try {
  await waitForServer(base, server, "/admin/login");
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, colorScheme: "light",
    reducedMotion: "reduce" });
  const page = await context.newPage();
  lastPage = page;
  page.setDefaultTimeout(15000);
  page.on("console", (m) => console.log("browser console: " + m.text()));
  const shot = (name) => page.screenshot({ path: path.join(shots, `admin-${name}.png`), fullPage: true });
  const errorBox = page.locator("[data-tqa-login-error]");
  const captchaReady = () => page.locator("[data-tqa-captcha-loading]").waitFor({ state: "hidden" });

  await page.goto(base + "/admin");
  check(page.url() === base + "/admin/login", "/admin redirects to the sign-in page");
  await captchaReady();
  await shot("login");

  await page.fill("input[name=username]", "root");
  await page.fill("input[name=password]", "correct-horse");
  await page.fill("input[name=captcha]", "XXXX");
  await page.click("[data-tqa-submit]");
  await errorBox.waitFor({ state: "visible" });
  check((await errorBox.textContent()).includes("did not match"), "a wrong captcha shows its message");
  await captchaReady();
  await shot("login-wrong-captcha");

  await page.fill("input[name=password]", "not-the-password");
  await page.fill("input[name=captcha]", code.toLowerCase());
  await page.click("[data-tqa-submit]");
  await page.waitForFunction(() =>
    document.querySelector("[data-tqa-login-error]").textContent.includes("Invalid username or password"));
  check(true, "a wrong password shows its message");
  await captchaReady();
  await shot("login-wrong-password");

  await page.fill("input[name=password]", "correct-horse");
  await page.fill("input[name=captcha]", code);
  await Promise.all([page.waitForURL(base + "/admin"), page.click("[data-tqa-submit]")]);
  check((await page.textContent("h1.tqa-topbar__title")).trim() === "Dashboard", "the sign-in reaches the dashboard");
  check((await page.locator("[data-tqa-reindex=guide]").count()) === 1, "the dashboard lists the sections on disk");
  await shot("dashboard");

  check((await page.locator(".tqa-badge--pending").count()) === 2, "the sections wait for their first reindex");
  await page.click("[data-tqa-reindex=all]");
  await page.locator("[data-tqa-progress]").waitFor({ state: "visible" });
  check(true, "the reindex shows its progress");
  // When the job is done the page reloads with the new rows.
  await page.waitForFunction(() => document.querySelectorAll(".tqa-badge--pending").length === 0 &&
    document.querySelector(".tqa-result") !== null, null, { timeout: 30000 });
  check((await page.textContent(".tqa-figure__value")).trim() === "3", "the reindex finished and the figures show it");
  await shot("dashboard-reindexed");

  await page.click(".tqa-user__summary");
  await page.click("[data-tqa-open=tqa-password-dialog]");
  await page.fill("input[name=old_password]", "correct-horse");
  await page.fill("input[name=new_password]", "a-new-horse");
  await page.fill("input[name=confirm_password]", "a-new-horse-typo");
  await page.click("#tqa-password-dialog button[type=submit]");
  check((await page.textContent("[data-tqa-password-form] [data-tqa-form-error]")).includes("differ"),
    "mismatched new passwords are caught");
  await shot("password-dialog");
  await page.fill("input[name=confirm_password]", "a-new-horse");
  await page.click("#tqa-password-dialog button[type=submit]");
  await page.locator(".tqa-toast--ok").waitFor({ state: "visible" });
  check((await page.textContent(".tqa-toast--ok")).includes("Password changed"), "the password is changed");
  await shot("password-changed");

  await page.click("[data-tqa-theme]");
  await shot("dashboard-dark");
  await page.click("[data-tqa-theme]");

  await page.click(".tqa-user__summary");
  await Promise.all([page.waitForURL(base + "/admin/login"), page.click("[data-tqa-logout]")]);
  check(true, "sign-out returns to the sign-in page");
  await captchaReady();

  // Sign in again by keyboard alone, with the new password.
  await page.focus("input[name=username]");
  await page.keyboard.type("root");
  await page.keyboard.press("Tab");
  await page.keyboard.type("a-new-horse");
  await page.keyboard.press("Tab");
  await page.keyboard.type(code);
  await Promise.all([page.waitForURL(base + "/admin"), page.keyboard.press("Enter")]);
  check(true, "a keyboard sign-in with the new password works");

  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, colorScheme: "dark", reducedMotion: "reduce" });
  await phone.addCookies(await context.cookies());
  const small = await phone.newPage();
  await small.goto(base + "/admin");
  await small.screenshot({ path: path.join(shots, "admin-phone-dashboard.png"), fullPage: true });
  await small.click("[data-tqa-menu-button]");
  await small.locator(".tqa-menu__link--active").waitFor({ state: "visible" });
  await small.screenshot({ path: path.join(shots, "admin-phone-menu.png") });
  check(true, "the menu opens on a phone-sized screen");
  const signin = await browser.newContext({ viewport: { width: 390, height: 844 }, colorScheme: "dark", reducedMotion: "reduce" });
  const smallLogin = await signin.newPage();
  await smallLogin.goto(base + "/admin/login");
  await smallLogin.locator("[data-tqa-captcha-loading]").waitFor({ state: "hidden" });
  await smallLogin.screenshot({ path: path.join(shots, "admin-phone-login-dark.png"), fullPage: true });
  console.log("screenshots in " + shots);
} catch (e) {
  failed = true;
  await reportFailure(e, lastPage, path.join(shots, "admin-failure.png"), path.join(work, "server.log"));
} finally {
  await shutDown(browser, server, work);
}
process.exit(failed ? 1 : 0);
