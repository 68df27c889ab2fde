// Browser tests of the public site: the real server on a fixture site, driven
// through Debian's chromium with playwright-core. Opens the home page and a
// document, follows the sidebar and the next link, searches and opens a hit,
// and checks on a phone-sized and a desktop-sized window that no script fails
// and nothing overflows the width. Screenshots go to TQ_SCREENSHOTS.
// Exit status 77 when chromium, node or playwright-core is missing.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const net = require("net");
const { spawn, execFileSync } = require("child_process");

const SRC = process.env.TQ_SOURCE_DIR;
const SERVER = process.env.TQ_SERVER_BINARY;
const INDEXER = process.env.TQ_INDEXER;
const PLAYWRIGHT = process.env.TQ_PLAYWRIGHT;
const SHOTS = process.env.TQ_SCREENSHOTS || path.join(os.tmpdir(), "tq-screenshots");
const CHROMIUM = process.env.TQ_CHROMIUM || "/usr/bin/chromium";

require("./node_version.cjs").checkNodeVersion(PLAYWRIGHT || "");
function skip(why) {
  console.log("SKIPPED: " + why);
  process.exit(77);
}
if (!fs.existsSync(CHROMIUM)) skip("no chromium at " + CHROMIUM);
let chromium;
try {
  ({ chromium } = require(PLAYWRIGHT));
} catch (e) {
  skip("playwright-core not installed (run scripts/deps.sh)");
}

const DOCS = {
  "guide/index.md": "---\ntitle: Guide\n---\n# Guide\n\nWelcome to the **guide**. Start with [the introduction](intro.md).\n\n## What is inside\n\nSections on installing, configuring and running the service.\n",
  "guide/intro.md": [
    "---", "title: Introduction", "author: Docs team", "date: 2024-03-05", "---",
    "# Introduction", "",
    "This page explains how the pieces fit together. It has a long line of text that should wrap nicely on a phone without making the page wider than the screen, which is checked by the test.", "",
    "## Install", "", "Run the installer:", "",
    "```bash", "curl -fsSL https://example.invalid/install.sh | sh -s -- --prefix=/opt/very/long/installation/path/that/does/not/fit/on/a/phone/screen", "```", "",
    "## Configure", "",
    "| Option | Default | Meaning |", "|---|---|---|",
    "| `port` | 7766 | the port the server listens on for plain HTTP requests |",
    "| `root` | docbase | the folder whose sections become the site |", "",
    "![Architecture](diagram.svg)", "",
    "![Demo video](demo.mp4)", "",
    "[Download the sample](sample.zip)", "",
    "### Details", "", "- one\n- two\n- three", "",
    "> A quoted remark with `inline code`.", "",
  ].join("\n"),
  "guide/setup/install.md": "# Installing on Linux\n\nSearchable words: zebrafish configuration.\n\n## Packages\n\nUse your package manager.\n",
  "guide/setup/upgrade.md": "# Upgrading\n\nKeep the data folder.\n",
  "guide/tool.go": "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println(\"hello\")\n}\n",
  "api/index.md": "# API\n\nThe HTTP interface.\n\n## Endpoints\n\nSee below.\n",
  "api/search.md": "# Search endpoint\n\nGET /api/search answers JSON.\n",
};

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

async function waitPort(port) {
  for (let i = 0; i < 200; i++) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, "127.0.0.1", () => { c.end(); resolve(true); });
      c.on("error", () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("server did not start on port " + port);
}

let passed = 0;
let failed = 0;
function check(ok, what) {
  if (ok) {
    passed++;
  } else {
    failed++;
    console.log("FAIL: " + what);
  }
}

async function noOverflow(page, what) {
  const m = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    inner: window.innerWidth,
  }));
  check(m.scroll <= m.inner, `${what}: no horizontal overflow (scrollWidth ${m.scroll} > innerWidth ${m.inner})`);
}

async function run() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "tq-browser-"));
  const port = await freePort();
  execFileSync("bash", [path.join(SRC, "scripts/site-fixture.sh"), work, String(port)]);
  for (const [rel, text] of Object.entries(DOCS)) {
    const file = path.join(work, "docbase", rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
  }
  fs.writeFileSync(path.join(work, "docbase/guide/diagram.svg"),
    '<svg xmlns="http://www.w3.org/2000/svg" width="1600" height="400" viewBox="0 0 1600 400">' +
    '<rect width="1600" height="400" fill="#dbeafe"/><text x="60" y="220" font-size="96" fill="#1e3a8a">' +
    "client → server → docbase</text></svg>");
  fs.writeFileSync(path.join(work, "docbase/guide/sample.zip"), "PK");
  fs.writeFileSync(path.join(work, "docbase/guide/demo.mp4"), "");
  execFileSync(INDEXER, [work], { stdio: "ignore" });
  fs.mkdirSync(SHOTS, { recursive: true });

  const log = fs.openSync(path.join(work, "server.log"), "w");
  const server = spawn(SERVER, [], { cwd: work, stdio: ["ignore", log, log] });
  const base = `http://127.0.0.1:${port}`;
  let browser;
  try {
    await waitPort(port);
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox"] });
    const sizes = [
      { name: "phone", width: 390, height: 844, scheme: "light" },
      { name: "desktop", width: 1366, height: 900, scheme: "light" },
      { name: "desktop-dark", width: 1366, height: 900, scheme: "dark" },
    ];
    for (const size of sizes) {
      const ctx = await browser.newContext({
        viewport: { width: size.width, height: size.height },
        colorScheme: size.scheme,
        isMobile: size.name === "phone",
        hasTouch: size.name === "phone",
      });
      const page = await ctx.newPage();
      const errors = [];
      page.on("pageerror", (e) => errors.push("pageerror: " + e.message));
      page.on("console", (m) => {
        if (m.type() !== "error") return;
        const url = (m.location() && m.location().url) || "";
        // The fixture's empty video, the site icon (served by the console's
        // favicon store) and the not-found page that the test asks for.
        if (/\.mp4$|\/favicon\.ico|no-such-page/.test(url)) return;
        errors.push("console: " + m.text() + " " + url);
      });
      const shot = (n) => page.screenshot({ path: path.join(SHOTS, `${size.name}-${n}.png`), fullPage: false });
      const phone = size.name === "phone";

      // Home page: the sections as cards and in the sidebar.
      await page.goto(base + "/");
      check((await page.locator(".tq-card").count()) === 2, `${size.name}: home lists two sections`);
      await noOverflow(page, `${size.name} home`);
      await shot("home");

      // A section card leads to its home document.
      await page.locator(".tq-card__link", { hasText: "guide" }).click();
      await page.waitForURL(/\/guide\/index\.md$/);
      check((await page.title()).startsWith("Guide"), `${size.name}: section home opens`);

      // The next link walks the reading order into the folder.
      const next = page.locator("a.tq-pager__link--next");
      const nextTitle = (await next.locator(".tq-pager__title").innerText()).trim();
      await next.click();
      await page.waitForURL(/\/guide\/setup\/install\.md$/);
      check((await page.title()).startsWith(nextTitle), `${size.name}: the next link opens "${nextTitle}"`);
      check((await page.locator(".nav-item.category.expanded").count()) === 1,
        `${size.name}: the folder of the document is expanded`);
      await noOverflow(page, `${size.name} next document`);
      await shot("next");

      // The sidebar leads to another document (a drawer on phones).
      if (phone) {
        await page.locator("[data-tq-sidebar-open]").click();
        await page.locator("[data-tq-sidebar].is-open").waitFor();
        await page.waitForTimeout(300);
        await shot("drawer");
      }
      await page.locator("#sidebarNavList a.nav-link", { hasText: "Introduction" }).click();
      await page.waitForURL(/\/guide\/intro\.md$/);
      check((await page.locator("#sidebarNavList a.nav-link.active").textContent()).includes("Introduction"),
        `${size.name}: the sidebar marks the open document`);
      check((await page.locator(".tq-content h2").count()) >= 2, `${size.name}: document content rendered`);
      check((await page.locator(".tq-breadcrumbs li").count()) === 3, `${size.name}: breadcrumbs`);
      check((await page.locator("script[type='application/ld+json']").count()) === 3, `${size.name}: JSON-LD blocks`);
      const img = await page.locator(".tq-content img").boundingBox();
      const content = await page.locator(".tq-content").boundingBox();
      check(img && content && img.width <= content.width + 1, `${size.name}: images scale to the column`);
      await noOverflow(page, `${size.name} document`);
      await shot("document");

      // A folder opens in place.
      if (!phone) {
        await page.locator("#sidebarNavList .nav-category-toggle", { hasText: "setup" }).click();
        check(await page.locator("#sidebarNavList a", { hasText: "Upgrading" }).isVisible(),
          `${size.name}: a folder opens on click`);
      }

      // Search from the search page and open the hit.
      await page.goto(base + "/search");
      await page.locator(".tq-search-page input[name=q]").fill("zebrafish");
      await page.locator(".tq-search-page input[name=q]").press("Enter");
      await page.waitForURL(/\/search\?q=zebrafish/);
      const hits = page.locator(".tq-result");
      check((await hits.count()) === 1, `${size.name}: search finds the document`);
      check((await page.locator(".tq-result mark").count()) >= 1, `${size.name}: hits are highlighted`);
      await noOverflow(page, `${size.name} search`);
      await shot("search");
      await hits.first().locator("a.tq-result__title").click();
      await page.waitForURL(/\/guide\/setup\/install\.md$/);
      check((await page.title()).startsWith("Installing on Linux"), `${size.name}: a search hit opens its document`);

      // Source files, the not-found page.
      await page.goto(base + "/guide/tool.go");
      check(await page.locator("pre.tq-source code.language-go").count() === 1, `${size.name}: source file shown as code`);
      await noOverflow(page, `${size.name} source`);
      const nf = await page.goto(base + "/guide/no-such-page.md");
      check(nf.status() === 404, `${size.name}: missing page answers 404`);
      await noOverflow(page, `${size.name} 404`);
      await shot("404");

      check(errors.length === 0, `${size.name}: no script errors: ${errors.join(" | ")}`);
      await ctx.close();
    }
  } finally {
    if (browser) await browser.close();
    server.kill("SIGKILL");
    fs.rmSync(work, { recursive: true, force: true });
  }
}

run().then(
  () => {
    console.log(`${passed} passed, ${failed} failed`);
    process.exit(failed === 0 ? 0 : 1);
  },
  (e) => {
    console.log("ERROR: " + (e && e.stack ? e.stack : e));
    console.log(`${passed} passed, ${failed + 1} failed`);
    process.exit(1);
  },
);
