// Writes a generated document tree for the benchmarks: SECTIONS sections,
// the first ("big") holding BIG files in one folder level, the others
// sharing the rest of TOTAL files across five folders each.
// Usage: node gen_docs.js DOCBASE [TOTAL] [SECTIONS] [BIG]
"use strict";
const fs = require("fs");
const path = require("path");
const [root, totalArg, sectionsArg, bigArg] = process.argv.slice(2);
const total = Number(totalArg || 10000);
const sections = Number(sectionsArg || 20);
const big = Number(bigArg || 500);
const words = ("alpha beta gamma delta server client index search render template section folder " +
  "install configure upgrade deploy cache page title table code block link image").split(" ");
function para(seed, n) {
  let out = [];
  for (let i = 0; i < n; i++) out.push(words[(seed * 7 + i * 13) % words.length]);
  return out.join(" ") + ".";
}
function doc(title, seed) {
  return [
    "---", `title: ${title}`, `description: ${para(seed, 12)}`, "---", "",
    `# ${title}`, "", `Filed under topic${seed % 97}.`, "", para(seed, 60), "",
    "## Overview", "", para(seed + 1, 80), "",
    "```bash", `tq run --section ${seed} --verbose`, "```", "",
    "## Details", "", "| key | value |", "|---|---|", `| seed | ${seed} |`, "| kind | generated |", "",
    para(seed + 2, 120), "",
    "### Notes", "", "- " + para(seed + 3, 10), "- " + para(seed + 4, 10), "",
  ].join("\n");
}
function write(rel, text) {
  const f = path.join(root, rel);
  fs.mkdirSync(path.dirname(f), { recursive: true });
  fs.writeFileSync(f, text);
}
let n = 0;
write("big/index.md", doc("Big section", 0));
for (let i = 0; i < big - 1; i++, n++) {
  const folder = `part${String(Math.floor(i / 50)).padStart(2, "0")}`;
  write(`big/${folder}/doc${String(i).padStart(3, "0")}.md`, doc(`Big document ${i}`, i));
}
n++;
const rest = total - big;
for (let s = 1; s < sections; s++) {
  const slug = `section${String(s).padStart(2, "0")}`;
  const count = Math.floor(rest / (sections - 1)) + (s <= rest % (sections - 1) ? 1 : 0);
  write(`${slug}/index.md`, doc(`Section ${s}`, s));
  for (let i = 1; i < count; i++) {
    write(`${slug}/f${i % 5}/page${String(i).padStart(4, "0")}.md`, doc(`Section ${s} page ${i}`, s * 1000 + i));
  }
  n += count;
}
process.stdout.write(String(n) + "\n");
