// SPDX-License-Identifier: MIT
// Puts the page together as one self-contained file: the template
// (web/index.html) with its policy, the page's script, the worker's source
// (the module's loader, then web/worker.js) and the module's WebAssembly
// code in base64. The policy allows exactly the page's own script and style
// (by their SHA-256), workers made from the page's blobs, WebAssembly and
// pictures given as data; it forbids every request.
//
//   node web/assemble.mjs MODULE.js MODULE.wasm VERSION OUT.html
import { createHash } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const kMostPageBytes = 400 * 1024;
const [moduleJsPath, moduleWasmPath, version, outPath] = process.argv.slice(2);
if (!outPath) {
  console.error("usage: node web/assemble.mjs MODULE.js MODULE.wasm VERSION OUT.html");
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const read = (path) => readFileSync(path, "utf8");
const template = read(join(here, "index.html"));
const pageScript = read(join(here, "page.js"));
const workerSource = read(moduleJsPath) + "\n" + read(join(here, "worker.js"));
const moduleWasm = readFileSync(moduleWasmPath).toString("base64");

// Embedded text must not end its <script> element early.
for (const [what, text] of [["the page's script", pageScript], ["the worker's source", workerSource]]) {
  if (/<\/script/i.test(text)) {
    console.error(`${what} holds "</script": it cannot be embedded`);
    process.exit(1);
  }
}
const style = /<style>([\s\S]*?)<\/style>/.exec(template)[1];
const hash = (text) => "'sha256-" + createHash("sha256").update(text, "utf8").digest("base64") + "'";
const policy = [
  "default-src 'none'",
  `script-src ${hash(pageScript)} 'wasm-unsafe-eval'`,
  "worker-src blob:",
  `style-src ${hash(style)}`,
  "img-src data:",
  "media-src blob:",
  "connect-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join("; ");

const filled = { CSP: policy, VERSION: version, WORKER_SOURCE: workerSource, MODULE_WASM: moduleWasm, PAGE_SCRIPT: pageScript };
const page = template.replace(/@(CSP|VERSION|WORKER_SOURCE|MODULE_WASM|PAGE_SCRIPT)@/g, (_, name) => filled[name]);
writeFileSync(outPath, page);
const size = Buffer.byteLength(page);
console.log(`${outPath}: ${size} bytes (${(size / 1024).toFixed(1)} KB of at most ${kMostPageBytes / 1024} KB)`);
if (size > kMostPageBytes) {
  console.error("the page is larger than allowed");
  process.exit(1);
}
