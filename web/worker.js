// SPDX-License-Identifier: MIT
// The page's worker: one file per worker. It starts the module as soon as
// the page hands over its compiled WebAssembly code (so nothing is fetched,
// and the page may start a worker before a file is chosen), reads the file, hands it to the module's in-memory file system under its own
// name (without a copy), cleans it in place (quobrel_web_clean, once more
// when the page asks again), and posts back the progress and the run's
// lines as they come (the module's standard output), then the messages for
// the page (its standard error), the picture and the cleaned bytes. A file
// the module does not read itself (a compressed format) comes back as
// "decode": the page decodes it with the browser's decoder (which a worker
// has not) and sends its samples again, which the module brings to 16 bits,
// cleans and writes into a new 16-bit WAV file (quobrel_web_clean_decoded).
// The build puts the module's loader (createQuobrelModule) before this.
"use strict";
const kWorkFolder = "/recordings";
const kPictureName = ".quobrel-report.svg";
const kVerdicts = ["done", "skipped", "refused", "failed", "decode"];  // quobrel_web_clean's results
const kDecodedName = "decoded.wav";
const kProgressSteps = 200;  // at most this many progress messages a file

// A name the in-memory file system holds as one file in the work folder.
function fileNameFor(name) {
  const plain = String(name).replace(/[/\u0000]/g, "_");
  return plain === "" || plain === "." || plain === ".." || plain === kPictureName ? "recording.wav" : plain;
}

// The bytes of a file of the in-memory file system: a view of its own
// storage when that is not the module's memory (no copy), else a copy.
function fileBytes(quobrel, path) {
  const contents = quobrel.FS.lookupPath(path).node.contents;
  const length = quobrel.FS.stat(path).size;
  if (contents instanceof Uint8Array && contents.byteOffset === 0 && contents.length >= length &&
      contents.buffer !== quobrel.HEAPU8.buffer) {
    return contents.subarray(0, length);
  }
  return quobrel.FS.readFile(path);
}

function readIfThere(read) {
  try {
    return read();
  } catch (error) {
    return null;
  }
}

let messages = "";
let lastStep = -1;
let takeModule;
const moduleGiven = new Promise((resolve) => {
  takeModule = resolve;
});

// Starts the module from its compiled code, which the page hands over as
// soon as the worker exists, before any file is chosen.
function start({ module, error }) {
  return new Promise((resolve, reject) => {
    if (!module) throw new Error(error || "the page has no module");
    createQuobrelModule({
      instantiateWasm: (imports, receive) => {
        WebAssembly.instantiate(module, imports).then((instance) => receive(instance, module), reject);
        return {};
      },
      print: (text) => self.postMessage({ kind: "line", text: text + "\n" }),
      printErr: (text) => {
        messages += text + "\n";
      },
      quobrelProgress: (done) => {
        const step = Math.floor(done * kProgressSteps);
        if (step !== lastStep) {
          lastStep = step;
          self.postMessage({ kind: "progress", done });
        }
      },
    }).then(resolve, reject);
  });
}
const started = moduleGiven.then(start);
started.catch(() => {});  // reported when a file comes

async function clean(file, again) {
  // The module may still be starting while the file is read.
  const [quobrel, bytes] = await Promise.all([started, file.arrayBuffer()]);
  const fileName = fileNameFor(file.name);
  quobrel.FS.mkdir(kWorkFolder);
  quobrel.FS.chdir(kWorkFolder);
  quobrel.FS.writeFile(fileName, new Uint8Array(bytes), { canOwn: true });
  const result = quobrel.ccall("quobrel_web_clean", "number", ["string", "string", "number"],
                               [fileName, kPictureName, again ? 1 : 0]);
  const verdict = kVerdicts[result] || "failed";
  const cleaned = verdict === "done" ? readIfThere(() => fileBytes(quobrel, fileName)) : null;
  const picture = verdict === "done" ? readIfThere(() => quobrel.FS.readFile(kPictureName, { encoding: "utf8" })) : null;
  self.postMessage({ kind: "result", verdict, messages, picture, bytes: cleaned },
                   cleaned ? [cleaned.buffer] : []);
}

// Samples the browser decoded: one Float32Array a channel, all of the same
// length, copied into the module's memory one after the other.
async function cleanDecoded(channels, rate) {
  const quobrel = await started;
  const frames = channels.length > 0 ? channels[0].length : 0;
  const at = quobrel._malloc(Math.max(1, frames * channels.length * 4));
  if (at === 0) throw new Error("the browser could not give this page enough memory for the recording");
  try {
    channels.forEach((samples, channel) => quobrel.HEAPF32.set(samples, at / 4 + channel * frames));
    if (!quobrel.FS.analyzePath(kWorkFolder).exists) quobrel.FS.mkdir(kWorkFolder);
    quobrel.FS.chdir(kWorkFolder);
    const result = quobrel.ccall("quobrel_web_clean_decoded", "number",
                                 ["number", "number", "number", "number", "string", "string"],
                                 [at, frames, channels.length, rate, kDecodedName, kPictureName]);
    const verdict = kVerdicts[result] || "failed";
    const cleaned = verdict === "done" ? readIfThere(() => fileBytes(quobrel, kDecodedName)) : null;
    const picture = verdict === "done" ? readIfThere(() => quobrel.FS.readFile(kPictureName, { encoding: "utf8" })) : null;
    self.postMessage({ kind: "result", verdict, messages, picture, bytes: cleaned }, cleaned ? [cleaned.buffer] : []);
  } finally {
    quobrel._free(at);
  }
}

self.onmessage = (event) => {
  const message = event.data;
  if (message.kind === "start") {
    takeModule(message);
    return;
  }
  const work = message.kind === "clean-decoded" ? cleanDecoded(message.channels, message.rate)
                                                 : clean(message.file, message.again === true);
  work.catch((error) => self.postMessage({
    kind: "result", verdict: "failed", messages: `The file could not be cleaned here: ${error.message || error}\n`,
    picture: null, bytes: null }));
};
