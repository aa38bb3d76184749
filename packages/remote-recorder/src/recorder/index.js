// The page recorder: records the page's DOM with rrweb and reports it, with the linked style
// sheets, the focus and the clipboard, through the bridge's emit binding; and offers the bridge
// the page API window.__cvBridge.
import { record } from "rrweb";
import { observeClipboard } from "./clipboard.js";
import { editingHost, isBlocked, isPassword, isTextControl, passwordSet } from "../shared/editable.js";
import { readSelection, writeSelection } from "../shared/selection.js";
import { createCanvasSource } from "../video/source.js";

const FOCUS_EVENTS = ["focusin", "focusout", "selectionchange", "input", "keyup", "mouseup"];
const MAX_VALUE = 1000000;
const SURFACES = "img,canvas,video,iframe,webview";
const FULL_SNAPSHOT = 2;
const INCREMENTAL = 3;
const MUTATION = 0;
const INPUT = 5;

const stars = (text) => "*".repeat(text.length);

function start() {
  window.__cvBridge?.stop();

  const stream = window.__cvStream;
  let styleMap = window.__cvStyles ?? {};
  passwordSet();

  let stopped = false;
  let focusQueued = false;
  let stylesQueued = false;
  let lastStyles = "";
  let stopRecording = null;
  let canvas = null;
  const mirror = record.mirror;

  // An input report carries the field's whole value. Of consecutive reports of one field within a
  // task only the last goes out, at the task's end or before any other record, so that the order of
  // records stays and a paste of thousands of lines sends its value once instead of once per line.
  let heldInput = null;
  const send = (payload) => window.__cvEmit?.(JSON.stringify(payload));
  const releaseInput = () => {
    const held = heldInput;
    heldInput = null;
    if (held && !stopped) send(held.record);
  };
  const emit = (payload) => {
    releaseInput();
    send(payload);
  };
  const idOf = (node) => (node ? mirror.getId(node) : -1);

  // ---- end of task ----

  // Input and focus reports wait for the end of the task that made them (a message to ourselves,
  // which hidden pages do not throttle as they do timers).
  let taskEndQueued = false;
  const ticks = new MessageChannel();
  ticks.port1.onmessage = () => {
    taskEndQueued = false;
    releaseInput();
    if (!focusQueued) return;
    focusQueued = false;
    if (!stopped) emit({ type: "focus", stream, sequence: 0, focus: focus() });
  };
  const taskEnd = () => {
    if (taskEndQueued) return;
    taskEndQueued = true;
    ticks.port2.postMessage(null);
  };

  // ---- focus ----

  const activeControl = () => {
    let element = document.activeElement;
    while (element?.shadowRoot?.activeElement) element = element.shadowRoot.activeElement;
    return element;
  };

  const focus = () => {
    const element = activeControl();
    const host = element ? editingHost(element) : null;
    if (host && idOf(host) >= 0) {
      return { kind: "editable", nodeId: idOf(host), selection: readSelection(host, idOf) };
    }
    if (
      !isTextControl(element) ||
      element.disabled ||
      element.readOnly ||
      isBlocked(element) ||
      element.value.length > MAX_VALUE
    ) {
      return { kind: "proxy" };
    }
    const nodeId = idOf(element);
    if (nodeId < 0) return { kind: "proxy" };
    const selection =
      element.selectionStart === null || element.selectionEnd === null
        ? null
        : {
            start: element.selectionStart,
            end: element.selectionEnd,
            direction: element.selectionDirection ?? "none",
          };
    if (isPassword(element)) {
      return { kind: "password", nodeId, length: element.value.length, selection };
    }
    return { kind: "control", nodeId, value: element.value, selection };
  };

  // The focus is reported once the task that changed it ends: a microtask would run after every
  // listener of every event, and a text of many lines inserted at once fires an input per line.
  const emitFocus = () => {
    if (focusQueued || stopped) return;
    focusQueued = true;
    taskEnd();
  };

  // ---- styles ----

  const emitStyles = () => {
    if (stylesQueued || stopped) return;
    stylesQueued = true;
    queueMicrotask(() => {
      stylesQueued = false;
      if (stopped) return;
      const sheets = [];
      for (const link of document.querySelectorAll('link[rel~="stylesheet"]')) {
        if (!(link instanceof HTMLLinkElement)) continue;
        const nodeId = idOf(link);
        if (nodeId < 0) continue;
        const css = Object.hasOwn(styleMap, link.href) ? String(styleMap[link.href]) : "";
        sheets.push({ nodeId, css, media: link.media, disabled: link.disabled });
      }
      const text = JSON.stringify(sheets);
      if (text === lastStyles) return;
      lastStyles = text;
      emit({ type: "styles", stream, sheets });
    });
  };

  // ---- events ----

  // Password values never leave the page, also after the field stopped being one.
  const replacer = function (key, value) {
    if (!value || typeof value !== "object" || Array.isArray(value)) return value;
    let out = value;
    if (
      out.type === 2 &&
      typeof out.tagName === "string" &&
      !out.tagName.includes("-") &&
      out.isCustom === true
    ) {
      out = { ...out, isCustom: false };
    }
    if (typeof out.id === "number" && isPassword(mirror.getNode(out.id))) {
      if (out.attributes && typeof out.attributes === "object") {
        const attributes = { ...out.attributes, type: "password" };
        if (typeof attributes.value === "string") attributes.value = stars(attributes.value);
        out = { ...out, attributes };
      } else if (typeof out.text === "string") {
        out = { ...out, text: stars(out.text) };
      }
    }
    return out;
  };

  const onEvent = (event) => {
    // Serialised now: the password rule applies to the field as it is when it changed.
    const record = { type: "event", stream, event: JSON.stringify(event, replacer) };
    const id = event.type === INCREMENTAL && event.data?.source === INPUT ? event.data.id : null;
    if (id === null) {
      emit(record);
    } else {
      if (heldInput?.id !== id) releaseInput();
      heldInput = { id, record };
      taskEnd();
    }
    if (event.type === FULL_SNAPSHOT) emitStyles();
    else if (event.type === INCREMENTAL && event.data?.source === MUTATION) emitStyles();
    else if (event.type === INCREMENTAL && event.data?.source === INPUT) emitFocus();
  };

  // ---- surfaces and points ----

  const elements = (root, out) => {
    for (const element of root.querySelectorAll("*")) {
      out.push(element);
      if (element.shadowRoot) elements(element.shadowRoot, out);
    }
    return out;
  };

  const readSurfaces = () => {
    const surfaces = [];
    for (const element of elements(document, [])) {
      if (!element.matches(SURFACES) || isBlocked(element)) continue;
      const style = getComputedStyle(element);
      if (style.visibility !== "visible" || style.display === "none") continue;
      const r = element.getBoundingClientRect();
      const x = Math.max(0, r.left);
      const y = Math.max(0, r.top);
      const clip = {
        x,
        y,
        width: Math.min(innerWidth, r.right) - x,
        height: Math.min(innerHeight, r.bottom) - y,
      };
      const nodeId = idOf(element);
      if (nodeId < 0 || clip.width < 1 || clip.height < 1) continue;
      const surface = { nodeId, rect: { x: r.x, y: r.y, width: r.width, height: r.height }, clip };
      if (element.tagName === "IMG") {
        const width = parseFloat(style.width);
        const height = parseFloat(style.height);
        surface.layout = {
          width: Number.isFinite(width) && width !== 0 ? width : r.width,
          height: Number.isFinite(height) && height !== 0 ? height : r.height,
        };
      }
      surfaces.push(surface);
    }
    return { width: innerWidth, height: innerHeight, surfaces };
  };

  const point = (id, rx, ry) => {
    let node = mirror.getNode(id);
    if (node && node.nodeType !== 1) node = node.parentElement;
    if (!node || !node.isConnected) return null;
    const r = node.getBoundingClientRect();
    return { x: r.left + r.width * rx, y: r.top + r.height * ry };
  };

  const select = (id, selection) => {
    const node = mirror.getNode(id);
    if (!(node instanceof HTMLElement) || !node.isConnected) return false;
    node.focus({ preventScroll: true });
    if (selection && typeof selection === "object" && "anchor" in selection) {
      return writeSelection(node, selection, (n) => mirror.getNode(n));
    }
    if (!isTextControl(node) || node.selectionStart === null) return false;
    node.setSelectionRange(selection.start, selection.end, selection.direction);
    return true;
  };

  // ---- start-up ----

  const stopClipboard = observeClipboard((text, sequence) => {
    if (!stopped) emit({ type: "clipboard", stream, sequence, text });
  });
  for (const type of FOCUS_EVENTS) document.addEventListener(type, emitFocus, true);

  stopRecording = record({
    emit: onEvent,
    inlineStylesheet: true,
    inlineImages: false,
    collectFonts: true,
    maskInputOptions: { password: true, text: true },
    maskInputFn: (text, element) => (isPassword(element) ? stars(text) : text),
    recordCanvas: false,
    sampling: { mousemove: false, mouseInteraction: false, scroll: 50 },
  });

  const stop = () => {
    stopped = true;
    stopClipboard();
    canvas?.stop();
    for (const type of FOCUS_EVENTS) document.removeEventListener(type, emitFocus, true);
    stopRecording?.();
    ticks.port1.close();
  };

  window.__cvBridge = {
    styles(next) {
      if (stopped) return;
      styleMap = next ?? {};
      emitStyles();
    },
    stop,
    focus,
    video: (command) => canvas?.receive(command),
    select,
    surfaces: () => {
      const view = readSurfaces();
      return { ...view, surfaces: view.surfaces.filter((s) => !canvas?.covered(s.nodeId)) };
    },
    point,
  };

  emitFocus();

  const video = window.__cvVideo;
  if (video && typeof video === "object" && stream) {
    canvas = createCanvasSource({
      stream,
      stun: typeof video.stun === "string" ? video.stun : null,
      surfaces: () => readSurfaces().surfaces,
      node: (id) => mirror.getNode(id),
      emit: (record) => {
        if (!stopped) emit(record);
      },
    });
  }
}

start();
