// Page-side checks of the running recorder, evaluated by page_scripts_peer.py with a user
// gesture after clipboard access was granted. Yields what the page API answered.
(async () => {
  const bridge = window.__cvBridge;
  const out = {};
  const holder = document.createElement("div");
  holder.innerHTML = `
    <input type="checkbox" id="p-check"><textarea id="p-ro" readonly>x</textarea>
    <div class="rr-mask"><input id="p-masked"></div><input id="p-plain" value="abc">
    <div contenteditable="true" id="p-outer" style="padding:8px"><p>a<span contenteditable="true"
      id="p-inner">bc</span></p></div>
    <img id="p-partial" src="/img/dot.png" style="position:absolute;left:-20px;top:300px;width:40px;height:40px">
    <img id="p-outside" src="/img/dot.png" style="position:absolute;left:-200px;top:300px;width:40px;height:40px">
    <input id="p-copy" value="copy me"><input id="p-secret" type="password" value="hunter2">`;
  document.body.append(holder);
  await new Promise((resolve) => setTimeout(resolve, 200));
  const byId = (id) => document.getElementById(id);
  const focusOf = (id) => {
    byId(id).focus();
    return bridge.focus();
  };

  out.checkbox = focusOf("p-check").kind;
  out.readonly = focusOf("p-ro").kind;
  out.masked = focusOf("p-masked").kind;
  const plain = focusOf("p-plain");
  out.plain = plain.kind;
  out.placed = bridge.select(plain.nodeId, { start: 1, end: 2, direction: "backward" });
  out.placedSelection = bridge.focus().selection;

  const inner = byId("p-inner");
  inner.focus();
  document.getSelection().setBaseAndExtent(inner.firstChild, 0, inner.firstChild, 1);
  const editable = bridge.focus();
  const host = byId("p-outer").getBoundingClientRect();
  const corner = bridge.point(editable.nodeId, 0, 0);
  out.editable = {
    kind: editable.kind,
    outer: corner.x === host.left && corner.y === host.top,
    selection: editable.selection,
  };

  const box = byId("p-plain").getBoundingClientRect();
  const middle = bridge.point(plain.nodeId, 0.5, 0.5);
  out.point = middle.x === box.left + box.width / 2 && middle.y === box.top + box.height / 2;
  byId("p-plain").remove();
  out.removedPoint = bridge.point(plain.nodeId, 0.5, 0.5);

  const view = bridge.surfaces();
  out.surfaces = view.surfaces.map((s) => ({ rect: s.rect, clip: s.clip, layout: s.layout }));
  out.viewport = { width: view.width, height: view.height };

  await Promise.all([navigator.clipboard.writeText("first"), navigator.clipboard.writeText("second")]);

  const secret = byId("p-secret");
  secret.focus();
  secret.setSelectionRange(0, 7);
  out.secretCopy = document.execCommand("copy");

  const custom = (e) => {
    e.clipboardData.setData("Text/Plain", "custom!");
    e.preventDefault();
  };
  document.addEventListener("copy", custom);
  const copy = byId("p-copy");
  copy.focus();
  copy.setSelectionRange(0, 7);
  out.customCopy = document.execCommand("copy");
  document.removeEventListener("copy", custom);
  copy.setSelectionRange(0, 4);
  out.plainCopy = document.execCommand("copy");
  return out;
})()
