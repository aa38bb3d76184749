// Pixels that the DOM replay does not carry: the bridge's screenshot patches of the application's
// surfaces (canvases, images, videos, frames) and the live video of its busy canvases.
//
// The replay's document runs no scripts, so a replayed canvas shows its fallback content, not a
// picture. A canvas that has pixels to show is therefore given, by this page's style rules in the
// replay, the size it has in the application, its patch as background and its video as a child.

const SURFACE = "data-cv-surface";
const SIZE = "data-cv-size";

// A canvas's width or height attribute as the application's canvas reads it: a valid
// non-negative integer, or the default.
function dimension(node, name, fallback) {
  const text = node.getAttribute(name);
  const value = text === null ? NaN : Number.parseInt(text, 10);
  return Number.isSafeInteger(value) && value >= 0 ? value : fallback;
}

function px(value) {
  return `${Math.round(value * 1000) / 1000}px`;
}

export class Surfaces {
  // replayDocument(): the replay's document or null; mirrorNode(id): its node of a recorder id;
  // command(record): sends one "canvas-video" command; shown(nodeId): a canvas video is showing.
  constructor({ replayDocument, mirrorNode, command, shown = () => {} }) {
    this.replayDocument = replayDocument;
    this.mirrorNode = mirrorNode;
    this.command = command;
    this.shown = shown;
    this.stream = null;
    this.frames = [];          // the last "surfaces" frames
    this.blobs = new Map();    // imageId -> PNG Blob of the frames
    this.urls = new Map();     // imageId -> object URL
    this.video = null;         // {id, stream, peer, tracks: Map mid -> {surface, media}, videos: Map nodeId -> element}
    this.marked = new Set();   // nodes that carry the surface attribute
    this.watched = null;       // the replay document whose canvases are watched
    this.observer = null;
  }

  // A new recorder stream: nothing of the old one stays.
  reset(stream) {
    this.closeVideo();
    this.stream = stream;
    this.frames = [];
    this.prune();
    this.render();
  }

  // One "surfaces" message of the current stream.
  patches(frames) {
    for (const frame of frames) {
      if (frame.image) this.blobs.set(frame.imageId, new Blob([frame.image], { type: "image/png" }));
    }
    this.frames = frames;
    this.prune();
    this.render();
  }

  url(imageId) {
    if (!this.urls.has(imageId) && this.blobs.has(imageId)) {
      this.urls.set(imageId, URL.createObjectURL(this.blobs.get(imageId)));
    }
    return this.urls.get(imageId);
  }

  // Keeps only the images that the last frames name: a patch without an image repeats the one of
  // its node's previous frame.
  prune() {
    const named = new Set(this.frames.map((f) => f.imageId));
    for (const id of [...this.blobs.keys()]) {
      if (named.has(id)) continue;
      this.blobs.delete(id);
      const url = this.urls.get(id);
      if (url) URL.revokeObjectURL(url);
      this.urls.delete(id);
    }
  }

  // Shows the current frames and videos in the replay; again after each rebuild of its document.
  render() {
    const doc = this.replayDocument();
    if (!doc) return;
    const rules = [
      // A replayed canvas is laid out as a box (it has no picture of its own) whose fallback stays hidden.
      ":where(canvas){display:inline-block;overflow:hidden;color:transparent}",
      `canvas[${SURFACE}]>video[${SURFACE}]{display:block;width:100%;height:100%;object-fit:fill;margin:0;border:0;padding:0}`,
    ];
    const canvases = new Map();  // nodeId -> {surface, background}
    for (const frame of this.frames) {
      const node = this.mirrorNode(frame.nodeId);
      const url = this.url(frame.imageId);
      if (!node || !url) continue;
      if (node.tagName === "CANVAS") {
        const { rect, clip } = frame;
        canvases.set(frame.nodeId, {
          surface: frame,
          background: `url("${url}") ${px(clip.x - rect.x)} ${px(clip.y - rect.y)}/${px(clip.width)} ${px(clip.height)} ` +
            "no-repeat border-box",
        });
      } else if (node.tagName === "IMG") {
        if (node.getAttribute("src") !== url) node.setAttribute("src", url);
      } else if (node.style) {
        node.style.background = `url(${url}) 0 0 / 100% 100% no-repeat`;
      }
    }
    for (const track of this.video ? this.video.tracks.values() : []) {
      const entry = canvases.get(track.surface.nodeId);
      canvases.set(track.surface.nodeId, { surface: track.surface, background: entry ? entry.background : null });
    }
    const marked = new Set();
    for (const [nodeId, { surface, background }] of canvases) {
      const node = this.mirrorNode(nodeId);
      if (!node || node.tagName !== "CANVAS") continue;
      node.setAttribute(SURFACE, String(nodeId));
      marked.add(node);
      const { width, height } = surface.rect;
      rules.push(`canvas[${SURFACE}="${nodeId}"]{box-sizing:border-box!important;width:${px(width)}!important;` +
                 `height:${px(height)}!important;min-width:0!important;min-height:0!important;max-width:none!important;` +
                 `max-height:none!important${background ? `;background:${background}!important` : ""}}`);
    }
    for (const node of this.marked) {
      if (!marked.has(node)) node.removeAttribute(SURFACE);
    }
    this.marked = marked;
    rules.push(...this.intrinsicSizes(doc, marked));
    this.watch(doc);
    this.placeVideos(doc);
    let style = doc.querySelector(`style[${SURFACE}]`);
    if (!style) {
      style = doc.createElement("style");
      style.setAttribute(SURFACE, "");
      // first in the head: the application's own rules about canvases come later and win
      const head = doc.head || doc.documentElement;
      if (!head) return;
      head.prepend(style);
    }
    const text = rules.join("\n");
    if (style.textContent !== text) style.textContent = text;
  }

  // A canvas without a patch (out of view: only visible surfaces have one) keeps the size its
  // width and height give it in the application, unless the application's own rules size it; as
  // its fallback box it would collapse, and everything below it would move up in the replay.
  intrinsicSizes(doc, marked) {
    const sizes = new Set();
    for (const node of doc.querySelectorAll("canvas")) {
      if (marked.has(node)) {
        node.removeAttribute(SIZE);
        continue;
      }
      const size = `${dimension(node, "width", 300)}x${dimension(node, "height", 150)}`;
      if (node.getAttribute(SIZE) !== size) node.setAttribute(SIZE, size);
      sizes.add(size);
    }
    return [...sizes].map((size) => {
      const [width, height] = size.split("x");
      const shape = width !== "0" && height !== "0" ? `aspect-ratio:${width}/${height}` : `height:${height}px`;
      return `:where(canvas[${SIZE}="${size}"]){width:${width}px;${shape}}`;
    });
  }

  // Canvases that the replay adds or resizes between two "surfaces" messages get their size too.
  watch(doc) {
    if (this.watched === doc) return;
    if (this.observer) this.observer.disconnect();
    this.watched = doc;
    let queued = false;
    this.observer = new MutationObserver((records) => {
      const touched = records.some((r) => (r.type === "attributes" && r.target.tagName === "CANVAS") ||
        [...r.addedNodes].some((n) => n.nodeType === 1 && (n.tagName === "CANVAS" || n.querySelector("canvas"))));
      if (!touched || queued) return;
      queued = true;
      setTimeout(() => {
        queued = false;
        if (this.replayDocument() === doc) this.render();
      }, 0);
    });
    this.observer.observe(doc, { subtree: true, childList: true, attributeFilter: ["width", "height"] });
  }

  // ---- canvas video ---------------------------------------------------------------------------

  // One "canvas-video" message of the current stream.
  async signal(m) {
    const s = m.signal;
    if (s.kind === "offer") return this.answer(m);
    const v = this.video;
    if (!v || v.id !== m.id) return;
    if (s.kind === "ice") {
      await v.peer.addIceCandidate(s.candidate).catch(() => {});
    } else if (s.kind === "layout") {
      for (const t of s.tracks) {
        const track = v.tracks.get(t.mid);
        if (track) track.surface = t.surface;
      }
      this.render();
    } else if (s.kind === "stop") {
      this.closeVideo();
      this.render();
    }
  }

  async answer(m) {
    this.closeVideo();
    const s = m.signal;
    const peer = new RTCPeerConnection({ iceServers: s.stun ? [{ urls: s.stun }] : [] });
    const v = { id: m.id, stream: m.stream, peer, tracks: new Map(), videos: new Map(), ready: new Set() };
    for (const t of s.tracks) v.tracks.set(t.mid, { surface: t.surface, media: null });
    this.video = v;
    const send = (signal) => this.command({ type: "canvas-video", stream: v.stream, id: v.id, signal });
    peer.onicecandidate = (event) => {
      if (!event.candidate || this.video !== v) return;
      const c = event.candidate;
      send({ kind: "ice", candidate: { candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex,
                                       usernameFragment: c.usernameFragment } }).catch(() => {});
    };
    peer.ontrack = (event) => {
      const track = v.tracks.get(event.transceiver.mid);
      if (!track || this.video !== v) return;
      track.media = new MediaStream([event.track]);
      this.render();
    };
    try {
      await peer.setRemoteDescription({ type: "offer", sdp: s.sdp });
      await peer.setLocalDescription(await peer.createAnswer());
      if (this.video !== v) return;
      await send({ kind: "answer", sdp: peer.localDescription.sdp });
    } catch (e) {
      if (this.video !== v) return;
      this.closeVideo();
      send({ kind: "stop" }).catch(() => {});
    }
  }

  // Each track's video as the child of its canvas in the replay; a track is reported ready once
  // its first picture is there.
  placeVideos(doc) {
    const v = this.video;
    if (!v) return;
    for (const track of v.tracks.values()) {
      const nodeId = track.surface.nodeId;
      const node = this.mirrorNode(nodeId);
      if (!track.media || !node || node.tagName !== "CANVAS") continue;
      let video = v.videos.get(nodeId);
      if (!video || video.ownerDocument !== doc) {
        video = doc.createElement("video");
        video.setAttribute(SURFACE, String(nodeId));
        video.muted = true;
        video.autoplay = true;
        video.playsInline = true;
        video.srcObject = track.media;
        const ready = () => {
          if (this.video !== v || v.ready.has(nodeId) || !video.videoWidth) return;
          v.ready.add(nodeId);
          this.shown(nodeId);
          this.command({ type: "canvas-video", stream: v.stream, id: v.id, signal: { kind: "ready", nodeId } })
            .catch(() => {});
        };
        video.addEventListener("loadeddata", ready);
        video.addEventListener("resize", ready);
        v.videos.set(nodeId, video);
      }
      if (video.parentNode !== node) node.append(video);
      video.play().catch(() => {});
    }
  }

  closeVideo() {
    const v = this.video;
    if (!v) return;
    this.video = null;
    for (const video of v.videos.values()) {
      video.srcObject = null;
      video.remove();
    }
    v.peer.close();
  }
}
