// Browser test of the public site's links and markup on a tree a new user
// would have: sections without index files, nested folders without index
// files, and file and folder names holding "%", "#", "?", quotes, blanks,
// ":" and Chinese characters. From the home page (and the sitemap) every
// same-origin link is followed: each answers 200, and each rendered page
// passes the checks below (a small HTML and accessibility lint written for
// this site). On a phone and a tablet the table of contents, the language
// menu, the code copy button and the sidebar button are checked.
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

const LONG_CODE = "```bash\n" +
  "curl -fsSL https://example.invalid/install.sh | sh -s -- --prefix=/opt/a/very/long/path/that/does/not/fit/on/any/phone/screen/at/all\n" +
  "```\n";

const DOCS = {
  "guide/index.md": "# Guide\n\nStart with [the percent page](../odd/100%25.md).\n\n## First\n\nText.\n\n## Second\n\n" + LONG_CODE,
  "guide/intro.md": "# Introduction\n\nSearchable words: zebrafish.\n\n## Install\n\nRun it.\n\n## Configure\n\nSet it.\n",
  "readme-only/README.md": "# Readme only\n\nThis section has a README and no index.\n",
  "readme-only/more.md": "# More\n\nMore text.\n",
  "bare/notes.md": "# Notes\n\nA section with neither index nor README.\n",
  "bare/deep/inner/x.md": "# Deep X\n\nTwo folders down, no index on the way.\n",
  "bare/deep/tool.go": "package main\n\nfunc main() {}\n",
  "odd/100%.md": "# Full percent\n\nA name with a percent sign.\n",
  "odd/a#b c.md": "# Hash and blank\n\nA name with a hash and a blank.\n",
  "odd/q'uote\"s?.md": "# Quotes\n\nA name with quotes and a question mark.\n",
  "odd/中文 目录/说明.md": "# 中文说明\n\n这是一个中文文件夹中的文档。\n",
  "odd/sub#1/x.md": "# In sub#1\n\nA folder with a hash.\n",
  "指南 %/入门.md": "# 入门\n\n中文栏目。\n",
  "ops: run*book|1/step.md": "# Step\n\nA section whose name holds : * |.\n",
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

// The lint run inside each page: a list of problems, empty when it passes.
function lintPage() {
  const problems = [];
  const name = (el) => {
    const label = el.getAttribute("aria-label");
    if (label && label.trim()) return label.trim();
    const by = el.getAttribute("aria-labelledby");
    if (by) {
      return by.split(/\s+/).map((id) => (document.getElementById(id) || {}).textContent || "").join(" ").trim();
    }
    return "";
  };
  const describe = (el) => el.tagName.toLowerCase() + (el.className ? "." + String(el.className).split(/\s+/).join(".") : "");
  // Elements that may carry a name of their own without a role.
  const namable = new Set(["a", "button", "input", "select", "textarea", "nav", "aside", "section", "form",
    "main", "header", "footer", "img", "svg", "summary", "details", "dialog", "iframe", "table", "ol", "ul", "li"]);
  document.querySelectorAll("[aria-label]").forEach((el) => {
    const tag = el.tagName.toLowerCase();
    if (!namable.has(tag) && !el.hasAttribute("role")) problems.push("aria-label on a " + describe(el) + " without a role");
  });
  const ids = new Map();
  document.querySelectorAll("[id]").forEach((el) => ids.set(el.id, (ids.get(el.id) || 0) + 1));
  for (const [id, n] of ids) if (n > 1) problems.push(`id "${id}" used ${n} times`);
  // Landmarks of one kind need distinct names when there are several.
  const landmarks = {
    navigation: document.querySelectorAll("nav, [role=navigation]"),
    complementary: document.querySelectorAll("aside, [role=complementary]"),
    search: document.querySelectorAll("[role=search]"),
  };
  for (const [kind, list] of Object.entries(landmarks)) {
    if (list.length < 2) continue;
    const names = Array.from(list).map(name);
    const seen = new Set();
    names.forEach((n, i) => {
      if (!n) problems.push(`${kind} landmark ${describe(list[i])} has no name among ${list.length}`);
      else if (seen.has(n)) problems.push(`${kind} landmark name "${n}" used twice`);
      seen.add(n);
    });
  }
  if (document.querySelectorAll("main").length !== 1) problems.push("not exactly one main");
  if (!document.documentElement.getAttribute("lang")) problems.push("html without lang");
  if (!document.title.trim()) problems.push("empty title");
  document.querySelectorAll("img").forEach((img) => {
    if (!img.hasAttribute("alt")) problems.push("img without alt: " + img.getAttribute("src"));
  });
  document.querySelectorAll("a[href], button").forEach((el) => {
    if (el.closest("[hidden]")) return;
    const text = (el.textContent || "").trim() || name(el) || el.getAttribute("title") ||
      Array.from(el.querySelectorAll("img[alt]")).map((i) => i.alt).join("");
    if (!text) problems.push("no accessible name: " + describe(el) + " " + (el.getAttribute("href") || ""));
  });
  document.querySelectorAll("input, select, textarea").forEach((el) => {
    if (el.type === "hidden" || el.type === "submit") return;
    const labelled = name(el) || (el.id && document.querySelector(`label[for="${el.id}"]`)) || el.closest("label");
    if (!labelled) problems.push("unlabelled control " + describe(el));
  });
  document.querySelectorAll("pre").forEach((pre) => {
    if (pre.scrollWidth > pre.clientWidth && !pre.hasAttribute("tabindex")) problems.push("scrolling pre not focusable");
  });
  const canonical = document.querySelector("link[rel=canonical]");
  if (canonical && !/^https?:\/\//.test(canonical.getAttribute("href"))) problems.push("canonical not absolute");
  const og = document.querySelector("meta[property='og:url']");
  if (og && !/^https?:\/\//.test(og.getAttribute("content"))) problems.push("og:url not absolute");
  return problems;
}

async function run() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "tq-browser-links-"));
  const port = await freePort();
  execFileSync("bash", [path.join(SRC, "scripts/site-fixture.sh"), work, String(port)]);
  // The language switcher shows (the source tree has two packs).
  const cfgPath = path.join(work, "config.json");
  const cfg = JSON.parse(fs.readFileSync(cfgPath, "utf8"));
  cfg.language = Object.assign(cfg.language || {}, { enable_switch: true });
  fs.writeFileSync(cfgPath, JSON.stringify(cfg));
  for (const [rel, text] of Object.entries(DOCS)) {
    const file = path.join(work, "docbase", rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
  }
  execFileSync(INDEXER, [work], { stdio: "ignore" });
  fs.mkdirSync(SHOTS, { recursive: true });

  const log = fs.openSync(path.join(work, "server.log"), "w");
  const server = spawn(SERVER, [], { cwd: work, stdio: ["ignore", log, log] });
  const base = `http://127.0.0.1:${port}`;
  let browser;
  try {
    await waitPort(port);
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox"] });
    const ctx = await browser.newContext({ viewport: { width: 1366, height: 900 } });
    const page = await ctx.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push("pageerror: " + e.message));

    // Every section is on the home page, whatever its name.
    await page.goto(base + "/");
    const cards = await page.locator(".tq-card__title").allInnerTexts();
    for (const s of ["guide", "readme-only", "bare", "odd", "指南 %", "ops: run*book|1"]) {
      check(cards.includes(s), `home lists the section "${s}" (cards: ${cards.join(", ")})`);
    }

    // The crawl: every page is opened in the browser, the site pages and
    // announcements included.
    const queue = [base + "/", base + "/search?q=zebrafish", base + "/search?q=" + encodeURIComponent("中文")];
    const seen = new Set(queue);
    const from = new Map();
    let pages = 0;
    const sitemap = await (await fetch(base + "/sitemap.xml")).text();
    for (const m of sitemap.matchAll(/<loc>([^<]+)<\/loc>/g)) {
      const u = new URL(m[1].replace(/&amp;/g, "&"));
      const local = base + u.pathname + u.search;
      if (!seen.has(local)) {
        seen.add(local);
        from.set(local, "sitemap.xml");
        queue.push(local);
      }
    }
    while (queue.length && pages < 400) {
      const url = queue.shift();
      pages++;
      const res = await page.goto(url);
      const status = res ? res.status() : 0;
      check(status === 200, `${url} answers 200 (got ${status}, linked from ${from.get(url) || "start"})`);
      const type = (res && res.headers()["content-type"]) || "";
      if (status !== 200 || !type.startsWith("text/html")) continue;
      const problems = await page.evaluate(lintPage);
      check(problems.length === 0, `${url}: ${problems.join("; ")}`);
      const links = await page.evaluate(() => {
        const out = Array.from(document.querySelectorAll("a[href]")).map((a) => a.href);
        const c = document.querySelector("link[rel=canonical]");
        if (c) out.push(c.href);
        const og = document.querySelector("meta[property='og:url']");
        if (og) out.push(og.content);
        return out;
      });
      for (const raw of links) {
        let u;
        try { u = new URL(raw); } catch (e) { check(false, `${url}: bad link ${raw}`); continue; }
        if (u.protocol !== "http:" || u.host !== `127.0.0.1:${port}`) continue;
        if (u.pathname.startsWith("/admin")) continue;
        const local = base + u.pathname + u.search;
        if (seen.has(local)) continue;
        seen.add(local);
        from.set(local, url);
        queue.push(local);
      }
    }
    console.log(`crawled ${pages} URLs`);
    check(pages > 30 && queue.length === 0, `the crawl reached every link (${pages} URLs, ${queue.length} left)`);
    for (const want of ["/odd/100%25.md", "/odd/a%23b%20c.md", "/bare/", "/bare/deep/", "/bare/deep/inner/",
      "/readme-only/README.md", "/odd/%E4%B8%AD%E6%96%87%20%E7%9B%AE%E5%BD%95/", "/odd/sub%231/"]) {
      check(seen.has(base + want), `the crawl reached ${want}`);
    }

    // A folder without an index answers with its listing in the page frame.
    await page.goto(base + "/bare/deep/");
    check((await page.locator(".tq-listing__link").allInnerTexts()).join("|") === "inner|tool.go",
      "the listing of bare/deep shows its folder and its document");
    check((await page.locator("#sidebarNavList").count()) === 1, "the listing has the sidebar");
    check((await page.locator(".tq-breadcrumbs [aria-current=page]").innerText()).trim() === "deep",
      "the listing's breadcrumbs end at the folder");
    await page.screenshot({ path: path.join(SHOTS, "links-listing.png") });
    check(errors.length === 0, `desktop: no script errors: ${errors.join(" | ")}`);
    await ctx.close();

    // Phones and tablets.
    for (const size of [{ name: "phone", width: 390, height: 844 }, { name: "tablet", width: 820, height: 1180 }]) {
      const c = await browser.newContext({ viewport: { width: size.width, height: size.height },
        isMobile: size.name === "phone", hasTouch: size.name === "phone" });
      const p = await c.newPage();
      await p.goto(base + "/guide/index.md");
      const toc = p.locator(".tq-toc-inline");
      check(await toc.isVisible(), `${size.name}: the table of contents is on the page`);
      await toc.locator("summary").click();
      check(await toc.locator(".toc-link", { hasText: "Second" }).isVisible(), `${size.name}: it opens`);
      const pre = await p.locator(".tq-code pre").boundingBox();
      const btn = await p.locator(".tq-code-copy").boundingBox();
      check(pre && btn && (btn.y + btn.height <= pre.y + 0.5 || btn.y >= pre.y + pre.height - 0.5),
        `${size.name}: the copy button does not cover the code`);
      const lang = p.locator("details.tq-lang");
      check((await lang.count()) === 1, `${size.name}: the language switcher is shown`);
      if (await lang.count()) {
        await lang.locator("summary").click();
        const menu = await p.locator(".tq-lang__menu").boundingBox();
        check(menu && menu.x >= 0 && menu.x + menu.width <= size.width,
          `${size.name}: the language menu opens inside the screen (${menu && menu.x}..${menu && menu.x + menu.width})`);
        await lang.locator("summary").click();
      }
      await p.screenshot({ path: path.join(SHOTS, `links-${size.name}.png`) });
      if (size.name === "phone") {
        const opener = p.locator("[data-tq-sidebar-open]");
        check((await opener.innerText()).trim() === "Documents of this section",
          "phone: the sidebar button says what it opens");
        await opener.click();
        await p.locator("[data-tq-sidebar].is-open").waitFor();
      }
      const dims = await p.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      check(dims[0] <= dims[1], `${size.name}: no horizontal overflow (${dims[0]} > ${dims[1]})`);
      await c.close();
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
