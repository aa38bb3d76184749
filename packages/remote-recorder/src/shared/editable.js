// Which elements the viewer can mirror: text controls, editing hosts, password fields.

export const BLOCKED = ".rr-block,[data-rr-block],.rr-ignore,.rr-mask";

const TEXT_TYPES = new Set(["text", "search", "tel", "url", "email", "number", "password"]);

export function isBlocked(element) {
  return element.closest(BLOCKED) !== null;
}

export function isTextControl(element) {
  if (!element || element.nodeType !== 1) return false;
  if (element.tagName === "TEXTAREA") return true;
  if (element.tagName !== "INPUT") return false;
  const type = (element.getAttribute("type") ?? "text").toLowerCase();
  return TEXT_TYPES.has(type);
}

// The outermost content-editable element around a node, unless it is blocked.
export function editingHost(node) {
  let element = node?.nodeType === 1 ? node : node?.parentElement;
  if (!element || !element.isContentEditable || isBlocked(element)) return null;
  while (element.parentElement?.isContentEditable) element = element.parentElement;
  return isBlocked(element) ? null : element;
}

// An input that is, or once was, a password field; the set outlives re-injections.
export function passwordSet() {
  if (!(window.__cvPasswords instanceof WeakSet)) window.__cvPasswords = new WeakSet();
  return window.__cvPasswords;
}

export function isPassword(element) {
  if (!element || element.nodeType !== 1 || element.tagName !== "INPUT") return false;
  const passwords = passwordSet();
  const autocomplete = (element.getAttribute("autocomplete") ?? "").toLowerCase();
  if (element.type === "password" || autocomplete.includes("password")) passwords.add(element);
  return passwords.has(element);
}
