// Checks that every event name the backend declares in a src/**/events.h
// header (lines `inline constexpr char kName[] = "name";`) is listed in
// frontend/src/events.ts. Passes when no header exists yet.
// Usage: node check-events.mjs [repository root]
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = process.argv[2] ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

function headers(dir) {
  const out = [];
  for (const ent of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, ent.name);
    if (ent.isDirectory()) out.push(...headers(p));
    else if (ent.isFile() && ent.name === "events.h") out.push(p);
  }
  return out;
}

const declared = /inline\s+constexpr\s+char\s+(k\w+)\[\]\s*=\s*"([^"]*)"\s*;/g;
const backend = [];
for (const h of headers(path.join(root, "src"))) {
  for (const m of readFileSync(h, "utf8").matchAll(declared)) backend.push({ header: path.relative(root, h), constant: m[1], name: m[2] });
}

const frontendText = readFileSync(path.join(root, "frontend/src/events.ts"), "utf8");
const frontend = new Set([...frontendText.matchAll(/export\s+const\s+[A-Z0-9_]+\s*=\s*"([^"]+)"/g)].map((m) => m[1]));

const missing = backend.filter((e) => !frontend.has(e.name));
for (const e of missing) console.log(`FAIL ${e.header}: ${e.constant} "${e.name}" is not in frontend/src/events.ts`);
console.log(`events: ${backend.length} backend names, ${frontend.size} frontend names, ${missing.length} missing`);
console.log(`${missing.length === 0 ? 1 : 0} passed, ${missing.length === 0 ? 0 : 1} failed`);
process.exit(missing.length === 0 ? 0 : 1);
