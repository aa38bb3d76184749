// What a copy made in the viewer takes: the part of the application's focused field that its last
// focus report marks as selected. A password field gives nothing, as it does in the application.
// With no field focused, or the selection outside the focused editable region, the page's own text
// selected (a message dragged over), which the replay shows as the application's selection.

// focus: the report's "focus" value; range(anchor, focus): the replay's text between two recorder
// positions ({nodeId, offset}), or "" when they are not in the replay; page(): the replay's
// selected text.
export function selectedText(focus, range, page = () => "") {
  if (focus && (focus.kind === "proxy" || (focus.kind === "editable" && !focus.selection))) return page();
  if (!focus || !focus.selection) return "";
  if (focus.kind === "control") {
    const { start, end } = focus.selection;
    return focus.value.slice(Math.min(start, end), Math.max(start, end));
  }
  if (focus.kind === "editable") return range(focus.selection.anchor, focus.selection.focus);
  return "";
}

// The text between two recorder positions in a replayed document, in document order, as the
// browser copies it: through the replay's selection, whose text breaks lines between blocks (a
// range's own text would join an editable's lines into one).
export function replayRange(doc, mirrorNode, a, b) {
  const from = mirrorNode(a.nodeId);
  const to = mirrorNode(b.nodeId);
  if (!doc || !from || !to) return "";
  try {
    const range = doc.createRange();
    range.setStart(from, a.offset);
    range.setEnd(from, a.offset);
    if (range.comparePoint(to, b.offset) < 0) range.setStart(to, b.offset);
    else range.setEnd(to, b.offset);
    const selection = doc.getSelection();
    if (!selection) return range.toString();
    selection.removeAllRanges();
    selection.addRange(range);
    const text = selection.toString();
    selection.removeAllRanges();
    return text;
  } catch {
    return "";  // an offset past the replayed node: the replay is behind the application
  }
}
