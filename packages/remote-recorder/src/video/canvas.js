// One canvas as one outgoing video track: an output canvas copied on animation frames at the
// chosen rate, captured as a stream, and sent with resolution kept and bit rate capped.
import { BLOCKED } from "../shared/editable.js";

export const DEFAULT_FRAME_RATE = 30;
export const DEFAULT_MAX_BITRATE = 4000000;

const BAD_OPTIONS = "无效的 Canvas 视频参数。";
const NOT_CAPTURABLE = "Canvas 不可采集。";
const NO_OUTPUT = "无法创建 Canvas 视频采集器。";
const NO_TRACK = "Canvas 未生成视频轨道。";

const within = (value, low, high) => Number.isFinite(value) && value >= low && value <= high;

// The frame rate and maximum bit rate, or a throw when either is out of range.
export function captureOptions(options = {}) {
  const frameRate = options.frameRate ?? DEFAULT_FRAME_RATE;
  const maxBitrate = options.maxBitrate ?? DEFAULT_MAX_BITRATE;
  if (!within(frameRate, 1, 60) || !within(maxBitrate, 100000, 20000000)) {
    throw new Error(BAD_OPTIONS);
  }
  return { frameRate, maxBitrate };
}

// Paces copies to the frame rate: the new time of the last copy when one is due at `now`, else
// null. Keeping the remainder stops a display rate that is not a multiple from drifting.
export function copyDue(last, now, interval) {
  const elapsed = now - last;
  if (elapsed < interval) return null;
  return now - (elapsed % interval);
}

// The canvas, or the host of a shadow root that holds it, is inside blocked content.
export function captureBlocked(canvas) {
  let node = canvas;
  while (node) {
    if (node.closest(BLOCKED) !== null) return true;
    const root = node.getRootNode();
    node = root !== node && root.host ? root.host : null;
  }
  return false;
}

const capturable = (canvas) =>
  canvas.isConnected && canvas.width > 0 && canvas.height > 0 && !captureBlocked(canvas);

export async function sendCanvas(canvas, peer, options = {}) {
  const { frameRate, maxBitrate } = captureOptions(options);
  if (!capturable(canvas)) throw new Error(NOT_CAPTURABLE);

  const view = canvas.ownerDocument.defaultView ?? window;
  const output = canvas.ownerDocument.createElement("canvas");
  output.width = canvas.width;
  output.height = canvas.height;
  const context = output.getContext("2d");
  if (!context) throw new Error(NO_OUTPUT);
  context.drawImage(canvas, 0, 0);
  let last = view.performance.now();

  const stream = output.captureStream(frameRate);
  const track = stream.getVideoTracks()[0];
  if (!track) {
    for (const t of stream.getTracks()) t.stop();
    throw new Error(NO_TRACK);
  }
  track.contentHint = "detail";

  const interval = 1000 / frameRate;
  let sender = null;
  let watcher = null;
  let frame = 0;
  let stopped = false;

  const onState = () => {
    if (peer.connectionState === "closed" || peer.connectionState === "failed") stop();
  };

  const copy = (now) => {
    frame = 0;
    if (stopped) return;
    const next = copyDue(last, now, interval);
    if (next !== null) {
      last = next;
      if (!capturable(canvas)) return stop();
      if (output.width !== canvas.width || output.height !== canvas.height) {
        output.width = canvas.width;
        output.height = canvas.height;
      }
      try {
        context.clearRect(0, 0, output.width, output.height);
        context.drawImage(canvas, 0, 0);
      } catch {
        return stop();
      }
    }
    frame = view.requestAnimationFrame(copy);
  };

  function stop() {
    if (stopped) return;
    stopped = true;
    watcher?.disconnect();
    peer.removeEventListener("connectionstatechange", onState);
    if (frame) view.cancelAnimationFrame(frame);
    frame = 0;
    for (const t of stream.getTracks()) t.stop();
    if (sender && peer.signalingState !== "closed") {
      try {
        peer.removeTrack(sender);
      } catch {
        // The peer is on its way out; nothing more to undo.
      }
    }
  }

  try {
    sender = peer.addTrack(track, stream);
    const parameters = sender.getParameters();
    parameters.degradationPreference = "maintain-resolution";
    if (!parameters.encodings?.length) parameters.encodings = [{}];
    parameters.encodings[0].maxBitrate = maxBitrate;
    parameters.encodings[0].maxFramerate = frameRate;
    await sender.setParameters(parameters);
    peer.addEventListener("connectionstatechange", onState);
    frame = view.requestAnimationFrame(copy);
    watcher = new view.MutationObserver(() => {
      if (!canvas.isConnected || captureBlocked(canvas)) stop();
    });
    watcher.observe(canvas.ownerDocument, {
      childList: true,
      subtree: true,
      attributes: true,
      attributeFilter: ["class", "data-rr-block"],
    });
  } catch (error) {
    stop();
    throw error;
  }
  return { sender, track, stop };
}
