// SPDX-License-Identifier: MIT
// Times the page on one recording in headless chromium: from the chooser's
// change event until the page shows the cleaned result (the file read into
// the page, the worker and module started, the clean-up and the picture,
// the bytes back and offered for download). Prints the median of REPEATS runs in milliseconds, a
// fresh page each run.
//
//   node web/test/time_page.mjs PAGE.html RECORDING.wav [REPEATS]
import { chromium } from "playwright-core";
import { pathToFileURL } from "node:url";

const [pagePath, recordingPath, repeatsText] = process.argv.slice(2);
if (!recordingPath) {
  console.error("usage: node web/test/time_page.mjs PAGE.html RECORDING.wav [REPEATS]");
  process.exit(2);
}
const repeats = Number(repeatsText || 5);
const browser = await chromium.launch({
  executablePath: process.env.QUOBREL_CHROMIUM || "/usr/bin/chromium", headless: true, args: ["--no-sandbox"] });
const times = [];
try {
  for (let run = 0; run < repeats; ++run) {
    const page = await browser.newPage();
    await page.goto(pathToFileURL(pagePath).href, { waitUntil: "load" });
    // Timed inside the page, so that the driver's own work (handing the
    // file over, polling) is left out.
    await page.evaluate(() => {
      document.getElementById("choose").addEventListener("change", () => { window.quobrelStart = performance.now(); });
      new MutationObserver(() => {
        if (window.quobrelEnd === undefined && document.querySelector("li.file[data-verdict]")) {
          window.quobrelEnd = performance.now();
        }
      }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ["data-verdict"] });
    });
    await page.setInputFiles("#choose", recordingPath);
    await page.waitForSelector("li.file[data-verdict]", { timeout: 600000 });
    times.push(await page.evaluate(() => window.quobrelEnd - window.quobrelStart));
    const verdict = await page.getAttribute("li.file", "data-verdict");
    if (verdict !== "done") throw new Error(`the page did not clean the recording: ${verdict}`);
    await page.close();
  }
} finally {
  await browser.close();
}
times.sort((a, b) => a - b);
console.log(times[Math.floor(times.length / 2)].toFixed(1));
