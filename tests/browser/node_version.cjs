// The Node.js check at the start of every browser test: our scripts need
// Node.js 18 (global fetch), and playwright-core states its own floor in its
// package.json ("engines"). Below either, the test stops with a message that
// says what to install, instead of failing somewhere inside the driver.
"use strict";

const fs = require("fs");
const path = require("path");

const OWN_MINIMUM = 18;

// The lowest major version a range such as ">=18" or "^20.10.0" admits.
function minimumMajor(range) {
  const m = /(\d+)/.exec(range || "");
  return m ? Number(m[1]) : 0;
}

// Exits with 1 and a clear message when this Node.js is too old for the tests
// or for the playwright-core at playwrightDir (when it is installed).
function checkNodeVersion(playwrightDir) {
  const have = Number(process.versions.node.split(".")[0]);
  const running = `this is Node.js ${process.version} (${process.execPath})`;
  if (have < OWN_MINIMUM) {
    fail(`the browser tests need Node.js ${OWN_MINIMUM} or newer; ${running}. ` +
      `Install Debian's nodejs package (Node.js 18 on Debian 12).`);
  }
  let pkg;
  try {
    pkg = JSON.parse(fs.readFileSync(path.join(playwrightDir, "package.json"), "utf8"));
  } catch (e) {
    return;  // not installed: the test reports that itself
  }
  const range = (pkg.engines && pkg.engines.node) || "";
  if (have < minimumMajor(range)) {
    fail(`playwright-core ${pkg.version} in ${playwrightDir} needs Node.js ${minimumMajor(range)} or newer ` +
      `(engines: node ${range}); ${running}. Run scripts/deps.sh test: it installs the pinned ` +
      `playwright-core, which runs on Debian's Node.js 18.`);
  }
}

function fail(message) {
  console.log("FAILED: " + message);
  process.exit(1);
}

module.exports = { checkNodeVersion, minimumMajor };
