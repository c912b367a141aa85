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
// Files the module does not read itself take the browser's decoder: an
// MP3, an M4A (AAC) and a mono Opus file made here with ffmpeg. Each card
// says so and has a player for the original and the cleaned audio; the
// download, "NAME (cleaned).wav", is compared with the native tool's
// `quobrel NAME NAME.wav`. The browser's decoders are its own build, not
// Debian's libraries, so the audio is equal only where the decoders agree:
// the test requires equality where it holds (kDecodedEqual) and otherwise
// prints the largest sample difference and the share of samples that
// differ.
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
// The compressed files, made by ffmpeg from plain.wav; equal: whether the
// browser's decoder gives exactly the tool's samples, as measured with
// Debian's chromium 156 and FFmpeg 5.1: for none of them. The MP3
// is the same length with 0.36 % of the cleaned samples off by at most 14;
// the M4A is 1776 samples shorter in the browser (it trims the encoder's
// padding, FFmpeg 5.1 keeps it), which moves the levels the chain finds
// (correlation 0.997, level 4 % apart); the Opus file is decoded by
// libopus in the browser and FFmpeg's own decoder in the tool (correlation
// 0.95). The test prints the figures each run.
const decoded = [
  { name: "memo.mp3", make: ["-c:a", "libmp3lame", "-b:a", "96k"], format: "MP3", equal: false },
  { name: "memo.m4a", make: ["-c:a", "aac", "-b:a", "96k"], format: "AAC", equal: false },
  { name: "voice.opus", make: ["-ac", "1", "-c:a", "libopus", "-b:a", "32k"], format: "Opus", equal: false },
  // FLAC: the module is built without libFLAC; a 16-bit stream decodes
  // exactly in the browser as in the tool.
  { name: "memo.flac", make: ["-c:a", "flac"], format: "FLAC", equal: true },
];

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
  mkdirSync(join(work, "decoded"));
  writeFileSync(join(work, "decoded", "plain.wav"), recordings[0].bytes);
  for (const file of decoded) {
    const made = spawnSync("ffmpeg", ["-nostdin", "-v", "error", "-y", "-i", "plain.wav", ...file.make, file.name],
                           { cwd: join(work, "decoded"), encoding: "utf8" });
    assert.equal(made.status, 0, `ffmpeg made no ${file.name}: ${made.stderr}`);
    const run = spawnSync(toolPath, [file.name, file.name + ".wav"], { cwd: join(work, "decoded"), encoding: "utf8" });
    assert.equal(run.status, 0, `the native tool: ${run.stderr}`);
    native.set(file.name, { wav: readFileSync(join(work, "decoded", file.name + ".wav")) });
    copyFileSync(join(work, "decoded", file.name), join(work, "page", file.name));
    given.push({ name: file.name });
  }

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
        route: li.querySelector(".route").textContent,
        players: [...li.querySelectorAll("figure.player audio")].map((audio) => audio.closest("figure").className),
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
  // Each download, reached by Tab and taken with Enter (past the players'
  // controls).
  const downloads = await page.$$eval("a.download", (links) => links.length);
  let taken = 0;
  for (let presses = 0; presses < 400 && taken < downloads; ++presses) {
    await page.keyboard.press("Tab");
    const name = await page.evaluate(() =>
      document.activeElement.classList.contains("download") ? document.activeElement.closest("li").dataset.name : null);
    if (name === null || shown.get(name).bytes !== undefined) continue;
    const [download] = await Promise.all([page.waitForEvent("download"), page.keyboard.press("Enter")]);
    shown.get(name).suggested = download.suggestedFilename();
    shown.get(name).bytes = readFileSync(await download.path());
    taken += 1;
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

// The most samples the page's audio is shifted against the tool's when
// looking for the best alignment (interleaved samples: 2048 stereo frames).
const kMostLag = 4096;

// The 16-bit samples of a WAV file's data chunk.
function wavSamples(bytes) {
  for (let at = 12; at + 8 <= bytes.length;) {
    const size = bytes.readUInt32LE(at + 4);
    if (bytes.toString("latin1", at, at + 4) === "data") {
      const samples = new Int16Array(size / 2);
      for (let i = 0; i < samples.length; ++i) samples[i] = bytes.readInt16LE(at + 8 + 2 * i);
      return samples;
    }
    at += 8 + size + (size % 2);
  }
  return new Int16Array(0);
}

for (const file of decoded) {
  test(`${file.name}: the browser decodes it, the module cleans it into a new WAV file`, () => {
    const got = shown.get(file.name);
    assert.ok(got, "the page lists the file");
    assert.equal(got.verdict, "done", got.messages);
    assert.match(got.route, new RegExp(`^Decoded by your browser \\(${file.format}, \\d+ Hz\\)`));
    assert.deepEqual(got.players, ["player original", "player cleaned"]);
    const stem = file.name.replace(/\.[^.]*$/, "");
    assert.equal(got.download, `${stem} (cleaned).wav`);
    assert.equal(got.suggested, `${stem} (cleaned).wav`);
    assert.doesNotMatch(got.messages, kCommandLike);
    const page = wavSamples(got.bytes);
    const tool = wavSamples(native.get(file.name).wav);
    // Sample by sample, the page's sample i against the tool's i + lag.
    const compare = (lag) => {
      let differing = 0, largest = 0, count = 0;
      for (let i = Math.max(0, -lag); i < page.length && i + lag < tool.length; ++i, ++count) {
        const difference = Math.abs(page[i] - tool[i + lag]);
        if (difference !== 0) differing += 1;
        largest = Math.max(largest, difference);
      }
      return { lag, differing, largest, share: count === 0 ? 0 : (100 * differing) / count };
    };
    const straight = compare(0);
    const { differing, largest } = straight;
    // Where the decoders trim a different delay, the best alignment too.
    let best = straight;
    for (let lag = -kMostLag; lag <= kMostLag; ++lag) {
      const tried = compare(lag);
      if (tried.share < best.share) best = tried;
    }
    // How alike the two are beyond a gain: their correlation.
    let cross = 0, pagePower = 0, toolPower = 0;
    for (let i = 0; i < Math.min(page.length, tool.length); ++i) {
      cross += page[i] * tool[i];
      pagePower += page[i] * page[i];
      toolPower += tool[i] * tool[i];
    }
    const correlation = cross / Math.sqrt(pagePower * toolPower || 1);
    console.log(`# ${file.name}: correlation ${correlation.toFixed(4)}, level (RMS) page/tool ` +
                `${Math.sqrt(pagePower / (toolPower || 1)).toFixed(4)}`);
    console.log(`# ${file.name}: page ${page.length} samples, tool ${tool.length}; largest difference ${largest}, ` +
                `${straight.share.toFixed(3)} % of the samples differ; best aligned (the page's sample i against ` +
                `the tool's i ${best.lag >= 0 ? "+" : "-"} ${Math.abs(best.lag)}): largest ${best.largest}, ` +
                `${best.share.toFixed(3)} % differ`);
    if (file.equal) {
      assert.equal(page.length, tool.length, "the same length as the tool's");
      assert.equal(differing, 0, `the tool's audio (largest difference ${largest})`);
    }
  });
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
