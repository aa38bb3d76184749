// The controller page: starts a remote session on the host named by the link, answers the host's
// offers, shows its video and sends the viewer's input on the host's "MessageChannel". Tests drive
// the same page through window.viewer.
'use strict';

const params = new URLSearchParams(location.search);
for (const [k, v] of new URLSearchParams((location.hash.split('?')[1]) || '')) params.set(k, v);
const video = document.getElementById('video');
const statusLine = document.getElementById('status');

const state = {
  session: null, pc: null, channel: null, imageChannel: null,
  messages: [], imageMessages: [], pasteSession: null, offers: 0, error: null, notice: null,
  ended: false, starting: false,
};
const setStatus = (text) => { statusLine.textContent = text; };

async function post(path, body) {
  const r = await fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json'},
                               body: JSON.stringify(body)});
  const text = await r.text();
  if (!r.ok) {
    // The relay answers a refusal as {"error": text}: show the text, not the JSON around it.
    let message = text;
    try {
      const body = JSON.parse(text);
      if (body && typeof body.error === 'string') message = body.error;
    } catch (_) { /* a plain-text answer */ }
    throw new Error(message || `${path}: ${r.status}`);
  }
  return text ? JSON.parse(text) : {};
}

function sendPacket(msgType, data, requestId) {
  const packet = requestId === undefined ? {msgType, data} : {msgType, requestId, data};
  return sendText(JSON.stringify(packet));
}
function sendText(text) {
  if (!state.channel || state.channel.readyState !== 'open') return false;
  state.channel.send(text);
  return true;
}

// The host streams only while the viewer says it is shown and renews that within the host's
// activity lease (30 s); a page that said it once would freeze half a minute later.
const STATE_RENEWAL_MS = 10000;
function sendState() {
  return sendPacket('remoteControllerState', {visible: !document.hidden, video: true}, 'state');
}
setInterval(() => { if (!document.hidden) sendState(); }, STATE_RENEWAL_MS);
// Hidden: the host may stop encoding and releases held input; shown again: video resumes at once.
document.addEventListener('visibilitychange', sendState);

function watchChannel(channel) {
  channel.binaryType = 'arraybuffer';
  if (channel.label === 'MessageChannel') {
    state.channel = channel;
    channel.onopen = () => {
      sendState();
      // A link pinned to one window shows that window, as the service's player does.
      if (params.get('window')) sendPacket('remoteWindowSelect', {id: params.get('window'), pin: true}, 'pin');
    };
    channel.onmessage = (m) => {
      if (typeof m.data !== 'string') return;
      state.messages.push(m.data);
      try {
        const packet = JSON.parse(m.data);
        if (packet.msgType === 'remoteWindowSelected' && packet.data && packet.data.imagePasteSession)
          state.pasteSession = packet.data.imagePasteSession;
        if (packet.msgType === 'remoteWindowsResult') showWindow(packet.data);
        // What the host refused or lost is the user's to read (a closed window, a paste too long).
        if (packet.msgType === 'remoteInputResult' && packet.data && typeof packet.data.error === 'string') {
          state.hostError = packet.data.error;
          setStatus(packet.data.error);
        }
        // A window chosen anew takes back what the host said of the one before (it closed); a
        // choice the host refused says why instead of leaving the list's click unanswered.
        if (packet.msgType === 'remoteWindowSelected' && packet.data) {
          if (typeof packet.data.error === 'string') {
            setStatus(packet.data.error);
          } else {
            state.hostError = state.held = null;
            showConnection();
          }
        }
        if (packet.msgType === 'remoteClipboardSync' && packet.data && typeof packet.data.text === 'string')
          copied(packet.data.text);
      } catch (e) { /* not ours to judge */ }
    };
  } else if (channel.label === 'ImageTransfer') {
    state.imageChannel = channel;
    channel.onmessage = (m) => { if (typeof m.data === 'string') state.imageMessages.push(m.data); };
  }
}

async function answer(run, offer) {
  const pc = run.pc;
  await pc.setRemoteDescription(offer);
  const codec = params.get('codec');
  if (codec) {
    const wanted = RTCRtpReceiver.getCapabilities('video').codecs
        .filter((c) => c.mimeType.toLowerCase() === ('video/' + codec).toLowerCase());
    for (const t of pc.getTransceivers()) {
      if (t.receiver.track.kind === 'video' && wanted.length) t.setCodecPreferences(wanted);
    }
  }
  await pc.setLocalDescription(await pc.createAnswer());
  if (state.run !== run) return;  // a newer session took over meanwhile
  // An answer that declines the video (no codec of the offer decodes here) leaves the session
  // connected with nothing to show: the user is told why instead.
  state.notice = declinedVideo(offer.sdp, pc.localDescription.sdp);
  showConnection();
  if (state.answeredAt === undefined) state.answeredAt = performance.now();
  await post('/viewer/answer', {session: run.session, sdp: {type: 'answer', sdp: pc.localDescription.sdp}});
  state.offers += 1;
}

// The notice for an answer whose video section is declined, naming the offer's codecs; null when
// the video was taken.
function declinedVideo(offer, answer) {
  if (!/^m=video 0 /m.test(answer)) return null;
  const section = (offer.split(/^m=video /m)[1] || '').split(/^m=/m)[0];
  const names = [...section.matchAll(/^a=rtpmap:\d+ ([^/\s]+)\//gm)].map((m) => m[1].toUpperCase())
      .filter((n, i, all) => ['H264', 'VP9', 'AV1'].includes(n) && all.indexOf(n) === i);
  return `浏览器不支持电脑提供的视频编码（${names.join('、') || '无'}），无法显示画面。`;
}
// A failed or closed connection does not come back by itself (the host agent may have ended or
// been restarted): the user is told how to get the picture back rather than left with "failed".
const RESTART = '重新连接';
const CONNECTION_LOST = `与电脑的连接已断开，请点击“${RESTART}”。`;
const ENDED = `画面已结束，点击“${RESTART}”可再次打开。`;
const CONNECTION_STATES = {
  new: '正在连接', connecting: '正在连接', connected: '已连接', disconnected: '连接中断，正在恢复…',
  failed: '连接失败', closed: '连接已关闭',
};
const deviceLine = (text) => `${params.get('device') || ''}：${text}`;
function showConnection() {
  if (!state.pc) return;
  const connection = state.pc.connectionState;
  const line = deviceLine(CONNECTION_STATES[connection] || connection);
  const lost = ['failed', 'closed'].includes(connection) ? CONNECTION_LOST : null;
  const notice = [state.notice, state.held, lost].filter(Boolean).join(' ');
  setStatus(notice ? `${line} — ${notice}` : line);
}

// One session with the host: its id, its connection and its signalling loop. A newer one (the
// bar's restart) leaves an older one's late replies unread.
async function pollLoop(run) {
  let next = 0;
  const held = [];
  while (state.run === run) {
    let reply;
    try {
      const r = await fetch(`/viewer/poll?session=${run.session}&after=${next}`);
      if (state.run !== run) break;
      if (r.status === 404) {
        ended();
        break;
      }
      if (!r.ok) throw new Error(`poll: ${r.status}`);
      reply = await r.json();
    } catch (e) {
      if (state.run !== run) break;
      setStatus(`与服务的连接中断（${e.message}），正在重试…`);
      await new Promise((res) => setTimeout(res, 1000));
      continue;
    }
    if (state.run !== run) break;
    next = reply.next;
    for (const e of reply.events) {
      if (state.run !== run) break;
      if (e.event === 'nativeWebRtcOffer' && e.data.sdp) {
        await answer(run, e.data.sdp);
        while (held.length) await run.pc.addIceCandidate(held.shift()).catch(() => {});
      } else if (e.event === 'nativeWebRtcCandidate' && e.data.candidate) {
        const c = e.data.candidate;
        const init = {candidate: c.candidate, sdpMid: c.sdpMid || null,
                      sdpMLineIndex: c.sdpMLineIndex === undefined ? null : c.sdpMLineIndex};
        if (run.pc.remoteDescription) await run.pc.addIceCandidate(init).catch(() => {});
        else held.push(init);
      }
    }
  }
}

// The session's connection goes with it: a closed one never reports its state, so the bar says
// what happened itself.
function dropConnection() {
  const pc = state.pc;
  state.run = null;
  state.session = null;
  state.pc = state.channel = state.imageChannel = state.pasteSession = null;
  if (pc) {
    pc.onconnectionstatechange = null;
    pc.close();
  }
  video.srcObject = null;
}

function ended() {
  if (state.ended) return;
  state.ended = true;
  dropConnection();
  setStatus(ENDED);
}

async function start() {
  const device = params.get('device') || '';
  const password = params.get('password') || '';
  state.starting = true;
  state.ended = false;
  state.error = state.notice = state.hostError = state.held = null;
  state.offers = 0;
  state.answeredAt = state.firstFrameAt = undefined;
  setStatus(deviceLine('正在连接…'));
  let started;
  try {
    started = await post('/viewer/start', {device, password});
  } finally {
    state.starting = false;
  }
  // Ended while it started: the host lets the new session go at once.
  if (state.ended) {
    post('/viewer/end', {session: started.session, reason: 'closed'}).catch(() => {});
    return;
  }
  const pc = new RTCPeerConnection({
    iceServers: started.iceServers || [],
    iceTransportPolicy: params.get('relay') === '1' ? 'relay' : 'all',
  });
  const run = {session: started.session, pc};
  Object.assign(state, {run, session: run.session, pc});
  pc.ondatachannel = (e) => watchChannel(e.channel);
  pc.ontrack = (e) => {
    video.srcObject = e.streams[0] || new MediaStream([e.track]);
    video.play().catch(() => {});
    // When the first frame is shown, for the time from the answer to the picture.
    video.requestVideoFrameCallback((now) => { state.firstFrameAt = now; });
  };
  pc.onicecandidate = (e) => {
    if (e.candidate) post('/viewer/candidate', {session: run.session, candidate: e.candidate.toJSON()}).catch(() => {});
  };
  pc.onconnectionstatechange = showConnection;
  setStatus(deviceLine('正在等待电脑的画面…'));
  pollLoop(run);
}
const couldNotStart = (e) => { state.error = e.message; setStatus(`无法打开画面：${e.message}`); };

// The bar's restart: a connected session asks the host for a fresh offer on it; an ended, lost or
// never started one is replaced by a new session, as opening the picture again would.
async function restart() {
  if (state.starting) return;
  const connection = state.pc ? state.pc.connectionState : null;
  if (state.session && ['new', 'connecting', 'connected'].includes(connection)) {
    // What the host last reported (a closed window) still holds until the picture moves again:
    // the fresh offer's "connected" alone does not bring it back.
    const held = state.hostError;
    state.held = held;
    if (held) video.requestVideoFrameCallback(() => { if (state.held === held) state.held = null; showConnection(); });
    await post('/viewer/restart', {session: state.session});
    return;
  }
  if (state.session) post('/viewer/end', {session: state.session, reason: 'closed'}).catch(() => {});
  dropConnection();
  await start().catch(couldNotStart);
}

async function end(reason) {
  const session = state.session;
  if (!session) return ended();
  try {
    await post('/viewer/end', {session, reason: reason || 'closed'});
  } finally {
    if (state.session === session) ended();
  }
}

// ---- the viewer's input ------------------------------------------------------------------------

function perMille(e) {
  // The picture inside the element (object-fit: contain leaves bars).
  const r = video.getBoundingClientRect();
  const vw = video.videoWidth || r.width, vh = video.videoHeight || r.height;
  const scale = Math.min(r.width / vw, r.height / vh);
  const w = vw * scale, h = vh * scale;
  const left = r.left + (r.width - w) / 2, top = r.top + (r.height - h) / 2;
  return {x: ((e.clientX - left) / w) * 1000, y: ((e.clientY - top) / h) * 1000};
}
// The host takes a point beside the picture as the window's nearest edge: a press in the bars
// is not a press on the window, and a pointer there moves nothing, unless it drags what a press
// on the picture holds.
const onPicture = (p) => p.x >= 0 && p.x <= 1000 && p.y >= 0 && p.y <= 1000;
const pressedOnPicture = new Set();
const behave = (data) => sendPacket('voQuenbyBehavior', data);
// The keyboard goes to a hidden text field placed at the press, so that an input method composes
// there and its text, like text inserted without keys, is typed into the window as it stands.
const keys = document.getElementById('keys');
video.addEventListener('mousedown', (e) => {
  keys.style.left = `${Math.round(e.clientX)}px`;
  keys.style.top = `${Math.round(e.clientY)}px`;
  keys.focus({preventScroll: true});
  e.preventDefault();
  const at = perMille(e);
  if (!onPicture(at)) return;
  pressedOnPicture.add(e.button);
  behave({type: e.button === 2 ? 'pressButtonRight' : 'pressButtonLeft', ...at});
});
video.addEventListener('mouseup', (e) => {
  if (!pressedOnPicture.delete(e.button)) return;
  behave({type: e.button === 2 ? 'releaseButtonRight' : 'releaseButtonLeft', ...perMille(e)});
});
video.addEventListener('mousemove', (e) => {
  if (!e.buttons) pressedOnPicture.clear();  // released away from the player
  const at = perMille(e);
  if (pressedOnPicture.size === 0 && !onPicture(at)) return;
  // A press that began in the bars drags nothing on the window: the pointer only moves there.
  behave({type: pressedOnPicture.size ? 'mouseDrag' : 'mouseMove', ...at});
});
video.addEventListener('contextmenu', (e) => e.preventDefault());
video.addEventListener('wheel', (e) => {
  e.preventDefault();
  const at = perMille(e);
  if (!onPicture(at)) return;
  behave({type: e.deltaY > 0 ? 'scrollDown' : 'scrollUp', amount: Math.max(1, Math.round(Math.abs(e.deltaY) / 40)), ...at});
}, {passive: false});
// One character (an emoji is two UTF-16 units) without a command modifier is typed as text.
const typedKey = (e) => [...e.key].length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey;
const onMac = /Mac|iPhone|iPad/.test(navigator.platform);
// This computer's paste shortcut (Cmd+V on a Mac, Ctrl+V or Shift+Insert elsewhere) is left to the
// browser, which reads the clipboard into a "paste" event (below); every other key goes to the host.
const pasteShortcut = (e) => !e.altKey && (
  (e.key === 'v' || e.key === 'V' || e.keyCode === 86) && (onMac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey) ||
  (!onMac && e.key === 'Insert' && e.shiftKey && !e.ctrlKey && !e.metaKey));
// The keys the host holds down, by the physical key, with the name their press went with: a
// release goes out as its press did, whichever modifiers (or letter case) it comes up with.
const held = new Map();
const isModifier = (key) => ['Control', 'Shift', 'Alt', 'Meta', 'AltGraph'].includes(key);
function release(id) {
  const key = held.get(id);
  held.delete(id);
  behave({type: 'keyboardReleaseKey', key: [key]});
}
for (const target of [video, keys]) {
  target.addEventListener('keydown', (e) => {
    if (e.isComposing || e.keyCode === 229) return;  // an input method's: its text comes at its end
    if (pasteShortcut(e) && !state.hostPastes) return;
    if (typedKey(e)) {
      behave({type: 'keyboardType', text: e.key});
    } else {
      held.set(e.code || e.key, e.key);
      behave({type: 'keyboardPressKey', key: [e.key]});
    }
    e.preventDefault();
  });
  target.addEventListener('keyup', (e) => {
    if (e.isComposing || e.keyCode === 229) return;
    const id = e.code || e.key;
    if (held.has(id)) release(id);
    // A Mac reports no key-up for a key let go of while Command was down.
    if (e.key === 'Meta') for (const [other, key] of [...held]) if (!isModifier(key)) release(other);
    e.preventDefault();
  });
}
keys.addEventListener('beforeinput', (e) => {
  if (e.inputType === 'insertCompositionText') return;
  e.preventDefault();
  if (e.inputType === 'insertText' && e.data) behave({type: 'keyboardType', text: e.data});
});
keys.addEventListener('compositionend', (e) => {
  keys.value = '';
  if (e.data) behave({type: 'keyboardType', text: e.data});
});
window.addEventListener('blur', () => {
  held.clear();
  pressedOnPicture.clear();
  state.hostPastes = false;
  behave({type: 'releaseAll'});
});

// Pasting an image uploads it on "ImageTransfer" and asks the host to paste it.
let uploads = 0;
async function pasteImage(bytes, mime) {
  const ch = state.imageChannel;
  if (!ch || ch.readyState !== 'open' || !state.pasteSession) throw new Error('没有选中的窗口，无法粘贴图片');
  const id = `u${Date.now()}-${++uploads}`;
  const seen = state.imageMessages.length;
  const reply = async (type) => {
    for (let i = 0; i < 200; i++) {
      for (const m of state.imageMessages.slice(seen)) {
        const c = JSON.parse(m);
        if (c.id === id && (c.type === type || c.type === 'error')) {
          if (c.type === 'error') throw new Error(c.message);
          return c;
        }
      }
      await new Promise((res) => setTimeout(res, 50));
    }
    throw new Error(`no ${type} for ${id}`);
  };
  ch.send(JSON.stringify({type: 'start', id, sessionId: state.pasteSession, size: bytes.length, mime}));
  await reply('ready');
  for (let at = 0; at < bytes.length; at += 16384) ch.send(bytes.slice(at, at + 16384));
  ch.send(JSON.stringify({type: 'finish', id}));
  await reply('uploaded');
  sendPacket('remoteImagePaste', {sessionId: state.pasteSession, id});
  await reply('done');
  return id;
}
// A paste here puts this computer's clipboard into the window: its text is typed there (text a
// spreadsheet copies with a picture of itself is still text), an image alone is uploaded and pasted.
window.addEventListener('paste', (e) => {
  e.preventDefault();
  const data = e.clipboardData;
  if (!data) return;
  const text = data.getData('text/plain');
  const image = [...data.items].find((item) => item.kind === 'file' && item.type.startsWith('image/'));
  if (text) {
    behave({type: 'keyboardType', text: text.replace(/\r\n?/g, '\n')});
    // Typed text goes without modifiers, and the host forgets the ones held for the shortcut; the
    // keys still down here are held there again, so a Ctrl+Z right after is still Ctrl+Z.
    for (const key of held.values()) if (isModifier(key)) behave({type: 'keyboardPressKey', key: [key]});
  } else if (image) {
    const file = image.getAsFile();  // only while the event lasts
    // A paste that worked takes back what an earlier failed one left on the status line.
    file.arrayBuffer().then((buffer) => pasteImage(new Uint8Array(buffer), file.type))
        .then(showConnection, (err) => setStatus(`粘贴失败：${err.message}`));
  }
});

// What was copied in the window is this computer's clipboard too. A page the browser does not
// count as secure has no navigator.clipboard; the copy command still writes it right after the key
// press that copied in the window.
// A copy there that left no text (an image, files) is for the window's own paste shortcut, until
// this page loses the focus and this computer's clipboard may have changed.
function copied(text) {
  state.copied = text;
  state.hostPastes = !text;
  if (!text) return;
  const byCommand = () => {
    const put = (e) => { e.clipboardData.setData('text/plain', text); e.preventDefault(); };
    document.addEventListener('copy', put);
    try { document.execCommand('copy'); } finally { document.removeEventListener('copy', put); }
  };
  if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).catch(byCommand);
  else byCommand();
}

// ---- window list --------------------------------------------------------------------------------

const windowsBox = document.getElementById('windows');
function showWindow(data) {
  if (!data || !data.source) return;
  const b = document.createElement('button');
  b.textContent = `${data.source.appName || ''} — ${data.source.name || data.source.id}`;
  b.onclick = () => { sendPacket('remoteWindowSelect', {id: data.source.id}, 'select'); windowsBox.style.display = 'none'; };
  windowsBox.appendChild(b);
}
// The list opens with the button and closes with it again, or with a window chosen.
document.getElementById('list').onclick = () => {
  if (windowsBox.style.display === 'block') {
    windowsBox.style.display = 'none';
    return;
  }
  windowsBox.textContent = '';
  windowsBox.style.display = 'block';
  sendPacket('remoteWindowsRequest', {}, 'list');
};
document.getElementById('restart').onclick = () => restart().catch((e) => setStatus(`无法重新连接：${e.message}`));
document.getElementById('end').onclick = () => end('closed').catch((e) => setStatus(`无法结束画面：${e.message}`));

// ---- what tests read and drive --------------------------------------------------------------------

window.viewer = {
  state,
  sendPacket,
  sendText,
  pasteImage: (base64, mime) => pasteImage(Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)), mime),
  takeMessages: () => { const list = state.messages; state.messages = []; return list; },
  restart,
  end,
  async stats() {
    if (!state.pc) return {state: 'new'};
    const report = await state.pc.getStats();
    let inbound = null, pair = null, local = null;
    const codecs = {};
    const all = {};
    report.forEach((r) => { all[r.id] = r; });
    report.forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') inbound = r;
      if (r.type === 'codec') codecs[r.id] = r.mimeType;
      if (r.type === 'transport' && r.selectedCandidatePairId) pair = all[r.selectedCandidatePairId];
    });
    if (pair) local = all[pair.localCandidateId];
    const firstFrameMs = state.firstFrameAt !== undefined && state.answeredAt !== undefined
        ? state.firstFrameAt - state.answeredAt : null;
    // The same two moments on the wall clock, to set beside the host's log.
    const wall = (t) => (t === undefined ? null : performance.timeOrigin + t);
    return {state: state.pc.connectionState, offers: state.offers, inbound, firstFrameMs,
            answeredWallMs: wall(state.answeredAt), firstFrameWallMs: wall(state.firstFrameAt),
            codec: inbound && inbound.codecId ? codecs[inbound.codecId] : null,
            localCandidateType: local ? local.candidateType : null,
            videoWidth: video.videoWidth, videoHeight: video.videoHeight};
  },
};

start().catch(couldNotStart);
