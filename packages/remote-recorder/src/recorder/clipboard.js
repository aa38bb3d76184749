// Sees what the page writes to the clipboard: the asynchronous clipboard API and copy or cut
// through execCommand. Only the latest write is published; password fields never are.
import { isPassword } from "../shared/editable.js";

const MAX_TEXT = 1000000;

function activeElement() {
  let element = document.activeElement;
  while (element?.shadowRoot?.activeElement) element = element.shadowRoot.activeElement;
  return element;
}

// Replaces owner[name] by wrapper; the returned function puts the page's own one back while
// the wrapper is still the one installed.
function wrap(owner, name, wrapper) {
  const own = Object.hasOwn(owner, name);
  const previous = owner[name];
  owner[name] = wrapper;
  return () => {
    if (owner[name] !== wrapper) return;
    if (own) owner[name] = previous;
    else delete owner[name];
  };
}

export function observeClipboard(emit) {
  let stopped = false;
  let revision = 0;
  const restores = [];

  const publish = (text, request) => {
    if (stopped || request !== revision) return;
    if (typeof text !== "string" || text.length > MAX_TEXT) return;
    try {
      emit(text, request);
    } catch {
      // The page's own clipboard call must complete whatever happens here.
    }
  };

  const clipboard = navigator.clipboard;
  if (clipboard && typeof clipboard.writeText === "function") {
    const writeText = clipboard.writeText;
    restores.push(
      wrap(clipboard, "writeText", async function (...args) {
        const request = ++revision;
        const result = await writeText.apply(this, args);
        publish(args[0], request);
        return result;
      }),
    );
  }
  if (clipboard && typeof clipboard.write === "function") {
    const write = clipboard.write;
    restores.push(
      wrap(clipboard, "write", async function (...args) {
        const request = ++revision;
        const result = await write.apply(this, args);
        try {
          const item = [...(args[0] ?? [])].find((i) => i?.types?.includes("text/plain"));
          if (item) publish(await (await item.getType("text/plain")).text(), request);
        } catch {
          // A write the page made stays made; only the report is lost.
        }
        return result;
      }),
    );
  }

  const execCommand = document.execCommand;
  if (typeof execCommand === "function") {
    restores.push(
      wrap(document, "execCommand", function (...args) {
        const command = String(args[0]).toLowerCase();
        if (command !== "copy" && command !== "cut") return execCommand.apply(this, args);
        const request = ++revision;
        let event = null;
        let refused = false;
        let selected = null;
        let custom = null;
        let undo = null;
        const listener = (e) => {
          if (!e.isTrusted) return;
          event = e;
          const active = activeElement();
          if (isPassword(active)) {
            refused = true;
            return;
          }
          if (active && (active.tagName === "INPUT" || active.tagName === "TEXTAREA")) {
            const value = String(active.value ?? "");
            selected = value.slice(active.selectionStart ?? 0, active.selectionEnd ?? 0);
          } else {
            selected = String(document.getSelection() ?? "");
          }
          const data = e.clipboardData;
          if (data && typeof data.setData === "function") {
            const setData = data.setData;
            undo = wrap(data, "setData", function (type, value) {
              const name = String(type).toLowerCase();
              if (name === "text/plain" || name === "text") custom = String(value);
              return setData.call(this, type, value);
            });
          }
        };
        document.addEventListener(command, listener, true);
        let ok;
        try {
          ok = execCommand.apply(this, args);
        } finally {
          document.removeEventListener(command, listener, true);
          undo?.();
        }
        if (ok && event && !refused) {
          const text = event.defaultPrevented ? custom : selected;
          if (text !== null) publish(text, request);
        }
        return ok;
      }),
    );
  }

  return () => {
    stopped = true;
    for (const restore of restores) restore();
  };
}
