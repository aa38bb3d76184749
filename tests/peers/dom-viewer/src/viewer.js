// The DOM viewer: offers a WebRTC peer to the bridge through the stand-in service's workspace,
// says hello on "cv-control-v1", replays the application's DOM with rrweb's Replayer and sends the
// user's input back by the mirror's node ids. Every message is checked with the protocol's schemas.
import { Replayer } from "rrweb";
import {
  bridgeCommandSchema,
  bridgeMessageSchema,
  eventHeaderSchema,
  FILE_CHUNK,
  setQuenbyOrigins,
} from "@corvane/remote-protocol";
import { BinaryFrames, decodePacket, sendFramed, TextFrames } from "./framing.js";
import { replayRange, selectedText } from "./clipboard.js";
import { replacesError, stateLabel, tabsLabel } from "./status.js";
import { Surfaces } from "./surfaces.js";

const params = new URLSearchParams(location.search);
const device = params.get("device");
const applicationId = params.get("app");
const route = crypto.randomUUID();
const key = Array.from(crypto.getRandomValues(new Uint8Array(32)), (b) => b.toString(16).padStart(2, "0")).join("");
if (params.get("stream-origin")) setQuenbyOrigins([params.get("stream-origin")]);

const $ = (id) => document.getElementById(id);
const KEYS = new Set(["Enter", "Backspace", "Delete", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown",
                      "Home", "End", "PageUp", "PageDown", "Tab", "Escape"]);

const viewer = {
  route,
  link: "new",      // new → offering → answered → ready → closed
  state: null,      // the last "state" message
  ready: null,      // "application-ready"
  stream: null,     // the current recorder stream
  tabs: null,
  focus: null,
  dialog: null,
  menu: null,
  directory: null,  // {id, view}
  upload: null,     // {stream, id, options, sequence}
  acks: new Map(),  // "<upload id> <sequence>" -> ack
  errors: [],
  refused: [],      // messages that failed their schema
  counts: {},       // messages taken, by type
  received: [],     // the last 200 application messages
  firstSnapshotAt: null,
  shown: null,      // the stream whose page the replay shows
  videos: [],       // node ids of canvases whose video has shown a picture
  onEvent: null,    // for timing tools: given each event's text and its arrival time
  sequence: 0,      // the last input number sent
  acked: 0,         // the highest input number a focus report answered
  copiedOut: null,  // the last text a copy here put on this computer's clipboard
};
window.domViewer = viewer;

let channel = null;
let nextId = 0;
let sendQueue = Promise.resolve();
let replayer = null;
let pendingEvents = [];
const textFrames = new TextFrames();
const binaryFrames = new BinaryFrames();
const surfaces = new Surfaces({
  replayDocument: () => replayDocument(),
  mirrorNode: (id) => mirrorNode(id),
  command: async (record) => input(record),
  shown: (nodeId) => { viewer.videos.push(nodeId); },
});

let errorShown = false;  // the status line holds an error rather than the link's state

function status(text) {
  $("status").textContent = text;
  errorShown = false;
}

function fail(text) {
  viewer.errors.push(text);
  status(text);
  errorShown = true;
}

function showState() {
  $("state").textContent = stateLabel(viewer.state, { shown: viewer.shown !== null && viewer.shown === viewer.stream,
                                                      closed: viewer.link === "closed" });
  showTabs();
}

// ---- the link ---------------------------------------------------------------------------------

async function workspace(command) {
  const response = await fetch("/workspace/api/command", {
    method: "POST",
    headers: { "content-type": "application/json", "x-workspace": "1" },
    body: JSON.stringify({ device, command }),
  });
  return response.json();
}

async function connect() {
  const iceServers = JSON.parse(params.get("ice") || "[]");
  const pc = new RTCPeerConnection({ iceServers });
  viewer.pc = pc;
  channel = pc.createDataChannel("cv-control-v1", { ordered: true });
  channel.binaryType = "arraybuffer";
  channel.onopen = () => send({ type: "hello", key });
  channel.onmessage = (event) => take(event.data);
  const closed = () => {
    if (viewer.link === "closed") return;
    viewer.link = "closed";
    // The bridge ends the link when the application is opened elsewhere (stream mode, another
    // viewer) or Corvane stops: either way a new link comes only from the workspace.
    status("连接已关闭，请从工作台重新打开 DOM 模式。");
    showState();
  };
  channel.onclose = closed;
  // A link that failed for good (the network gone for longer than the browser waits; the bridge
  // ended it before its channel opened) leaves the channel open, or never opening, without a word.
  pc.addEventListener("connectionstatechange", () => pc.connectionState === "failed" && closed());
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((done) => {
    if (pc.iceGatheringState === "complete") return done();
    pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && done());
    setTimeout(done, 5000);
  });
  viewer.link = "offering";
  viewer.offerAt = performance.timeOrigin + performance.now();
  status("正在连接…");
  const result = await workspace({ type: "dom-offer", id: route, applicationId,
                                   offer: pc.localDescription.sdp, key, iceServers });
  if (!result || typeof result.answer !== "string") {
    viewer.link = "closed";
    return fail((result && result.error) || "没有应答");
  }
  await pc.setRemoteDescription({ type: "answer", sdp: result.answer });
  for (const c of result.candidates || []) {
    await pc.addIceCandidate(c).catch(() => {});
  }
  viewer.link = "answered";
}

// Frames of one message go out back to back: sends are chained.
function send(value) {
  const id = nextId++;
  const done = sendQueue.then(() => sendFramed(channel, id, value));
  sendQueue = done.catch(() => {});
  return done;
}

// One "application-input" command, checked before it leaves. It goes after the rest of a long
// text that is still going out in parts, so that input reaches the application in its order.
function input(command) {
  const record = inputRecord(command);
  return typing.then(() => send(record));
}

function inputRecord(command) {
  const record = { type: "application-input", id: route, command };
  const checked = bridgeCommandSchema.safeParse(record);
  if (!checked.success) throw new Error("refused command: " + checked.error.message);
  return record;
}

let typing = Promise.resolve();  // the parts of a long text that are still to go out

function nextSequence() {
  viewer.sequence += 1;
  return viewer.sequence;
}

function take(data) {
  try {
    if (typeof data === "string") {
      const message = textFrames.accept(data);
      if (message !== undefined) handle(message);
    } else {
      const packet = binaryFrames.accept(data);
      if (packet !== undefined) handle(decodePacket(packet));
    }
  } catch (e) {
    fail("消息无效：" + e.message);
  }
}

function handle(message) {
  if (message && message.type === "ready" && viewer.link !== "ready") {
    viewer.link = "ready";
    status("已连接");
    setInterval(() => send({ type: "ping" }).catch(() => {}), 10000);
    return;
  }
  if (message && message.type === "ping") return void send({ type: "pong" }).catch(() => {});
  if (message && message.type === "pong") return;
  const checked = bridgeMessageSchema.safeParse(message);
  if (!checked.success) {
    viewer.refused.push({ type: message && message.type, error: checked.error.message.slice(0, 500) });
    return;
  }
  const record = checked.data;
  if (record.type === "application-message") {
    if (record.id !== route) return;
    application(record.message);
  } else if (record.type === "surfaces") {
    application(record);
  } else if (record.type === "error") {
    fail(record.message);
  }
}

// ---- application messages ---------------------------------------------------------------------

function application(m) {
  viewer.counts[m.type] = (viewer.counts[m.type] || 0) + 1;
  viewer.received.push(m.type === "event" ? { type: "event", size: m.event.length } : m.type === "surfaces"
    ? { type: "surfaces", frames: m.frames.length } : m);
  if (viewer.received.length > 200) viewer.received.shift();
  const current = (stream) => stream === viewer.stream;
  switch (m.type) {
    case "application-ready": viewer.ready = m; break;
    case "state":
      viewer.state = m;
      if (errorShown && viewer.link === "ready" && replacesError(m)) status("已连接");
      showState();
      break;
    case "tabs": viewer.tabs = m; showTabs(); break;
    case "reset": reset(m.stream); break;
    case "event":
      if (!current(m.stream)) break;
      if (viewer.onEvent) viewer.onEvent(m.event, performance.timeOrigin + performance.now());
      replay(m.event);
      break;
    case "styles": if (current(m.stream)) applyStyles(m.sheets); break;
    case "surfaces": if (current(m.stream)) applySurfaces(m.frames); break;
    case "canvas-video": if (current(m.stream)) surfaces.signal(m).catch((e) => fail(e.message)); break;
    case "focus":
      viewer.acked = Math.max(viewer.acked, m.sequence);
      if (current(m.stream)) viewer.focus = m;
      break;
    case "clipboard": if (current(m.stream)) copied(m.text); break;
    case "dialog": viewer.dialog = m.dialog ? { stream: m.stream, ...m.dialog } : null; showDialog(); break;
    case "native-menu": viewer.menu = m.menu ? { stream: m.stream, ...m.menu } : null; showMenu(); break;
    case "directory-picker": viewer.directory = m.view ? { stream: m.stream, id: m.id, view: m.view } : null;
      showDirectory(); break;
    case "file-upload": fileUpload(m); break;
    case "error": fail(m.message); break;
    default: break;
  }
}

// What the application copied by itself goes to this computer's clipboard too.
function copied(text) {
  viewer.copied = text;
  if (navigator.clipboard) navigator.clipboard.writeText(text).catch(() => {});
}

function reset(stream) {
  viewer.stream = stream;
  viewer.shown = null;
  showState();
  pendingEvents = [];
  if (replayer) {
    replayer.destroy();
    replayer = null;
  }
  $("replay").replaceChildren();
  surfaces.reset(stream);
}

function replay(text) {
  const event = JSON.parse(text);
  if (!eventHeaderSchema.safeParse(event).success) {
    viewer.refused.push({ type: "event", error: "bad event header" });
    return;
  }
  if (!replayer) {
    pendingEvents.push(event);
    if (event.type !== 2) return;
    replayer = new Replayer([], { root: $("replay"), liveMode: true, mouseTail: false, showWarning: false,
                                  triggerFocus: false });
    replayer.enableInteract();
    // Each full snapshot rebuilds the replay's document: listen on the new one.
    replayer.on("fullsnapshot-rebuilded", () => {
      viewer.firstSnapshotAt = viewer.firstSnapshotAt || performance.timeOrigin + performance.now();
      viewer.shown = viewer.stream;
      showState();
      listen();
      surfaces.render();
    });
    liveClock = { base: Date.now() - performance.now(), last: 0 };
    replayer.startLive(liveNow());
    for (const e of pendingEvents) addLive(e);
    pendingEvents = [];
    return;
  }
  addLive(event);
}

// The replay shows each event as it arrives. rrweb's live mode delays an event by its recorded
// time less the baseline; with the application's own timestamps every change would wait as long as
// the first snapshot took to arrive, so each event is stamped with its arrival on the replay's clock.
let liveClock = null;

function liveNow() {
  liveClock.last = Math.max(liveClock.last, liveClock.base + performance.now());
  return liveClock.last;
}

function addLive(event) {
  event.timestamp = liveNow();
  replayer.addEvent(event);
  showChosenFile(event);
}

// A file input's choice reaches the replay as the input's value ("C:\fakepath\<name>"), which
// no page may set on a file input: the replay's input gets an empty file of that name instead,
// so that it names the chosen file as the application's input does.
function showChosenFile(event) {
  const data = event.type === 3 && event.data;
  if (!data || data.source !== 5 || typeof data.text !== "string") return;
  const node = mirrorNode(data.id);
  if (!node || node.tagName !== "INPUT" || node.type !== "file") return;
  const chosen = new DataTransfer();
  const name = data.text.split(/[\\/]/).pop();
  if (name) chosen.items.add(new File([], name));
  node.files = chosen.files;
}

function replayDocument() {
  return replayer && replayer.iframe ? replayer.iframe.contentDocument : null;
}

function mirrorNode(nodeId) {
  return replayer ? replayer.getMirror().getNode(nodeId) : null;
}

function mirrorId(node) {
  return replayer ? replayer.getMirror().getId(node) : -1;
}

function applyStyles(sheets) {
  const doc = replayDocument();
  if (!doc) return;
  for (const old of doc.querySelectorAll("style[data-cv-sheet]")) old.remove();
  for (const sheet of sheets) {
    const style = doc.createElement("style");
    style.dataset.cvSheet = String(sheet.nodeId);
    if (sheet.media) style.media = sheet.media;
    style.textContent = sheet.css;
    const owner = mirrorNode(sheet.nodeId);
    if (owner && owner.parentNode && owner.ownerDocument === doc) owner.after(style);
    else (doc.head || doc.documentElement).append(style);
    style.disabled = sheet.disabled;
  }
  viewer.styles = sheets.length;
}

function applySurfaces(frames) {
  viewer.surfaces = frames.map((f) => ({ nodeId: f.nodeId, imageId: f.imageId, rect: f.rect }));
  surfaces.patches(frames);
}

// ---- input ------------------------------------------------------------------------------------

function fractions(node, event) {
  const box = node.getBoundingClientRect();
  const clamp = (v) => Math.min(1, Math.max(0, Number.isFinite(v) ? v : 0.5));
  return { rx: clamp((event.clientX - box.left) / box.width), ry: clamp((event.clientY - box.top) / box.height) };
}

function targetOf(event) {
  let node = event.target;
  while (node && mirrorId(node) < 0) node = node.parentNode;
  return node;
}

function modifiers(event) {
  return (event.altKey ? 1 : 0) | (event.ctrlKey ? 2 : 0) | (event.metaKey ? 4 : 0) | (event.shiftKey ? 8 : 0);
}

let hoverAt = 0;
const DRAG = 4;  // pixels a press may move and still be a click
let pressed = null;
let dragged = false;

function caretAt(doc, event) {
  const p = doc.caretPositionFromPoint ? doc.caretPositionFromPoint(event.clientX, event.clientY) : null;
  return p && p.offsetNode ? { node: p.offsetNode, offset: p.offset } : null;
}

const isField = (node) => node && node.nodeType === 1 && (node.tagName === "INPUT" || node.tagName === "TEXTAREA");

// The selection command of a drag from `from` to `to` (caret positions in the replay), or null.
// In a text field it stays within the field: a release outside it selects to the field's end on
// the drag's side. Elsewhere both ends are text positions under their closest common element.
function dragRange(from, to, leftward) {
  if (!from) return null;
  if (isField(from.node)) {
    const id = mirrorId(from.node);
    if (id < 0) return null;
    const end = to && to.node === from.node ? to.offset : leftward ? 0 : from.node.value.length;
    const backward = end < from.offset;
    return { nodeId: id, selection: { start: Math.min(from.offset, end), end: Math.max(from.offset, end),
                                      direction: backward ? "backward" : "forward" } };
  }
  if (!to || isField(to.node)) return null;
  let host = from.node;
  while (host && !(host.nodeType === 1 && host.contains(to.node))) host = host.parentNode;
  const ids = [host, from.node, to.node].map((n) => (n ? mirrorId(n) : -1));
  if (ids.some((id) => id < 0)) return null;
  return { nodeId: ids[0], selection: { anchor: { nodeId: ids[1], offset: from.offset },
                                        focus: { nodeId: ids[2], offset: to.offset } } };
}

// The replay reacts only to what the application sends back: the user's own events are stopped.
function listen() {
  const doc = replayDocument();
  if (!doc || doc.cvListening) return;
  doc.cvListening = true;
  const stop = (event) => {
    event.preventDefault();
    event.stopPropagation();
  };
  for (const type of ["beforeinput", "submit", "dragstart"]) doc.addEventListener(type, stop, true);
  // A press leaves the replay's own focus alone and gives the keyboard to the page's key field,
  // placed at the press so that an input method's window opens beside it.
  doc.addEventListener("mousedown", (event) => {
    stop(event);
    takeKeys(event);
    pressed = event.button === 0 ? { x: event.clientX, y: event.clientY, at: caretAt(doc, event) } : null;
    dragged = false;
  }, true);
  // A release away from its press is a drag: the text between the two is selected in the
  // application, and the click that follows is not sent.
  doc.addEventListener("mouseup", (event) => {
    stop(event);
    const from = pressed;
    pressed = null;
    if (!from || event.button !== 0 || Math.hypot(event.clientX - from.x, event.clientY - from.y) < DRAG) return;
    dragged = true;
    const range = dragRange(from.at, caretAt(doc, event), event.clientX < from.x);
    if (range && viewer.stream) viewer.lastInput = viewer.selectRange(range.nodeId, range.selection);
  }, true);
  doc.addEventListener("focusin", () => keys.focus({ preventScroll: true }), true);
  doc.addEventListener("click", (event) => {
    stop(event);
    if (dragged) {
      dragged = false;
      return;
    }
    const node = targetOf(event);
    if (node) viewer.lastInput = viewer.click(mirrorId(node), fractions(node, event));
  }, true);
  doc.addEventListener("contextmenu", (event) => {
    stop(event);
    const node = targetOf(event);
    if (node) viewer.lastInput = input({ type: "contextmenu", stream: viewer.stream, nodeId: mirrorId(node), ...fractions(node, event) });
  }, true);
  doc.addEventListener("mousemove", (event) => {
    const now = performance.now();
    if (now - hoverAt < 50) return;
    hoverAt = now;
    const win = doc.defaultView;
    input({ type: "hover", stream: viewer.stream, x: Math.min(1, Math.max(0, event.clientX / win.innerWidth)),
            y: Math.min(1, Math.max(0, event.clientY / win.innerHeight)) }).catch(() => {});
  }, true);
  doc.addEventListener("wheel", (event) => {
    stop(event);
    const node = targetOf(event);
    const clamp = (v) => Math.max(-2000, Math.min(2000, v));
    if (node) input({ type: "scroll", stream: viewer.stream, nodeId: mirrorId(node), ...fractions(node, event),
                      dx: clamp(event.deltaX), dy: clamp(event.deltaY) }).catch(() => {});
  }, { capture: true, passive: false });
}

// ---- the keyboard -------------------------------------------------------------------------------

// Keys reach the application through one hidden text field of this page: editing keys as "key"
// commands, typed, composed (input methods) and pasted text as "text". The field itself stays empty.
const keys = $("keys");

function takeKeys(event) {
  const frame = replayer && replayer.iframe ? replayer.iframe.getBoundingClientRect() : { left: 0, top: 0 };
  keys.style.left = `${Math.round(frame.left + event.clientX)}px`;
  keys.style.top = `${Math.round(frame.top + event.clientY)}px`;
  keys.focus({ preventScroll: true });
}

// A text command holds at most 16,000 UTF-16 units, and at most 100 line breaks: the application
// inserts a text line by line, each line an input event, and a paste of thousands of lines in one
// command would outlast the bridge's 10 s wait for the insertion. A longer text goes in parts,
// none split inside a character, each once the application has reported the one before done:
// parts sent back to back pile up in the bridge, whose queues then overflow (the page's reports
// while it inserts, the viewer's input).
const TEXT_LINES = 100;
const PART_WAIT = 15000;

function textParts(text) {
  const parts = [];
  for (let at = 0; at < text.length;) {
    let end = Math.min(text.length, at + 16000);
    for (let i = at, breaks = 0; i < end; i += 1) {
      if (text.charCodeAt(i) === 10 && ++breaks === TEXT_LINES) end = i + 1;
    }
    const last = text.charCodeAt(end - 1);
    if (end < text.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
    parts.push(text.slice(at, end));
    at = end;
  }
  return parts;
}

async function acknowledged(sequence, limit) {
  for (let waited = 0; viewer.acked < sequence && waited < limit; waited += 50) {
    await new Promise((done) => setTimeout(done, 50));
  }
}

function typed(text) {
  let before = 0;
  for (const part of textParts(text)) {
    const record = inputRecord({ type: "text", stream: viewer.stream, text: part, sequence: nextSequence() });
    const after = before;
    before = record.command.sequence;
    typing = typing.then(() => acknowledged(after, PART_WAIT)).then(() => send(record))
      .catch((e) => fail(e.message));
  }
}

keys.addEventListener("keydown", (event) => {
  if (!viewer.stream || event.isComposing || event.keyCode === 229) return;  // an input method's
  const mods = modifiers(event);
  const letter = event.key.length === 1 ? event.key.toLowerCase() : "";
  if (KEYS.has(event.key)) {
    event.preventDefault();
    viewer.key(event.key, mods).catch((e) => fail(e.message));
  } else if (["a", "z", "y"].includes(letter) && (mods & 6)) {
    event.preventDefault();
    viewer.key(letter, mods).catch((e) => fail(e.message));
  } else if (["c", "x"].includes(letter) && (mods & 6)) {
    if (viewer.acked >= viewer.sequence) {
      // The browser copies what this field holds selected: the application's selection, put here.
      keys.value = selection(letter === "x");
      keys.select();
    } else {
      // The application has not yet told where its selection went after the last input (a
      // Ctrl+A just before): the copy waits for that report.
      event.preventDefault();
      copyLater(letter === "x").catch((e) => fail("复制失败：" + e.message));
    }
  }
  // Everything else goes on: a character comes back as its "beforeinput", a paste as "paste", a
  // copy as "copy" or "cut".
});

// A cut takes only a field's selection: the page's own text cannot be cut.
function selection(cut = false) {
  const doc = replayDocument();
  const page = () => (!cut && doc && doc.getSelection() ? doc.getSelection().toString() : "");
  return selectedText(viewer.focus && viewer.focus.focus, (a, b) => replayRange(doc, mirrorNode, a, b), page);
}

function copyOut(event, cut) {
  const text = keys.value;
  keys.value = "";
  event.preventDefault();
  if (!text) return;
  event.clipboardData.setData("text/plain", text);
  viewer.copiedOut = text;
  if (cut && viewer.stream) viewer.key("Delete").catch((e) => fail(e.message));
}
keys.addEventListener("copy", (event) => copyOut(event, false));
keys.addEventListener("cut", (event) => copyOut(event, true));

async function copyLater(cut) {
  const wanted = viewer.sequence;
  for (let waited = 0; viewer.acked < wanted && waited < 3000; waited += 20) {
    await new Promise((done) => setTimeout(done, 20));
  }
  const text = selection(cut);
  if (!text) return;
  await navigator.clipboard.writeText(text);
  viewer.copiedOut = text;
  if (cut && viewer.stream) await viewer.key("Delete");
}
keys.addEventListener("beforeinput", (event) => {
  if (event.inputType === "insertCompositionText") return;  // composing: the text comes at its end
  event.preventDefault();
  if (event.inputType === "insertText" && event.data && viewer.stream) typed(event.data);
});
keys.addEventListener("compositionend", (event) => {
  keys.value = "";
  if (event.data && viewer.stream) typed(event.data);
});
keys.addEventListener("paste", (event) => {
  event.preventDefault();
  const text = event.clipboardData && event.clipboardData.getData("text/plain");
  if (text && viewer.stream) typed(text);
});

viewer.click = (nodeId, at = { rx: 0.5, ry: 0.5 }) => {
  viewer.lastClickSentAt = performance.timeOrigin + performance.now();
  return input({ type: "click", stream: viewer.stream, nodeId, rx: at.rx, ry: at.ry, sequence: nextSequence() });
};
viewer.text = (text, nodeId) => input({ type: "text", stream: viewer.stream, text,
                                        ...(nodeId === undefined ? {} : { nodeId }), sequence: nextSequence() });
viewer.key = (keyName, mods = 0) => input({ type: "key", stream: viewer.stream, key: keyName, modifiers: mods,
                                            sequence: nextSequence() });
viewer.select = (nodeId, start, end, direction = "none") => viewer.selectRange(nodeId, { start, end, direction });
// selection: {start, end, direction} in a text field, or {anchor, focus} of DOM positions.
viewer.selectRange = (nodeId, selection) =>
  input({ type: "selection", stream: viewer.stream, nodeId, selection, sequence: nextSequence() });
// Ends the route: the bridge ends the capture and leaves the application as it was.
viewer.detach = () => {
  const record = { type: "application-detach", id: route };
  bridgeCommandSchema.parse(record);
  return send(record);
};
viewer.contextmenu = (nodeId, rx = 0.5, ry = 0.5) => input({ type: "contextmenu", stream: viewer.stream, nodeId, rx, ry });

// Helpers for tests: the replayed document and its nodes by CSS selector.
viewer.document = replayDocument;
viewer.query = (selector) => {
  const doc = replayDocument();
  return doc ? doc.querySelector(selector) : null;
};
viewer.nodeId = (selector) => {
  const node = viewer.query(selector);
  return node ? mirrorId(node) : -1;
};
viewer.textOf = (selector) => {
  const node = viewer.query(selector);
  return node ? node.textContent : null;
};
// A click through the page's own listener, as a user's click on the replay would be.
// Gives the send's promise (false when no listener took the click).
viewer.clickOn = (selector, type = "click") => {
  const node = viewer.query(selector);
  if (!node) return false;
  const box = node.getBoundingClientRect();
  viewer.lastInput = null;
  node.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, button: type === "contextmenu" ? 2 : 0,
                                            clientX: box.left + box.width / 2, clientY: box.top + box.height / 2 }));
  return viewer.lastInput ? viewer.lastInput.then(() => true) : false;
};

// ---- dialogs, menus, folders, uploads ---------------------------------------------------------

viewer.respondDialog = (accept, promptText = "") => {
  const d = viewer.dialog;
  if (!d) return Promise.reject(new Error("no dialog"));
  return input({ type: "respond-dialog", stream: d.stream, dialogId: d.id, accept, promptText });
};

viewer.chooseMenu = (item) => {
  const m = viewer.menu;
  if (!m) return Promise.reject(new Error("no menu"));
  return input({ type: "native-menu", stream: m.stream, id: m.id, item });
};

viewer.directoryAction = (action) => {
  const d = viewer.directory;
  if (!d) return Promise.reject(new Error("no folder picker"));
  return input({ type: "directory-picker", stream: d.stream, id: d.id, action });
};

const ackWaiters = new Map();

function fileUpload(m) {
  // Each upload request counts its own commands from 1.
  if (m.event === "open") viewer.upload = { stream: m.stream, id: m.id, options: m.options, sequence: 0 };
  else if (m.event === "closed") viewer.upload = null;
  else if (m.event === "ack") {
    const key = `${m.id} ${m.sequence}`;
    viewer.acks.set(key, m);
    const waiter = ackWaiters.get(key);
    if (waiter) {
      ackWaiters.delete(key);
      waiter(m);
    }
  }
  showUpload();
}

async function uploadStep(u, action) {
  u.sequence += 1;
  const sequence = u.sequence;
  const acked = new Promise((done) => ackWaiters.set(`${u.id} ${sequence}`, done));
  await input({ type: "file-upload", stream: u.stream, id: u.id, sequence, action });
  const ack = await acked;
  if (!ack.ok) throw new Error(ack.message || "upload refused");
  return ack;
}

function base64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// files: [{name, data: Uint8Array}] or File objects; each goes as begin, 24 KiB chunks, end.
viewer.uploadFiles = async (files) => {
  const u = viewer.upload;
  if (!u) throw new Error("no upload request");
  for (const file of files) {
    const data = file.data || new Uint8Array(await file.arrayBuffer());
    await uploadStep(u, { kind: "begin", name: file.name, size: data.length });
    for (let offset = 0; offset < data.length; offset += FILE_CHUNK) {
      await uploadStep(u, { kind: "chunk", offset, data: base64(data.subarray(offset, offset + FILE_CHUNK)) });
    }
    await uploadStep(u, { kind: "end" });
  }
  return uploadStep(u, { kind: "complete" });
};
viewer.cancelUpload = () => uploadStep(viewer.upload, { kind: "cancel" });

// ---- the page's own panels ----------------------------------------------------------------------

function panel(id, ...children) {
  $(id).replaceChildren(...children);
  $(id).hidden = children.length === 0;
}

function button(label, action) {
  const b = document.createElement("button");
  b.textContent = label;
  b.onclick = () => action().catch((e) => fail(e.message));
  return b;
}

function line(text) {
  const p = document.createElement("div");
  p.textContent = text;
  return p;
}

function showTabs() {
  const waiting = viewer.link !== "closed" && viewer.state !== null && viewer.state.state === "connecting";
  $("tabs").textContent = tabsLabel(viewer.tabs, { waiting });
}

function showDialog() {
  const d = viewer.dialog;
  if (!d) return panel("dialog");
  const prompt = document.createElement("input");
  prompt.value = d.defaultPrompt;
  prompt.hidden = d.kind !== "prompt";
  panel("dialog", line(d.message), prompt, button("确定", () => viewer.respondDialog(true, prompt.value)),
        d.kind === "alert" ? "" : button("取消", () => viewer.respondDialog(false)));
}

// A submenu's items follow it, indented, as the application's own menu nests them.
function menuEntries(items, parent, depth = 0) {
  if (depth > 8) return [];
  return items.filter((i) => i.parent === parent && i.type !== "separator").map((i) => {
    if (i.type === "submenu") {
      const box = document.createElement("div");
      box.className = "submenu";
      box.append(...menuEntries(items, i.id, depth + 1));
      return [line(i.label + " ▸"), box];
    }
    const b = button(((i.type === "checkbox" || i.type === "radio") && i.checked ? "✓ " : "") + i.label,
                     () => viewer.chooseMenu(i.id));
    b.disabled = !i.enabled;
    return [b];
  }).flat();
}

function showMenu() {
  const m = viewer.menu;
  if (!m) return panel("menu");
  panel("menu", ...menuEntries(m.items, ""), button("关闭菜单", () => viewer.chooseMenu(null)));
}

function showDirectory() {
  const d = viewer.directory;
  if (!d) return panel("folders");
  const v = d.view;
  const entries = v.entries.map((e) => button(e.name, () => viewer.directoryAction({ kind: "browse", path: e.path })));
  panel("folders", line((v.location === "computer" ? "此电脑" : v.path) + (v.error ? "  " + v.error : "")),
        v.parent !== null ? button("上一级", () => viewer.directoryAction({ kind: "browse", path: v.parent })) : "",
        ...entries,
        v.location === "directory" ? button("选择此文件夹", () => viewer.directoryAction({ kind: "select", paths: [v.path] })) : "",
        button("取消", () => viewer.directoryAction({ kind: "cancel" })));
}

function showUpload() {
  const u = viewer.upload;
  if (!u) return panel("upload");
  const chooser = document.createElement("input");
  chooser.type = "file";
  chooser.multiple = u.options.multiple;
  chooser.accept = u.options.accept;
  panel("upload", line("应用请求文件"), chooser,
        button("上传", () => viewer.uploadFiles([...chooser.files])), button("取消", () => viewer.cancelUpload()));
}

connect().catch((e) => fail(e.message));
