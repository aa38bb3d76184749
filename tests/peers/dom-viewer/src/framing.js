// The control channel's framing: a JSON message travels as text frames [id, index, count, chunk]
// of at most 8,000 UTF-16 code units of chunk, a binary packet as frames behind a 12-byte
// big-endian header (id, index, count). Binary packets hold a length-prefixed JSON head and blobs.

export const CHUNK_UNITS = 8000;
export const MAX_FRAMES = 8192;
export const MAX_MESSAGE_BYTES = 33554432;

// Cuts a text into chunks of at most CHUNK_UNITS code units without splitting a character.
export function splitMessage(text) {
  const chunks = [];
  let start = 0;
  while (start < text.length) {
    let end = Math.min(start + CHUNK_UNITS, text.length);
    const last = text.charCodeAt(end - 1);
    if (end < text.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
    chunks.push(text.slice(start, end));
    start = end;
  }
  if (chunks.length === 0) chunks.push("");
  return chunks;
}

// Puts inbound text frames together; accept() returns the parsed message once complete.
export class TextFrames {
  constructor() {
    this.partial = null;
  }

  accept(frameText) {
    const frame = JSON.parse(frameText);
    if (!Array.isArray(frame) || frame.length !== 4 || typeof frame[3] !== "string" ||
        !frame.slice(0, 3).every((n) => Number.isSafeInteger(n) && n >= 0)) {
      throw new Error("invalid frame");
    }
    const [id, index, count, chunk] = frame;
    if (count === 0 || count > MAX_FRAMES || chunk.length > CHUNK_UNITS) throw new Error("invalid frame");
    if (index > 0) {
      if (!this.partial) throw new Error("missing frame");
      const p = this.partial;
      if (p.id !== id || p.next !== index || p.count !== count) throw new Error("frame order");
    } else {
      if (this.partial) throw new Error("interleaved frame");
      this.partial = { id, next: 0, count, chunks: [] };
    }
    this.partial.chunks.push(chunk);
    this.partial.next = index + 1;
    if (this.partial.next < count) return undefined;
    const text = this.partial.chunks.join("");
    this.partial = null;
    return JSON.parse(text);
  }
}

// Puts inbound binary frames together; accept() returns the packet's bytes once complete.
export class BinaryFrames {
  constructor() {
    this.partial = null;
  }

  accept(buffer) {
    const bytes = new Uint8Array(buffer);
    if (bytes.length < 13) throw new Error("invalid binary frame");
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const id = view.getUint32(0);
    const index = view.getUint32(4);
    const count = view.getUint32(8);
    if (count === 0) throw new Error("invalid binary frame");
    if (index === 0) {
      this.partial = { id, count, next: 0, pieces: [], size: 0 };
    } else if (!this.partial || this.partial.id !== id || this.partial.next !== index ||
               this.partial.count !== count) {
      throw new Error("binary frame order");
    }
    const piece = bytes.subarray(12);
    this.partial.pieces.push(piece);
    this.partial.size += piece.length;
    this.partial.next = index + 1;
    if (this.partial.size > MAX_MESSAGE_BYTES) throw new Error("binary message size");
    if (this.partial.next < count) return undefined;
    const out = new Uint8Array(this.partial.size);
    let at = 0;
    for (const p of this.partial.pieces) {
      out.set(p, at);
      at += p.length;
    }
    this.partial = null;
    return out;
  }
}

// A binary packet: 4-byte big-endian length of the JSON head, the head, then the blobs; the head
// names blob i as {"$bytes": i, "length": n}. Returns the head with the blobs in their places.
export function decodePacket(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.length < 4) throw new Error("short packet");
  const headLength = view.getUint32(0);
  if (4 + headLength > bytes.length) throw new Error("short packet");
  const head = JSON.parse(new TextDecoder().decode(bytes.subarray(4, 4 + headLength)));
  const blobs = [];
  const collect = (value) => {
    if (Array.isArray(value)) value.forEach(collect);
    else if (value && typeof value === "object") {
      if (Number.isSafeInteger(value.$bytes) && Number.isSafeInteger(value.length)) blobs.push(value);
      else Object.values(value).forEach(collect);
    }
  };
  collect(head);
  blobs.sort((a, b) => a.$bytes - b.$bytes);
  const offsets = new Map();
  let at = 4 + headLength;
  for (const ref of blobs) {
    if (offsets.has(ref.$bytes)) continue;
    if (ref.$bytes !== offsets.size || at + ref.length > bytes.length) throw new Error("bad blob reference");
    offsets.set(ref.$bytes, bytes.slice(at, at + ref.length));
    at += ref.length;
  }
  const place = (value) => {
    if (Array.isArray(value)) return value.map(place);
    if (value && typeof value === "object") {
      if (offsets.has(value.$bytes) && Number.isSafeInteger(value.length)) return offsets.get(value.$bytes);
      return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, place(v)]));
    }
    return value;
  };
  return place(head);
}

// Sends one JSON value as text frames, waiting while the channel holds more than `threshold`.
export async function sendFramed(channel, id, value, threshold = 262144) {
  const chunks = splitMessage(JSON.stringify(value));
  for (let index = 0; index < chunks.length; index++) {
    while (channel.bufferedAmount > threshold) {
      if (channel.readyState !== "open") throw new Error("channel closed");
      await new Promise((done) => setTimeout(done, 5));
    }
    channel.send(JSON.stringify([id, index, chunks.length, chunks[index]]));
  }
}
