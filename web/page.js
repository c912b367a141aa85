// SPDX-License-Identifier: MIT
// The page's own script: takes the chosen or dropped files, cleans each in
// a Web Worker made from the source embedded in the page (so that it works
// from file:// too), and shows per file its progress, the run's lines in a
// fold-out, the module's messages (how much was clipped, or why a file was
// not cleaned), the before/after picture and a download of the cleaned file
// under its own name; a file that was cleaned already gets a button that
// cleans it once more. All the cleaning is the module's; this script only
// moves bytes and text between the worker and the page.
//
// A file the module does not read itself (MP3, M4A/AAC, Opus, Vorbis, ...)
// is decoded here by the browser's own decoder (a worker has none):
// decodeAudioData on an OfflineAudioContext made at the rate the decoder
// gives out, read from the file's header (48 kHz for Opus whatever its
// header's input rate says), so that nothing is resampled; its samples go
// back to the worker, whose module cleans them into a 16-bit WAV file,
// offered as "NAME (cleaned).wav". Each card says which way its file went
// and has a player for the original and one for the cleaned audio.
"use strict";
(() => {
  const kMostWorkersAtOnce = Math.max(1, Math.min(navigator.hardwareConcurrency || 2, 4));
  const workerSource = document.getElementById("worker-source").textContent;
  const workerUrl = URL.createObjectURL(new Blob([workerSource], { type: "text/javascript" }));
  const moduleBytes = Uint8Array.from(atob(document.getElementById("module-wasm").textContent.trim()),
                                      (c) => c.charCodeAt(0));
  // Compiled once; every worker gets the compiled module.
  const compiled = WebAssembly.compile(moduleBytes);
  const list = document.getElementById("files");
  const chooser = document.getElementById("choose");
  const drop = document.getElementById("drop");
  const waiting = [];
  let running = 0;
  let spare = null;  // a worker started ahead, its module ready for the next file
  // A file whose decoder's rate is not in its header is decoded at this
  // rate, which the browser resamples to (the card says so).
  const kFallbackRate = 48000;
  const kOpusRate = 48000;  // Opus decoders always give 48 kHz
  const kMp3Rates = [[11025, 12000, 8000], null, [22050, 24000, 16000], [44100, 48000, 32000]];  // by version bits
  const kHeaderSearchBytes = 1 << 20;

  const text = (bytes, at, length) => String.fromCharCode(...bytes.subarray(at, at + length));
  const big = (bytes, at, length) => bytes.subarray(at, at + length).reduce((value, byte) => value * 256 + byte, 0);
  const little = (bytes, at, length) => big(bytes.slice(at, at + length).reverse(), 0, length);
  function find(bytes, word, from = 0) {
    const end = Math.min(bytes.length, kHeaderSearchBytes) - word.length;
    for (let at = from; at <= end; ++at) {
      let match = true;
      for (let i = 0; i < word.length && match; ++i) match = bytes[at + i] === word.charCodeAt(i);
      if (match) return at;
    }
    return -1;
  }

  // The rate the browser's decoder gives for a file, from its header, and
  // the format's name; null when the header says nothing known.
  function decoderRate(bytes) {
    if (text(bytes, 0, 4) === "OggS" || find(bytes, "OpusHead") >= 0) {
      if (find(bytes, "OpusHead") >= 0) return { format: "Opus", rate: kOpusRate };
      const vorbis = find(bytes, "\x01vorbis");
      if (vorbis >= 0) return { format: "Vorbis", rate: little(bytes, vorbis + 12, 4) };
    }
    if (text(bytes, 0, 4) === "fLaC") return { format: "FLAC", rate: big(bytes, 18, 3) >> 4 };
    const sampleEntry = find(bytes, "mp4a");
    if (text(bytes, 4, 4) === "ftyp" && sampleEntry >= 0) {
      return { format: "AAC", rate: big(bytes, sampleEntry + 4 + 24, 2) };
    }
    let at = 0;
    if (text(bytes, 0, 3) === "ID3") {
      at = 10 + ((bytes[6] & 0x7f) << 21 | (bytes[7] & 0x7f) << 14 | (bytes[8] & 0x7f) << 7 | (bytes[9] & 0x7f));
    }
    for (const end = Math.min(bytes.length - 4, at + 65536); at < end; ++at) {
      if (bytes[at] !== 0xff || (bytes[at + 1] & 0xe0) !== 0xe0) continue;
      const rates = kMp3Rates[(bytes[at + 1] >> 3) & 3];
      const layer = (bytes[at + 1] >> 1) & 3;
      const index = (bytes[at + 2] >> 2) & 3;
      if (rates && layer !== 0 && index !== 3) return { format: layer === 1 ? "MP3" : "MPEG audio", rate: rates[index] };
    }
    return null;
  }

  // The file decoded by the browser: its channels' samples and the rate.
  async function decodeHere(entry) {
    const bytes = new Uint8Array(await entry.file.arrayBuffer());
    const found = decoderRate(bytes);
    const rate = found && found.rate >= 3000 && found.rate <= 768000 ? found.rate : kFallbackRate;
    const context = new OfflineAudioContext(1, 1, rate);
    const audio = await context.decodeAudioData(bytes.buffer);
    const channels = [];
    for (let channel = 0; channel < audio.numberOfChannels; ++channel) channels.push(audio.getChannelData(channel).slice());
    entry.route = found && found.rate === rate
      ? `Decoded by your browser (${found.format}, ${rate} Hz), then cleaned here into a new WAV file.`
      : `Decoded by your browser and resampled to ${rate} Hz (the file does not say its own rate), then cleaned ` +
        "here into a new WAV file.";
    return { channels, rate };
  }

  function element(tag, className, text) {
    const made = document.createElement(tag);
    if (className) made.className = className;
    if (text !== undefined) made.textContent = text;
    return made;
  }

  // One entry of the list: everything the page shows about one file.
  function addEntry(file) {
    const item = element("li", "file");
    item.dataset.name = file.name;
    item.append(element("h2", "", file.name));
    const progress = element("progress");
    progress.max = 1;
    progress.value = 0;
    progress.setAttribute("aria-label", "Progress of " + file.name);
    const status = element("p", "status", "Waiting");
    const messages = element("p", "messages");
    const route = element("p", "route");
    const details = element("details", "lines");
    details.append(element("summary", "", "What the clean-up did, step by step"));
    const lines = element("pre");
    details.append(lines);
    item.append(progress, status, route, messages, details);
    list.append(item);
    return { file, item, progress, status, route: null, routeLine: route, messages, details, lines, again: false,
             shown: [] };
  }

  const kVerdictLines = {
    done: "Cleaned",
    skipped: "Already cleaned",
    refused: "Not cleaned: this file cannot be cleaned here",
    failed: "Not cleaned",
  };

  // Back to "waiting" for another run of the same file.
  function reset(entry) {
    for (const shown of entry.shown) {
      if (shown.href && shown.href.startsWith("blob:")) URL.revokeObjectURL(shown.href);
      shown.remove();
    }
    entry.shown = [];
    delete entry.item.dataset.verdict;
    entry.status.className = "status";
    entry.status.textContent = "Waiting";
    entry.messages.textContent = "";
    entry.routeLine.textContent = "";
    entry.route = null;
    entry.lines.textContent = "";
    entry.progress.value = 0;
  }

  function finish(entry, result) {
    entry.progress.value = 1;
    entry.item.dataset.verdict = result.verdict;
    entry.status.textContent = kVerdictLines[result.verdict];
    entry.status.classList.add(result.verdict);
    entry.messages.textContent = result.messages;
    entry.routeLine.textContent = entry.route || "Read by the cleaner itself, as it is.";
    entry.details.hidden = entry.lines.textContent === "";  // stopped before the run began
    const show = (made) => {
      entry.shown.push(made);
      entry.item.append(made);
      return made;
    };
    if (result.picture) {
      const picture = show(element("img", "picture"));
      picture.src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(result.picture);
      picture.alt = "The waveform of " + entry.file.name + " before and after the clean-up";
    }
    // A player for the original, and one for the cleaned audio.
    const player = (className, label, blob) => {
      const figure = show(element("figure", "player " + className));
      figure.append(element("figcaption", "", label));
      const audio = element("audio");
      audio.controls = true;
      audio.preload = "metadata";
      audio.src = URL.createObjectURL(blob);
      audio.setAttribute("aria-label", label + ": " + entry.file.name);
      figure.append(audio);
      figure.href = audio.src;  // revoked with the card's other links
    };
    player("original", "Original", entry.file);
    if (result.bytes) {
      const cleaned = new Blob([result.bytes], { type: "audio/wav" });
      player("cleaned", "Cleaned", cleaned);
      // A decoded file becomes a new WAV file of its own name.
      const name = entry.route ? entry.file.name.replace(/\.[^.]*$/, "") + " (cleaned).wav" : entry.file.name;
      const link = show(element("a", "download", "Download " + name));
      link.href = URL.createObjectURL(cleaned);
      link.download = name;
    }
    if (result.verdict === "skipped") {
      const again = show(element("button", "again", "Clean again"));
      again.type = "button";
      again.addEventListener("click", () => {
        reset(entry);
        entry.again = true;
        waiting.push(entry);
        next();
      });
    }
  }

  function startWorker() {
    const worker = new Worker(workerUrl);
    compiled.then((module) => worker.postMessage({ kind: "start", module }),
                  (error) => worker.postMessage({ kind: "start", module: null, error: String(error.message || error) }));
    return worker;
  }

  function clean(entry) {
    running += 1;
    entry.status.textContent = "Cleaning";
    entry.progress.removeAttribute("value");  // moving until the worker tells how far it is
    const worker = spare || startWorker();
    spare = null;
    const done = (result) => {
      worker.terminate();
      finish(entry, result);
      running -= 1;
      if (!spare) spare = startWorker();
      next();
    };
    // Not a file the module reads: the browser decodes it, the same worker
    // cleans its samples.
    const decodeThenClean = () => decodeHere(entry).then(({ channels, rate }) => {
      worker.postMessage({ kind: "clean-decoded", channels, rate }, channels.map((samples) => samples.buffer));
    }, (error) => done({ verdict: "refused", picture: null, bytes: null,
                         messages: "This file is not a WAV recording, and this browser cannot play it either " +
                                   `(${error.message || error}), so it cannot be cleaned here.` }));
    worker.onmessage = (event) => {
      const message = event.data;
      if (message.kind === "line") entry.lines.textContent += message.text;
      else if (message.kind === "progress") entry.progress.value = message.done;
      else if (message.kind === "result" && message.verdict === "decode") decodeThenClean();
      else if (message.kind === "result") done(message);
    };
    worker.onerror = (event) => {
      event.preventDefault();
      done({ verdict: "failed", messages: String(event.message || "the worker stopped"), picture: null, bytes: null });
    };
    worker.postMessage({ kind: "clean", file: entry.file, again: entry.again });
  }

  function next() {
    while (running < kMostWorkersAtOnce && waiting.length > 0) clean(waiting.shift());
  }

  function take(files) {
    for (const file of files) waiting.push(addEntry(file));
    next();
  }

  spare = startWorker();

  chooser.addEventListener("change", () => {
    take(Array.from(chooser.files));
    chooser.value = "";
  });
  for (const name of ["dragenter", "dragover"]) {
    drop.addEventListener(name, (event) => {
      event.preventDefault();
      drop.classList.add("over");
    });
  }
  for (const name of ["dragleave", "drop"]) drop.addEventListener(name, () => drop.classList.remove("over"));
  drop.addEventListener("drop", (event) => {
    event.preventDefault();
    take(Array.from(event.dataTransfer.files));
  });
  // A file dropped beside the zone must not make the browser open it.
  window.addEventListener("dragover", (event) => event.preventDefault());
  window.addEventListener("drop", (event) => event.preventDefault());
})();
