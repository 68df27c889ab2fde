// The install wizard in a real browser (Debian's chromium, headless, through
// playwright-core), from its first screen to the signed-in console: language,
// agreement, database (SQLite), administrator, done; then /admin leads to the
// sign-in page and the new administrator reaches the dashboard. No page script
// may fail, and the first and the administrator screens must not overflow a
// phone-sized window. The server runs from a "throwaway-build" folder, so it
// does not restart itself after installing and the same process serves the
// console. Screenshots go to TQ_SCREENSHOT_DIR. Exits 77 (skipped) without
// chromium or playwright-core.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { check, chromiumPath, freePort, loadChromium, reportFailure, shutDown, noOverflow, waitForServer } from "./common.mjs";

const src = process.env.TQ_SOURCE_DIR;
const serverBinary = process.env.TQ_SERVER_BINARY;
const code = process.env.TQ_TEST_CAPTCHA_CODE;
const shots = process.env.TQ_SCREENSHOT_DIR || path.join(os.tmpdir(), "tq-screenshots");

const chromium = loadChromium(src);

const ADMIN = { user: "siteadmin", password: "Correct-Horse-9", email: "admin@example.org", site: "Team Docs" };
const PHONE = { width: 390, height: 844 };





// A fresh, not yet installed site: the shipped runtime files, a config.json
// with the listen address only, and the server binary in a throw-away folder.
function prepareSite(work, port) {
  const site = path.join(work, "site");
  for (const d of ["install", "language", "template", "migrations"]) {
    fs.cpSync(path.join(src, d), path.join(site, d), { recursive: true });
  }
  if (fs.existsSync(path.join(src, "static"))) fs.symlinkSync(path.join(src, "static"), path.join(site, "static"));
  fs.writeFileSync(path.join(site, "config.json"), JSON.stringify({ server: { host: "127.0.0.1", port } }));
  const binDir = path.join(work, "throwaway-build");
  fs.mkdirSync(binDir);
  const binary = path.join(binDir, path.basename(serverBinary));
  fs.copyFileSync(serverBinary, binary);
  fs.chmodSync(binary, 0o755);
  return { site, binary };
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "tq-install-browser-"));
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const { site, binary } = prepareSite(work, port);
const log = fs.openSync(path.join(work, "server.log"), "w");
const server = spawn(binary, [], { cwd: site, stdio: ["ignore", log, log] });
fs.mkdirSync(shots, { recursive: true });
let browser;
let lastPage;
let failed = false;
const scriptErrors = [];

try {
  await waitForServer(base, server, "/api/install/check");
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, colorScheme: "light",
    reducedMotion: "reduce", locale: "en-US" });
  const page = await context.newPage();
  lastPage = page;
  page.setDefaultTimeout(15000);
  page.on("pageerror", (e) => scriptErrors.push(page.url() + ": " + e.message));
  page.on("console", (m) => console.log("browser console: " + m.text()));
  const shot = (name) => page.screenshot({ path: path.join(shots, `install-${name}.png`), fullPage: true });
  const section = (n) => page.locator(`#s${n}`);
  const desktop = page.viewportSize();
  // The current screen at phone size: no horizontal overflow, and a screenshot.
  const atPhoneSize = async (name) => {
    await page.setViewportSize(PHONE);
    await noOverflow(page, `phone, ${name} screen`);
    await page.screenshot({ path: path.join(shots, `install-phone-${name}.png`), fullPage: true });
    await page.setViewportSize(desktop);
  };

  await page.goto(base + "/admin");
  check(page.url() === base + "/install", "a site not installed sends /admin to the wizard");
  await section(0).waitFor({ state: "visible" });
  check((await page.locator("#steps li.on").textContent()).trim() === "Language", "the wizard opens on the language step");
  check((await page.locator("#lang option").count()) >= 2, "the language list offers the installed packs");
  await shot("language");
  await atPhoneSize("language");

  // Switching the language retranslates the page; English brings it back.
  await page.selectOption("#lang", "zh-cn");
  await page.waitForFunction(() => document.documentElement.lang === "zh-cn");
  check((await page.textContent("h1")).trim() !== "Install", "another language retranslates the page");
  await page.selectOption("#lang", "en");
  await page.waitForFunction(() => document.documentElement.lang === "en");
  check((await page.textContent("h1")).trim() === "Install", "English is chosen");
  await section(0).locator("[data-next]").click();

  // The agreement: Next stays disabled until it is accepted.
  await section(1).waitFor({ state: "visible" });
  await page.waitForFunction(() => document.getElementById("terms").textContent.includes("Licence Agreement"));
  check(true, "the agreement text is shown");
  check(await page.locator("#termsNext").isDisabled(), "Next waits for the agreement to be accepted");
  await shot("agreement");
  await page.check("#accept");
  check(await page.locator("#termsNext").isEnabled(), "accepting the agreement enables Next");
  await page.click("#termsNext");

  // The database: SQLite is the default; Next saves the choice and connects.
  await section(2).waitFor({ state: "visible" });
  check(await page.locator("input[name=dbtype][value=sqlite3]").isChecked(), "SQLite is the default database");
  check(await page.locator("#mysql").isHidden(), "the MySQL fields stay hidden for SQLite");
  await shot("database");
  // On a phone the step's buttons stay inside the screen, also with the
  // MySQL fields open.
  await page.check("input[name=dbtype][value=mysql]");
  await page.setViewportSize(PHONE);
  for (const id of ["#dbTest", "#dbNext"]) {
    const box = await page.locator(id).boundingBox();
    check(box && box.x >= 0 && box.x + box.width <= PHONE.width, `phone: the database button ${id} fits the screen`);
  }
  await page.setViewportSize(desktop);
  await page.check("input[name=dbtype][value=sqlite3]");
  await atPhoneSize("database");
  const [checked] = await Promise.all([
    page.waitForResponse((r) => r.url() === base + "/api/install/check-config" && r.request().method() === "POST"),
    page.click("#dbNext"),
  ]);
  const db = await checked.json();
  check(db.success === true && db.database_type === "SQLite", "Next saves the SQLite choice and connects");

  // The administrator.
  await section(3).waitFor({ state: "visible" });
  check((await page.locator("#steps li.on").textContent()).trim() === "Administrator", "the administrator step follows");
  await page.fill("#admUser", ADMIN.user);
  await page.fill("#admPass", ADMIN.password);
  await page.fill("#admPass2", ADMIN.password + "x");
  await page.click("#installBtn");
  await page.locator("#admMsg").waitFor({ state: "visible" });
  check((await page.textContent("#admMsg")).includes("differ"), "differing passwords are caught before installing");
  // A common password is refused at this step, in the wizard's language,
  // and nothing is installed.
  await page.fill("#admPass", "Admin123");
  await page.fill("#admPass2", "Admin123");
  const [refused] = await Promise.all([
    page.waitForResponse((r) => r.url().startsWith(base + "/api/install?") && r.request().method() === "POST"),
    page.click("#installBtn"),
  ]);
  check(refused.status() === 400, "the server refuses a common password with 400");
  await page.locator("#admMsg").waitFor({ state: "visible" });
  check((await page.textContent("#admMsg")).includes("too common"), "the refusal shows in the wizard's language");
  const still = await (await fetch(base + "/api/install/check")).json();
  check(still.installed === false, "a refused password installs nothing");
  check((await page.locator("#steps li.on").textContent()).trim() === "Administrator", "the wizard stays on the administrator step");
  await page.fill("#admPass", ADMIN.password);
  await page.fill("#admPass2", ADMIN.password);
  await page.fill("#admEmail", ADMIN.email);
  await page.fill("#siteName", ADMIN.site);
  await page.fill("#siteURL", base + "/");
  await shot("administrator");

  await atPhoneSize("administrator");

  await page.click("#installBtn");
  await section(4).waitFor({ state: "visible" });
  check((await page.textContent("#s4 h2")).trim() === "Installation complete", "the done screen shows");
  check((await page.locator("#steps li.done").count()) === 4, "the earlier steps are marked done");
  const installed = await (await fetch(base + "/api/install/check")).json();
  check(installed.installed === true, "the site reports itself installed");
  await shot("done");

  // The console: /admin leads to the sign-in page; the new administrator signs in.
  await Promise.all([page.waitForURL(base + "/admin/login"), page.click("#s4 a[href='/admin']")]);
  check(true, "the console link leads to the sign-in page");
  await page.locator("[data-tqa-captcha-loading]").waitFor({ state: "hidden" });
  await page.fill("input[name=username]", ADMIN.user);
  await page.fill("input[name=password]", ADMIN.password);
  await page.fill("input[name=captcha]", code);
  await shot("login");
  await Promise.all([page.waitForURL(base + "/admin"), page.click("[data-tqa-submit]")]);
  check((await page.textContent("h1.tqa-topbar__title")).trim() === "Dashboard", "the new administrator reaches the dashboard");
  check((await page.textContent(".tqa-sidebar__brand strong")).trim() === ADMIN.site, "the console carries the site name given");
  await shot("dashboard");
  await atPhoneSize("dashboard");

  check(scriptErrors.length === 0, "no page script failed" + (scriptErrors.length ? ": " + scriptErrors.join("; ") : ""));
  console.log("screenshots in " + shots);
} catch (e) {
  failed = true;
  await reportFailure(e, lastPage, path.join(shots, "install-failure.png"), path.join(work, "server.log"));
} finally {
  await shutDown(browser, server, work);
}
process.exit(failed ? 1 : 0);
