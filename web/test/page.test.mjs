// SPDX-License-Identifier: MIT
// The page in a real browser (Debian's chromium through playwright-core),
// opened straight from disk: a plain recording, a mono one, one with a LIST
// chunk after the audio, a 24-bit one, one of three channels, one of forty
// (refused) and one the
// tool has cleaned already go in together; each outcome must be the native
// tool's on the same file (`quobrel --report NAME.svg NAME` in a folder of
// its own): the cleaned bytes (by SHA-256), the run's lines (within its
// verbose output) and the picture. The messages speak to a browser user: no
// command line, no option, the clip counts the picture shows. The cleaned
// file gets "Clean again", which (taken by keyboard) cleans it once more, as
// `quobrel --again` does. The page may make no request once it has loaded,
// must be usable by keyboard (the chooser and the downloads are reached with
// Tab, a download is taken with Enter) and fit a phone-sized window. A
// screenshot is left for the README.
//
// Environment: QUOBREL_PAGE (default build-web/index.html), QUOBREL_TOOL
// (build/quobrel), QUOBREL_CHROMIUM (/usr/bin/chromium), QUOBREL_SCREENSHOT
// (build-web/page-test.png).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";
import { infoList, makeRecording } from "./recordings.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const pagePath = process.env.QUOBREL_PAGE || join(root, "build-web/index.html");
const toolPath = process.env.QUOBREL_TOOL || join(root, "build/quobrel");
const browserPath = process.env.QUOBREL_CHROMIUM || "/usr/bin/chromium";
const screenshotPath = process.env.QUOBREL_SCREENSHOT || join(root, "build-web/page-test.png");
const kCleaningTimeout = 120000;

const recordings = [
  { name: "plain.wav", bytes: makeRecording() },
  { name: "mono memo.wav", bytes: makeRecording({ channels: 1 }) },
  { name: "with-list.wav", bytes: makeRecording({ after: [["LIST", infoList("Memo of Tuesday")]] }) },
  { name: "studio-24bit.wav", bytes: makeRecording({ bits: 24 }) },
  { name: "three-tracks.wav", bytes: makeRecording({ channels: 3 }) },
  { name: "forty-tracks.wav", bytes: makeRecording({ channels: 40, seconds: 0.5 }) },
];
const kCleanedBefore = "cleaned before.wav";  // plain.wav as the native tool cleaned it
// Words a browser user cannot act on: a command line, an option.
const kCommandLike = /quobrel |--|\bsox\b|\bffmpeg\b|in\.wav|out\.wav/;

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

let work, browser, page, requestsAfterLoad, firstShown;
const native = new Map();  // name -> the tool's outcome
const shown = new Map();   // name -> what the page shows

// The native tool on a copy of each recording, in a folder of its own so
// that it names the file as the page does; verbose, so that the run's lines
// are printed (a tool without -v prints them anyway).
function runNativeTool(recording, options = []) {
  const folder = join(work, "native" + options.join(""), recording.name);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, recording.name), recording.bytes);
  const tool = (verbose) => spawnSync(toolPath, [...verbose, ...options, "--report", recording.name + ".svg",
                                                 recording.name], { cwd: folder, encoding: "utf8" });
  let run = tool(["-v"]);
  if (run.status === 2) run = tool([]);
  assert.equal(run.error, undefined, `the native tool did not run: ${run.error}`);
  const picturePath = join(folder, recording.name + ".svg");
  return {
    written: run.status === 0,
    stdout: run.stdout,
    stderr: run.stderr,
    sha256: sha256(readFileSync(join(folder, recording.name))),
    picture: existsSync(picturePath) ? readFileSync(picturePath, "utf8") : null,
  };
}

before(async () => {
  assert.ok(existsSync(pagePath), `no page at ${pagePath} (scripts/build-web.sh builds it)`);
  assert.ok(existsSync(toolPath), `no native tool at ${toolPath}`);
  work = mkdtempSync(join(tmpdir(), "quobrel-page-test-"));
  mkdirSync(join(work, "page"));
  for (const recording of recordings) {
    native.set(recording.name, runNativeTool(recording));
    writeFileSync(join(work, "page", recording.name), recording.bytes);
  }
  const cleanedBefore = { name: kCleanedBefore, bytes: readFileSync(join(work, "native", "plain.wav", "plain.wav")) };
  const given = [...recordings, cleanedBefore];
  native.set(kCleanedBefore, runNativeTool(cleanedBefore, ["--again"]));
  writeFileSync(join(work, "page", kCleanedBefore), cleanedBefore.bytes);

  browser = await chromium.launch({ executablePath: browserPath, headless: true, args: ["--no-sandbox"] });
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1100, height: 900 } });
  page = await context.newPage();
  let loaded = false;
  requestsAfterLoad = [];
  context.on("request", (request) => {
    if (loaded) requestsAfterLoad.push(request.url());
  });
  const problems = [];
  page.on("pageerror", (error) => problems.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(message.text());
  });
  await page.goto(pathToFileURL(pagePath).href, { waitUntil: "load" });
  loaded = true;

  // By keyboard: the first Tab reaches the chooser.
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "choose");
  await page.setInputFiles("#choose", given.map((recording) => join(work, "page", recording.name)));
  await page.waitForFunction((count) => document.querySelectorAll("li.file[data-verdict]").length === count,
                             given.length, { timeout: kCleaningTimeout });
  assert.deepEqual(problems, []);
  const showing = async () => {
    const entries = new Map();
    for (const item of await page.$$("li.file")) {
      const entry = await item.evaluate((li) => ({
        name: li.dataset.name,
        verdict: li.dataset.verdict,
        lines: li.querySelector("details pre").textContent,
        messages: li.querySelector(".messages").textContent,
        picture: li.querySelector("img.picture") ? li.querySelector("img.picture").getAttribute("src") : null,
        download: li.querySelector("a.download") ? li.querySelector("a.download").getAttribute("download") : null,
        again: li.querySelector("button.again") ? li.querySelector("button.again").textContent : null,
      }));
      entries.set(entry.name, entry);
    }
    return entries;
  };
  firstShown = (await showing()).get(kCleanedBefore);

  // "Clean again" on the file cleaned before, taken by keyboard.
  await page.focus(`li.file[data-name="${kCleanedBefore}"] button.again`);
  await page.keyboard.press("Enter");
  await page.waitForFunction((name) => {
    const item = [...document.querySelectorAll("li.file")].find((li) => li.dataset.name === name);
    return item && item.dataset.verdict === "done";
  }, kCleanedBefore, { timeout: kCleaningTimeout });
  assert.deepEqual(problems, []);
  for (const [name, entry] of await showing()) shown.set(name, entry);
  // Each download, reached by Tab and taken with Enter.
  for (let presses = 0; presses < 40; ++presses) {
    await page.keyboard.press("Tab");
    const name = await page.evaluate(() =>
      document.activeElement.classList.contains("download") ? document.activeElement.closest("li").dataset.name : null);
    if (name === null || shown.get(name).bytes !== undefined) continue;
    const [download] = await Promise.all([page.waitForEvent("download"), page.keyboard.press("Enter")]);
    shown.get(name).suggested = download.suggestedFilename();
    shown.get(name).bytes = readFileSync(await download.path());
  }
  await page.screenshot({ path: screenshotPath, fullPage: true, clip: { x: 0, y: 0, width: 1100, height: 1400 } });
});

after(async () => {
  if (browser) await browser.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// The clip counts of each channel as the picture's panel titles give them.
function clipCounts(picture) {
  return [...picture.matchAll(/channel, after: (\d+) samples clipped \(([\d.]+ %)\)/g)].map((m) => [m[1], m[2]]);
}

for (const name of [...recordings.map((recording) => recording.name), kCleanedBefore]) {
  test(`${name}: the page's outcome is the native tool's`, () => {
    const expected = native.get(name);
    const got = shown.get(name);
    assert.ok(got, "the page lists the file");
    assert.equal(got.verdict === "done", expected.written, `page: ${got.verdict}; tool: ${expected.stderr}`);
    assert.ok(expected.stdout.includes(got.lines), "the run's lines are the tool's");
    assert.ok(got.messages.trim() !== "", "the page says what happened");
    assert.doesNotMatch(got.messages, kCommandLike, "the messages speak to a browser user");
    if (!expected.written) {
      assert.equal(got.download, null, "nothing to download");
      return;
    }
    assert.equal(got.suggested, name, "the download keeps the file's name");
    assert.equal(sha256(got.bytes), expected.sha256, "the cleaned bytes");
    assert.ok(got.picture && got.picture.startsWith("data:image/svg+xml;charset=utf-8,"));
    assert.equal(decodeURIComponent(got.picture.slice(got.picture.indexOf(",") + 1)), expected.picture, "the picture");
    assert.notEqual(got.lines, "", "the run's lines are shown");
    for (const [count, share] of clipCounts(expected.picture)) {
      assert.ok(got.messages.includes(`${count} `) && got.messages.includes(`(${share})`),
                `the messages give ${count} clipped (${share}): ${got.messages}`);
    }
  });
}

test("a file cleaned before is left as it is and offers to clean it again", () => {
  assert.equal(firstShown.verdict, "skipped");
  assert.equal(firstShown.download, null, "nothing to download");
  assert.equal(firstShown.again, "Clean again");
  assert.match(firstShown.messages, /^This recording carries Quobrel's mark/);
  assert.doesNotMatch(firstShown.messages, kCommandLike);
  assert.equal(shown.get(kCleanedBefore).again, null, "once cleaned again, the button is gone");
});

test("the 24-bit recording is cleaned in its own encoding", () => {
  assert.equal(shown.get("studio-24bit.wav").verdict, "done");
});

test("the recording of three channels is cleaned, a pair and a mono channel", () => {
  assert.equal(shown.get("three-tracks.wav").verdict, "done");
});

test("the recording of forty channels is refused in plain words", () => {
  assert.equal(shown.get("forty-tracks.wav").verdict, "refused");
  assert.match(shown.get("forty-tracks.wav").messages, /^This is a WAV file .*up to 32 channels/);
});

test("no request is made after the page has loaded", () => {
  assert.deepEqual(requestsAfterLoad.filter((url) => !url.startsWith("blob:")), []);
});

test("the page fits a phone-sized window", async () => {
  await page.setViewportSize({ width: 360, height: 740 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, `wider than the window by ${overflow} px`);
});
