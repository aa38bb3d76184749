// Reading and placing DOM selections inside an editing host, by recorder node ids.
import { editingHost } from "./editable.js";

function nodeLength(node) {
  return node.nodeType === 3 ? node.data.length : node.childNodes.length;
}

// {anchor, focus} of the document selection when both ends lie in `host`, else null.
export function readSelection(host, idOf) {
  const selection = host.ownerDocument.getSelection();
  const { anchorNode, focusNode } = selection ?? {};
  if (!anchorNode || !focusNode) return null;
  if (editingHost(anchorNode) !== host || editingHost(focusNode) !== host) return null;
  const anchorId = idOf(anchorNode);
  const focusId = idOf(focusNode);
  if (anchorId < 0 || focusId < 0) return null;
  return {
    anchor: { nodeId: anchorId, offset: selection.anchorOffset },
    focus: { nodeId: focusId, offset: selection.focusOffset },
  };
}

// Places {anchor, focus}; false when a node is missing, elsewhere, or an offset too large.
export function writeSelection(host, wanted, nodeOf) {
  const document = host.ownerDocument;
  const anchor = nodeOf(wanted.anchor.nodeId);
  const focus = nodeOf(wanted.focus.nodeId);
  for (const [node, offset] of [
    [anchor, wanted.anchor.offset],
    [focus, wanted.focus.offset],
  ]) {
    if (!node || !node.isConnected || node.ownerDocument !== document) return false;
    if (offset > nodeLength(node)) return false;
  }
  const selection = document.getSelection();
  if (!selection) return false;
  const same =
    selection.anchorNode === anchor &&
    selection.anchorOffset === wanted.anchor.offset &&
    selection.focusNode === focus &&
    selection.focusOffset === wanted.focus.offset;
  if (!same) selection.setBaseAndExtent(anchor, wanted.anchor.offset, focus, wanted.focus.offset);
  return true;
}
