// The database migration wizard in a real browser (Debian's chromium,
// headless, through playwright-core): sign in on the SQLite site, open the
// wizard from the menu, fill the connect form for the test MariaDB, watch
// the page run every step with its progress bar, make MariaDB active, sign
// out and sign in again on the new database. No page script may fail; the
// wizard must not overflow a phone-sized window. Needs the MariaDB server of
// `make test` (TQ_TEST_MYSQL_HOST and friends); exits 77 (skipped) without
// it, chromium or playwright-core. Screenshots go to TQ_SCREENSHOT_DIR.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { SKIP, check, chromiumPath, freePort, loadChromium, noOverflow, reportFailure, runFixture, shutDown, startServer, waitForServer } from "./common.mjs";

const src = process.env.TQ_SOURCE_DIR;
const code = process.env.TQ_TEST_CAPTCHA_CODE;
const shots = process.env.TQ_SCREENSHOT_DIR || path.join(os.tmpdir(), "tq-screenshots");
const my = {
  host: process.env.TQ_TEST_MYSQL_HOST,
  port: process.env.TQ_TEST_MYSQL_PORT || "3306",
  user: process.env.TQ_TEST_MYSQL_USER || "root",
  password: process.env.TQ_TEST_MYSQL_PASSWORD || "",
  database: `tq_browser_mig_${process.pid}`,
};
if (!my.host) {
  console.log("skipped: TQ_TEST_MYSQL_HOST is unset (start scripts/mariadb-test.sh)");
  process.exit(SKIP);
}

const chromium = loadChromium(src);

function dropDatabase() {
  spawnSync("mariadb", ["-h", my.host, "-P", my.port, "-u", my.user, `-p${my.password}`,
    "-e", `DROP DATABASE IF EXISTS ${my.database}`], { stdio: "ignore" });
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "tq-migrate-browser-"));
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
runFixture(work, port);
const server = startServer(work);
fs.mkdirSync(shots, { recursive: true });
let browser;
let lastPage;
let failed = false;
const scriptErrors = [];

async function signIn(page) {
  await page.goto(base + "/admin/login");
  await page.locator("[data-tqa-captcha-loading]").waitFor({ state: "hidden" });
  await page.fill("input[name=username]", "root");
  await page.fill("input[name=password]", "correct-horse");
  await page.fill("input[name=captcha]", code);
  await Promise.all([page.waitForURL(base + "/admin"), page.click("[data-tqa-submit]")]);
}

try {
  await waitForServer(base, server, "/admin/login");
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: "light",
    reducedMotion: "reduce" });
  const page = await context.newPage();
  lastPage = page;
  page.setDefaultTimeout(20000);
  page.on("pageerror", (e) => scriptErrors.push(page.url() + ": " + e.message));
  const shot = (name) => page.screenshot({ path: path.join(shots, `migrate-${name}.png`), fullPage: true });

  await signIn(page);
  await Promise.all([page.waitForURL(/\/admin\/db-migrate$/), page.click(".tqa-menu__link[href='/admin/db-migrate']")]);
  check((await page.textContent("h1.tqa-topbar__title")).trim() === "Database migration", "the menu leads to the wizard");
  check(await page.getAttribute("[data-tqm-bar]", "aria-valuenow") === "0", "the progress bar starts at 0");
  check((await page.locator("[data-tqm-step]").count()) === 8, "the wizard lists its eight steps");
  check((await page.textContent("[data-tqm-endpoint=sqlite3]")).includes("Active"), "SQLite is the active database");
  await shot("connect");

  await page.fill("input[name=host]", my.host);
  await page.fill("input[name=port]", my.port);
  await page.fill("input[name=user]", my.user);
  await page.fill("input[name=password]", my.password);
  await page.fill("input[name=database]", my.database);
  await page.click("[data-tqm-start]");
  await page.locator("[data-tqm-error]").waitFor({ state: "visible" });
  check((await page.textContent("[data-tqm-error]")).includes("Confirm that you want"), "the confirmation is required");
  for (const [name, value] of Object.entries({ host: my.host, port: my.port, user: my.user,
    password: my.password, database: my.database })) {
    await page.fill(`input[name=${name}]`, value);
  }
  await page.check("input[name=confirm]");
  await page.check("input[name=overwrite_ack]");
  await shot("connect-filled");
  await page.click("[data-tqm-start]");
  await page.waitForURL(/step=finalize&done=1/, { timeout: 60000 });
  check(await page.getAttribute("[data-tqm-bar]", "aria-valuenow") === "100", "the progress bar reaches 100");
  check((await page.locator(".tqm-step--done").count()) === 8, "every step is done");
  check(await page.locator("[data-tqm-done]").isVisible(), "the page says the migration is complete");
  check((await page.textContent("[data-tqm-endpoint=mysql]")).includes("Login-ready"), "MariaDB is login-ready");
  await shot("done");

  await Promise.all([page.waitForURL(/switched=1/), page.click("[data-tqm-switch=mysql]")]);
  await page.locator(".tqa-toast--ok").waitFor({ state: "visible" });
  check((await page.textContent("[data-tqm-endpoint=mysql]")).includes("Active"), "MariaDB is now the active database");
  await shot("switched");

  await page.click(".tqa-user__summary");
  await Promise.all([page.waitForURL(base + "/admin/login"), page.click("[data-tqa-logout]")]);
  await signIn(page);
  check((await page.textContent("h1.tqa-topbar__title")).trim() === "Dashboard", "the sign-in on MariaDB reaches the console");
  await page.goto(base + "/admin/database-migrate");
  check((await page.textContent("[data-tqm-endpoint=mysql]")).includes("Active"), "the console runs on MariaDB");
  check(!fs.existsSync(path.join(work, "cache/db_migrate_session.json")), "the session file is gone once the migration ended");

  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, colorScheme: "dark", reducedMotion: "reduce" });
  await phone.addCookies(await context.cookies());
  const small = await phone.newPage();
  small.on("pageerror", (e) => scriptErrors.push(small.url() + ": " + e.message));
  await small.goto(base + "/admin/database-migrate");
  await noOverflow(small, "phone, migration wizard");
  await small.screenshot({ path: path.join(shots, "migrate-phone.png"), fullPage: true });
  check(scriptErrors.length === 0, "no page script failed" + (scriptErrors.length ? ": " + scriptErrors.join("; ") : ""));
  console.log("screenshots in " + shots);
} catch (e) {
  failed = true;
  await reportFailure(e, lastPage, path.join(shots, "migrate-failure.png"), path.join(work, "server.log"));
} finally {
  await shutDown(browser, server, work);
  dropDatabase();
}
process.exit(failed ? 1 : 0);
