// SPDX-License-Identifier: MIT
// Small WAV files for the page's tests, made from integers (the same bytes
// on every machine): a voice-like mix of tones and noise with a DC bias,
// as 16-bit or 24-bit PCM of any number of channels (the tool refuses more
// than 32),
// optionally followed by a LIST chunk after the audio.
const kRate = 44100;

function chunk(id, body) {
  const head = Buffer.alloc(8);
  head.write(id, 0, "ascii");
  head.writeUInt32LE(body.length, 4);
  const pad = body.length % 2 === 1 ? Buffer.alloc(1) : Buffer.alloc(0);
  return Buffer.concat([head, body, pad]);
}

// A deterministic sample source: tones, a slow envelope, some noise.
function* voice(frames, channels) {
  let seed = 12345;
  for (let frame = 0; frame < frames; ++frame) {
    const envelope = 0.35 + 0.3 * Math.sin((2 * Math.PI * frame) / (kRate * 0.7));
    for (let channel = 0; channel < channels; ++channel) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      const noise = ((seed >>> 16) & 0x7fff) / 0x7fff - 0.5;
      const tone = Math.sin((2 * Math.PI * (180 + 40 * channel) * frame) / kRate) +
                   0.4 * Math.sin((2 * Math.PI * 2300 * frame) / kRate);
      yield Math.round(9000 * envelope * tone + 1800 * noise) + 300 - 200 * channel;
    }
  }
}

// A RIFF/WAVE file: bits 16 or 24, any number of channels, seconds of audio,
// extra chunks ([id, body bytes]) after the data chunk.
export function makeRecording({ channels = 2, bits = 16, seconds = 2, after = [] } = {}) {
  const frames = Math.round(seconds * kRate);
  const bytesPerSample = bits / 8;
  const format = Buffer.alloc(16);
  format.writeUInt16LE(1, 0);
  format.writeUInt16LE(channels, 2);
  format.writeUInt32LE(kRate, 4);
  format.writeUInt32LE(kRate * channels * bytesPerSample, 8);
  format.writeUInt16LE(channels * bytesPerSample, 12);
  format.writeUInt16LE(bits, 14);
  const data = Buffer.alloc(frames * channels * bytesPerSample);
  let at = 0;
  for (const sample of voice(frames, channels)) {
    const clamped = Math.max(-32768, Math.min(32767, sample));
    if (bits === 16) data.writeInt16LE(clamped, at);
    else data.writeIntLE(clamped * 256, at, 3);
    at += bytesPerSample;
  }
  const body = Buffer.concat([Buffer.from("WAVE"), chunk("fmt ", format), chunk("data", data),
                              ...after.map(([id, body]) => chunk(id, body))]);
  return chunk("RIFF", body);
}

// A LIST/INFO chunk body naming the recording.
export function infoList(title) {
  const name = Buffer.from(title + "\0");
  const item = chunk("INAM", name);
  return Buffer.concat([Buffer.from("INFO"), item]);
}
