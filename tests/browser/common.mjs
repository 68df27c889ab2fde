// Shared pieces of the browser tests: Debian's chromium through
// playwright-core (skipping with 77 when either is missing), a free loopback
// port, the fixture and the server under test, waiting for the server, and
// named checks that print as they pass.
import { spawn, spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { checkNodeVersion } from "./node_version.cjs";

export const SKIP = 77;
export const chromiumPath = "/usr/bin/chromium";

// The playwright-core chromium launcher, after the Node.js version check;
// exits 77 when chromium or playwright-core is missing.
export function loadChromium(src) {
  checkNodeVersion(process.env.TQ_PLAYWRIGHT || "");
  if (!fs.existsSync(chromiumPath)) {
    console.log("skipped: /usr/bin/chromium is missing");
    process.exit(SKIP);
  }
  try {
    const pw = process.env.TQ_PLAYWRIGHT || "playwright-core";
    return createRequire(path.join(src, "package.json"))(pw).chromium;
  } catch (e) {
    console.log("skipped: playwright-core is missing (run scripts/deps.sh)");
    process.exit(SKIP);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

// Waits until GET base+probe answers 200; fails when the process exits first.
export async function waitForServer(base, proc, probe) {
  for (let i = 0; i < 200; i++) {
    if (proc.exitCode !== null) throw new Error("server exited with " + proc.exitCode);
    try {
      const r = await fetch(base + probe);
      if (r.status === 200) return;
    } catch (e) {}
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("server did not start");
}

// Runs the test's fixture program (TQ_FIXTURE_BINARY WORK PORT SRC), which
// makes `work` an installed working folder for a server on `port`; throws when
// it fails. Its output goes to the test's own, or is returned with `capture`.
export function runFixture(work, port, { capture = false } = {}) {
  const args = [work, String(port), process.env.TQ_SOURCE_DIR];
  const prep = capture ? spawnSync(process.env.TQ_FIXTURE_BINARY, args, { encoding: "utf8" })
                       : spawnSync(process.env.TQ_FIXTURE_BINARY, args, { stdio: "inherit" });
  if (prep.status !== 0) throw new Error(capture ? "fixture failed: " + prep.stderr : "fixture failed");
  return capture ? prep.stdout : "";
}

// Starts the server under test (TQ_SERVER_BINARY) in `work` with the
// environment `env`, its output in work/server.log.
export function startServer(work, env = process.env) {
  const log = fs.openSync(path.join(work, "server.log"), "w");
  return spawn(process.env.TQ_SERVER_BINARY, [], { cwd: work, stdio: ["ignore", log, log], env });
}

export function check(cond, what) {
  if (!cond) throw new Error("failed: " + what);
  console.log("ok: " + what);
}

export async function noOverflow(page, what) {
  const m = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, inner: window.innerWidth }));
  check(m.scroll <= m.inner, `${what}: no horizontal overflow (scrollWidth ${m.scroll}, width ${m.inner})`);
}

// After a failure: a screenshot of the last page (when there is one) and the
// server's log on standard error.
export async function reportFailure(error, page, shotPath, logPath) {
  console.error(error);
  if (page) await page.screenshot({ path: shotPath, fullPage: true }).catch(() => {});
  try {
    console.error(fs.readFileSync(logPath, "utf8"));
  } catch (err) {}
}

// Closes the browser, kills the server and removes the working folder.
export async function shutDown(browser, server, work) {
  if (browser) await browser.close();
  server.kill("SIGKILL");
  fs.rmSync(work, { recursive: true, force: true });
}
