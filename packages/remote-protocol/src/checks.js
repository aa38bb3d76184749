// Checks without zod, for the page recorder: it bundles only these instead of the schema
// library, which made up more than half of its script (and of the page's time to compile it on
// every attachment). Each answers as its schema in index.js does; the tests hold them together.

// Versions 1 to 8 with the RFC variant, plus the nil and the all-f ids; either letter case.
export const UUID =
  /^(?:[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}|0{8}-0{4}-0{4}-0{4}-0{12}|f{8}-f{4}-f{4}-f{4}-f{12})$/i;

// String bounds count UTF-16 code units (String.length).
const isText = (v, max, min = 0) => typeof v === "string" && v.length >= min && v.length <= max;
const isUuid = (v) => typeof v === "string" && UUID.test(v);
const isInteger = (v) => Number.isSafeInteger(v);

// A plain object with every required key present (not undefined) and no key outside the two lists.
function hasKeys(v, required, optional = []) {
  if (v === null || typeof v !== "object" || Array.isArray(v)) return false;
  for (const key of Object.keys(v)) {
    if (!required.includes(key) && !optional.includes(key)) return false;
  }
  return required.every((key) => v[key] !== undefined);
}

function isCandidate(c) {
  return (
    hasKeys(c, ["candidate", "sdpMid", "sdpMLineIndex"], ["usernameFragment"]) &&
    isText(c.candidate, 4096) &&
    (c.sdpMid === null || isText(c.sdpMid, 64)) &&
    (c.sdpMLineIndex === null || (isInteger(c.sdpMLineIndex) && c.sdpMLineIndex >= 0 && c.sdpMLineIndex <= 8)) &&
    (c.usernameFragment === undefined || c.usernameFragment === null || isText(c.usernameFragment, 256))
  );
}

function isSignalFromViewer(s) {
  if (s === null || typeof s !== "object") return false;
  switch (s.kind) {
    case "answer":
      return hasKeys(s, ["kind", "sdp"]) && isText(s.sdp, 100000, 1);
    case "ice":
      return hasKeys(s, ["kind", "candidate"]) && isCandidate(s.candidate);
    case "ready":
      return hasKeys(s, ["kind", "nodeId"]) && isInteger(s.nodeId) && s.nodeId >= 0;
    case "stop":
      return hasKeys(s, ["kind"]);
    default:
      return false;
  }
}

// The viewer's canvas-video command, as videoCommandSchema reads it.
export function isVideoCommand(v) {
  return (
    hasKeys(v, ["type", "stream", "id", "signal"]) &&
    v.type === "canvas-video" &&
    isUuid(v.stream) &&
    isUuid(v.id) &&
    isSignalFromViewer(v.signal)
  );
}
