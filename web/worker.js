// SPDX-License-Identifier: MIT
// The page's worker: one file per worker. It starts the module (its
// WebAssembly code handed over by the page, so nothing is fetched), writes
// the file under its own name into the module's in-memory file system,
// cleans it in place as the quobrel tool does (quobrel_web_clean), and
// posts back the run's lines as they come (the tool's standard output), the
// tool's messages (its standard error), the picture and the cleaned bytes.
// The build puts the module's loader (createQuobrelModule) before this.
"use strict";
const kWorkFolder = "/recordings";
const kPictureName = ".quobrel-report.svg";
const kVerdicts = ["done", "refused", "failed"];  // quobrel_web_clean's results

// A name the in-memory file system holds as one file in the work folder.
function fileNameFor(name) {
  const plain = String(name).replace(/[/\u0000]/g, "_");
  return plain === "" || plain === "." || plain === ".." || plain === kPictureName ? "recording.wav" : plain;
}

function readIfThere(quobrel, path, options) {
  try {
    return quobrel.FS.readFile(path, options);
  } catch (error) {
    return null;
  }
}

self.onmessage = async (event) => {
  const { name, bytes, module } = event.data;
  let messages = "";
  const quobrel = await createQuobrelModule({
    wasmBinary: module,
    print: (text) => self.postMessage({ kind: "line", text: text + "\n" }),
    printErr: (text) => {
      messages += text + "\n";
    },
  });
  const fileName = fileNameFor(name);
  quobrel.FS.mkdir(kWorkFolder);
  quobrel.FS.chdir(kWorkFolder);
  quobrel.FS.writeFile(fileName, new Uint8Array(bytes));
  const result = quobrel.ccall("quobrel_web_clean", "number", ["string", "string"], [fileName, kPictureName]);
  const verdict = kVerdicts[result] || "failed";
  const cleaned = verdict === "done" ? readIfThere(quobrel, fileName) : null;
  const picture = verdict === "done" ? readIfThere(quobrel, kPictureName, { encoding: "utf8" }) : null;
  self.postMessage({ kind: "result", verdict, messages, picture, bytes: cleaned ? cleaned.buffer : null },
                   cleaned ? [cleaned.buffer] : []);
};
