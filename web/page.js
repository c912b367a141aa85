// SPDX-License-Identifier: MIT
// The page's own script: takes the chosen or dropped files, cleans each in
// a Web Worker made from the source embedded in the page (so that it works
// from file:// too), and shows per file its progress, the run's lines in a
// fold-out, the module's messages (how much was clipped, or why a file was
// not cleaned), the before/after picture and a download of the cleaned file
// under its own name; a file that was cleaned already gets a button that
// cleans it once more. All the cleaning is the module's; this script only
// moves bytes and text between the worker and the page.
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
    const details = element("details", "lines");
    details.append(element("summary", "", "What the clean-up did, step by step"));
    const lines = element("pre");
    details.append(lines);
    item.append(progress, status, messages, details);
    list.append(item);
    return { file, item, progress, status, messages, details, lines, again: false, shown: [] };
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
    entry.lines.textContent = "";
    entry.progress.value = 0;
  }

  function finish(entry, result) {
    entry.progress.value = 1;
    entry.item.dataset.verdict = result.verdict;
    entry.status.textContent = kVerdictLines[result.verdict];
    entry.status.classList.add(result.verdict);
    entry.messages.textContent = result.messages;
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
    if (result.bytes) {
      const link = show(element("a", "download", "Download " + entry.file.name));
      link.href = URL.createObjectURL(new Blob([result.bytes], { type: "audio/wav" }));
      link.download = entry.file.name;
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
    worker.onmessage = (event) => {
      const message = event.data;
      if (message.kind === "line") entry.lines.textContent += message.text;
      else if (message.kind === "progress") entry.progress.value = message.done;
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
