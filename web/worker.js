// SPDX-License-Identifier: MIT
// The page's worker: one file per worker. It starts the module (its
// WebAssembly code handed over by the page, so nothing is fetched), reads
// the file, hands it to the module's in-memory file system under its own
// name (without a copy), cleans it in place as the quobrel tool does
// (quobrel_web_clean), and posts back the progress and the run's lines as
// they come (the tool's standard output), then the tool's messages (its
// standard error), the picture and the cleaned bytes.
// The build puts the module's loader (createQuobrelModule) before this.
"use strict";
const kWorkFolder = "/recordings";
const kPictureName = ".quobrel-report.svg";
const kVerdicts = ["done", "skipped", "refused", "failed"];  // quobrel_web_clean's results
const kProgressSteps = 200;  // at most this many progress messages a file

// A name the in-memory file system holds as one file in the work folder.
function fileNameFor(name) {
  const plain = String(name).replace(/[/\u0000]/g, "_");
  return plain === "" || plain === "." || plain === ".." || plain === kPictureName ? "recording.wav" : plain;
}

// The bytes of a file of the in-memory file system: its own storage when
// that is exactly the file (no copy), else a copy.
function fileBytes(quobrel, path) {
  const contents = quobrel.FS.lookupPath(path).node.contents;
  const length = quobrel.FS.stat(path).size;
  if (contents instanceof Uint8Array && contents.byteOffset === 0 && contents.buffer.byteLength === length &&
      contents.buffer !== quobrel.HEAPU8.buffer) {
    return contents;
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

async function clean({ file, module }) {
  let messages = "";
  let lastStep = -1;
  // The module starts while the file is read.
  const [quobrel, bytes] = await Promise.all([
    createQuobrelModule({
      wasmBinary: module,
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
    }),
    file.arrayBuffer(),
  ]);
  const fileName = fileNameFor(file.name);
  quobrel.FS.mkdir(kWorkFolder);
  quobrel.FS.chdir(kWorkFolder);
  quobrel.FS.writeFile(fileName, new Uint8Array(bytes), { canOwn: true });
  const result = quobrel.ccall("quobrel_web_clean", "number", ["string", "string"], [fileName, kPictureName]);
  const verdict = kVerdicts[result] || "failed";
  const cleaned = verdict === "done" ? readIfThere(() => fileBytes(quobrel, fileName)) : null;
  const picture = verdict === "done" ? readIfThere(() => quobrel.FS.readFile(kPictureName, { encoding: "utf8" })) : null;
  self.postMessage({ kind: "result", verdict, messages, picture, bytes: cleaned ? cleaned.buffer : null },
                   cleaned ? [cleaned.buffer] : []);
}

self.onmessage = (event) => {
  clean(event.data).catch((error) => self.postMessage({
    kind: "result", verdict: "failed", messages: `The file could not be cleaned here: ${error.message || error}\n`,
    picture: null, bytes: null }));
};
