// The page's canvas-video source: picks busy, plainly drawn, unobscured 2D canvases among the
// recorder's surfaces and offers them to the viewer on one peer connection per video session.
// The bridge relays the signalling; the media goes straight from the page to the viewer.
import { isVideoCommand } from "@corvane/remote-protocol/src/checks.js";
import { sendCanvas } from "./canvas.js";

export const LIMITS = {
  canvases: 4,
  area: 1024 * 1024,
  examined: 4 * 1024 * 1024,
  tick: 200,
  watchdog: 12000,
  localCandidates: 64,
  remoteCandidates: 128,
};

const FNV_OFFSET = 2166136261;
const FNV_PRIME = 16777619;

// A 32-bit hash of RGBA pixels, or null as soon as one pixel is not fully opaque.
export function hashPixels(data) {
  let h = FNV_OFFSET;
  for (let i = 0; i < data.length; i += 4) {
    if (data[i + 3] !== 255) return null;
    h = Math.imul(h ^ (data[i] + data[i + 1] * 256 + data[i + 2] * 65536), FNV_PRIME) >>> 0;
  }
  return h;
}

// The next observation of a canvas from its previous one and this tick's hash: a canvas that
// changed on two ticks in a row stays eligible from then on.
export function observe(previous, hash) {
  const changes = previous && previous.hash !== hash ? previous.changes + 1 : 0;
  return { hash, changes, eligible: Boolean(previous?.eligible) || changes >= 2 };
}

const PLAIN = [
  ["opacity", "1"],
  ["transform", "none"],
  ["filter", "none"],
  ["mixBlendMode", "normal"],
  ["clipPath", "none"],
  ["borderRadius", "0px"],
];
const SIDES = ["Top", "Right", "Bottom", "Left"];
const PROBES = [0.05, 0.5, 0.95];

const parentAcrossShadow = (element) => element.parentElement ?? element.parentNode?.host ?? null;

// Drawn as is: nothing on the way up changes how its pixels reach the screen.
function plainlyDrawn(canvas) {
  for (let element = canvas; element; element = parentAcrossShadow(element)) {
    const style = getComputedStyle(element);
    for (const [property, value] of PLAIN) if (style[property] !== value) return false;
  }
  const own = getComputedStyle(canvas);
  if (own.transform !== "none" || own.objectFit !== "fill") return false;
  for (const side of SIDES) {
    if (parseFloat(own[`border${side}Width`]) !== 0 || parseFloat(own[`padding${side}`]) !== 0) {
      return false;
    }
  }
  return true;
}

function unobscured(canvas, clip) {
  const root = canvas.getRootNode();
  for (const x of PROBES) {
    for (const y of PROBES) {
      const hit = root.elementFromPoint(clip.x + clip.width * x, clip.y + clip.height * y);
      if (hit !== canvas) return false;
    }
  }
  return true;
}

// A v4 UUID; crypto.randomUUID exists only in secure contexts, a controlled tab may not be one.
function uuid() {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

const CLOSED_STATES = new Set(["failed", "closed", "disconnected"]);

export function createCanvasSource(options) {
  const { stream, stun = null } = options;
  let active = null;
  let stopped = false;
  let timer = null;
  let generation = 0;
  let previousLayout = "";
  const observations = new Map();
  const rejected = new Set();

  const record = (session, signal) =>
    options.emit({ type: "canvas-video", stream, id: session.id, signal });
  const trackList = (session) =>
    Array.from(session.entries.values(), (e) => ({ mid: e.mid, surface: e.surface }));
  const live = (entry) => entry.capture.track.readyState === "live";

  function closeSession(failed) {
    generation += 1;
    const session = active;
    active = null;
    previousLayout = "";
    if (!session) return;
    clearTimeout(session.timer);
    for (const [nodeId, entry] of session.entries) {
      if (failed) rejected.add(nodeId);
      entry.capture.stop();
    }
    session.peer.close();
    record(session, { kind: "stop" });
  }

  async function startSession(wanted) {
    closeSession(false);
    if (wanted.length === 0 || stopped) return;
    const mine = generation;
    const peer = new RTCPeerConnection({ iceServers: stun ? [{ urls: stun }] : [] });
    const session = {
      id: uuid(),
      peer,
      entries: new Map(),
      ready: new Set(),
      candidates: 0,
      answered: false,
      buffered: [],
      timer: null,
    };
    session.timer = setTimeout(() => {
      if (active === session) closeSession(true);
    }, LIMITS.watchdog);
    active = session;

    peer.addEventListener("icecandidate", (event) => {
      if (!event.candidate || !event.candidate.candidate) return;
      session.candidates += 1;
      if (session.candidates > LIMITS.localCandidates || active !== session) return;
      const { candidate, sdpMid, sdpMLineIndex, usernameFragment } = event.candidate;
      const signal = { kind: "ice", candidate: { candidate, sdpMid, sdpMLineIndex, usernameFragment } };
      if (session.buffered) session.buffered.push(signal);
      else record(session, signal);
    });
    peer.addEventListener("connectionstatechange", () => {
      if (active === session && CLOSED_STATES.has(peer.connectionState)) closeSession(true);
    });

    try {
      for (const { canvas, surface } of wanted) {
        const capture = await sendCanvas(canvas, peer);
        if (stopped || generation !== mine) {
          capture.stop();
          return;
        }
        session.entries.set(surface.nodeId, { canvas, surface, capture, mid: "" });
      }
      const offer = await peer.createOffer();
      await peer.setLocalDescription(offer);
      if (active !== session) return;
      const transceivers = peer.getTransceivers();
      for (const entry of session.entries.values()) {
        const mid = transceivers.find((t) => t.sender === entry.capture.sender)?.mid;
        if (!mid) throw new Error("Missing video binding");
        entry.mid = mid;
      }
      record(session, {
        kind: "offer",
        sdp: peer.localDescription.sdp,
        tracks: trackList(session),
        stun,
      });
      const buffered = session.buffered;
      session.buffered = null;
      for (const signal of buffered) record(session, signal);
    } catch {
      if (active !== session) return;
      for (const { surface } of wanted) rejected.add(surface.nodeId);
      closeSession(true);
    }
  }

  // One look at the surfaces: which canvases are busy enough and safe to send as video.
  function wantedCanvases() {
    for (const nodeId of rejected) {
      if (!options.node(nodeId)?.isConnected) rejected.delete(nodeId);
    }
    const visible = new Set();
    const wanted = [];
    let examined = 0;
    for (const surface of options.surfaces()) {
      const canvas = options.node(surface.nodeId);
      if (canvas?.nodeType !== 1 || canvas.tagName !== "CANVAS" || rejected.has(surface.nodeId)) {
        continue;
      }
      visible.add(surface.nodeId);
      const area = canvas.width * canvas.height;
      if (wanted.length >= LIMITS.canvases || area === 0 || area > LIMITS.area) continue;
      if (examined + area > LIMITS.examined) continue;
      examined += area;
      try {
        if (!plainlyDrawn(canvas) || !unobscured(canvas, surface.clip)) continue;
        const context = canvas.getContext("2d");
        if (!context) continue;
        const hash = hashPixels(context.getImageData(0, 0, canvas.width, canvas.height).data);
        if (hash === null) {
          observations.delete(surface.nodeId);
          continue;
        }
        const next = observe(observations.get(surface.nodeId), hash);
        observations.set(surface.nodeId, next);
        if (next.eligible) wanted.push({ canvas, surface });
      } catch {
        observations.delete(surface.nodeId);
      }
    }
    for (const nodeId of observations.keys()) {
      if (!visible.has(nodeId)) observations.delete(nodeId);
    }
    return wanted;
  }

  const sameAsActive = (wanted) =>
    active !== null &&
    active.entries.size === wanted.length &&
    wanted.every(({ canvas, surface }) => {
      const entry = active.entries.get(surface.nodeId);
      return entry !== undefined && entry.canvas === canvas && live(entry);
    });

  async function tick() {
    timer = null;
    if (stopped) return;
    try {
      const wanted = wantedCanvases();
      if (!sameAsActive(wanted)) {
        await startSession(wanted);
      } else {
        for (const { surface } of wanted) active.entries.get(surface.nodeId).surface = surface;
        const tracks = trackList(active);
        const text = JSON.stringify(tracks);
        if (text !== previousLayout) {
          previousLayout = text;
          record(active, { kind: "layout", tracks });
        }
      }
    } catch {
      closeSession(true);
    }
    if (!stopped) timer = setTimeout(tick, LIMITS.tick);
  }

  async function receive(command) {
    if (!isVideoCommand(command)) throw new Error("Invalid canvas-video command");
    const { id, signal } = command;
    const session = active;
    if (!session || stopped || command.stream !== stream || id !== session.id) return;
    try {
      if (signal.kind === "answer") {
        // Marked before the wait, so an answer repeated meanwhile is not applied again.
        if (session.answered || session.peer.signalingState !== "have-local-offer") return;
        session.answered = true;
        await session.peer.setRemoteDescription({ type: "answer", sdp: signal.sdp });
      } else if (signal.kind === "ice") {
        session.candidates += 1;
        if (session.candidates > LIMITS.remoteCandidates) throw new Error("ICE limit");
        await session.peer.addIceCandidate(signal.candidate);
      } else if (signal.kind === "ready") {
        if (!session.entries.has(signal.nodeId)) return;
        session.ready.add(signal.nodeId);
        if (session.ready.size === session.entries.size) clearTimeout(session.timer);
      } else if (signal.kind === "stop") {
        closeSession(true);
      }
    } catch {
      if (active === session) closeSession(true);
    }
  }

  function covered(nodeId) {
    const entry = active?.entries.get(nodeId);
    return Boolean(entry && active.ready.has(nodeId) && live(entry));
  }

  function stop() {
    stopped = true;
    clearTimeout(timer);
    timer = null;
    closeSession(false);
    observations.clear();
    rejected.clear();
  }

  tick();
  return { covered, receive, stop };
}
