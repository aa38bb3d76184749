// The styles compiler: lists the fonts and images that style sheets reference, and turns each
// sheet into one self-contained text with its @import chain flattened and every url() absolute
// or replaced by the data URL fetched for it. Runs inside the captured page.
import postcss from "postcss";
import valueParser from "postcss-value-parser";

const MAX_DEPTH = 16;
const MAX_OUTPUT = 12 * 1024 * 1024;

function isUrl(node) {
  return node.type === "function" && node.value.toLowerCase() === "url";
}

// The absolute address of a url() node, or null when it is to be left alone.
function address(node, base) {
  const raw = node.nodes[0]?.value;
  if (!raw) return null;
  const lower = raw.toLowerCase();
  if (lower.startsWith("data:") || lower.startsWith("#")) return null;
  try {
    return new URL(raw, base);
  } catch {
    return null;
  }
}

function eachUrl(root, base, visit) {
  root.walkDecls((decl) => {
    const value = valueParser(decl.value);
    let changed = false;
    value.walk((node) => {
      if (!isUrl(node)) return undefined;
      const url = address(node, base);
      if (url) changed = visit(node, url) || changed;
      return false;
    });
    if (changed) decl.value = value.toString();
  });
}

export function resources(sheets) {
  const found = new Map();
  for (const [url, sheet] of Object.entries(sheets)) {
    eachUrl(postcss.parse(sheet.text), url, (_node, resource) => {
      resource.hash = "";
      found.set(resource.href, sheet.frameId);
      return false;
    });
  }
  return [...found].map(([url, frameId]) => ({ url, frameId }));
}

export function compile(sheets, replacements) {
  const compileSheet = (url, path) => {
    if (!Object.hasOwn(sheets, url) || path.includes(url) || path.length >= MAX_DEPTH) return "";
    const open = [...path, url];
    const root = postcss.parse(sheets[url].text);

    const imports = [];
    root.walkAtRules((rule) => {
      if (rule.name.toLowerCase() === "import") imports.push(rule);
    });
    for (const rule of imports) {
      const tokens = valueParser(rule.params).nodes.filter(
        (n) => n.type !== "space" && n.type !== "comment",
      );
      const first = tokens[0];
      let target;
      if (first?.type === "string") target = first.value;
      else if (first && isUrl(first)) target = first.nodes[0]?.value;
      if (target === undefined) continue;
      const imported = new URL(target, url).href;
      if (!Object.hasOwn(sheets, imported)) {
        rule.remove();
        continue;
      }
      let inner = compileSheet(imported, open);
      let at = 1;
      let layer;
      let condition = "";
      const next = tokens[at];
      if (next?.type === "function" && next.value === "layer") {
        layer = valueParser.stringify(next.nodes);
        at += 1;
      } else if (next?.type === "word" && next.value === "layer") {
        layer = "";
        at += 1;
      }
      if (tokens[at]?.type === "function" && tokens[at].value === "supports") {
        condition = valueParser.stringify(tokens[at].nodes);
        at += 1;
      }
      const media = tokens
        .slice(at)
        .map((t) => valueParser.stringify(t))
        .join(" ");
      if (media) inner = `@media ${media}{${inner}}`;
      if (condition) inner = `@supports (${condition}){${inner}}`;
      if (layer !== undefined) inner = `@layer ${layer}{${inner}}`;
      rule.replaceWith(postcss.parse(inner).nodes);
    }

    eachUrl(root, url, (node, resource) => {
      const fragment = resource.hash;
      resource.hash = "";
      const absolute = resource.href;
      const replacement = Object.hasOwn(replacements, absolute) ? replacements[absolute] : absolute;
      node.nodes = [{ type: "string", value: replacement + fragment, quote: '"' }];
      return true;
    });
    root.walkAtRules((rule) => {
      if (rule.name.toLowerCase() === "charset") rule.remove();
    });
    const text = root.toString();
    return text.trim() === "" ? "/* empty stylesheet */" : text;
  };

  const out = {};
  let total = 0;
  for (const url of Object.keys(sheets)) {
    const css = compileSheet(url, []);
    total += css.length;
    if (total > MAX_OUTPUT) throw new Error("Styles exceed capture limit");
    out[url] = css;
  }
  return out;
}
