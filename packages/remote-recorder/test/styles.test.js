// The styles compiler as the page runs it: the bundled text, evaluated the way the bridge does
// ("(()=>{" + script + ";return CVStyles.compile(" + arguments + ");})()").
// CORVANE_PAGE_SCRIPTS names the folder of the bundles.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

const folder = process.env.CORVANE_PAGE_SCRIPTS;
if (!folder) throw new Error("CORVANE_PAGE_SCRIPTS is not set");
const script = readFileSync(join(folder, "styles.js"), "utf8");

function run(call, ...args) {
  const text = `(()=>{${script};return CVStyles.${call}(${args.map((a) => JSON.stringify(a)).join(",")});})()`;
  return (0, eval)(text);
}

const base = "https://app.example/css/";
const sheet = (text, frameId = "F1") => ({ text, frameId });

test("the script text is one strict statement assigning CVStyles and leaves nothing behind", () => {
  assert.match(script, /^"use strict";var CVStyles=\(\(\)=>\{/);
  assert.ok(script.trimEnd().endsWith("})();"));
  run("resources", {});
  assert.equal(typeof globalThis.CVStyles, "undefined");
});

test("resources: url() references by absolute address, first position, last frame", () => {
  const sheets = {
    [`${base}a.css`]: sheet(
      `a{background:url(img/x.png#frag)} b{background:url("#local")} c{background:url(data:image/png;base64,AAAA)}
       d{background:url()} @media screen{e{background:image-set(url('../i/y.svg') 1x)}}
       @font-face{font-family:f;src:url(/fonts/f.woff2?v=2) format("woff2")}`,
      "F1",
    ),
    [`${base}b.css`]: sheet(`x{mask:url(img/x.png)} y{cursor:URL(z.gif),auto}`, "F2"),
  };
  assert.deepEqual(run("resources", sheets), [
    { url: `${base}img/x.png`, frameId: "F2" },
    { url: "https://app.example/i/y.svg", frameId: "F1" },
    { url: "https://app.example/fonts/f.woff2?v=2", frameId: "F1" },
    { url: `${base}z.gif`, frameId: "F2" },
  ]);
});

test("compile: urls become data URLs or absolute addresses, fragments kept", () => {
  const sheets = {
    [`${base}a.css`]: sheet(
      `a{background:url(img/x.png#frag)}b{background:url("#local")}c{background:url(other.png)}d{background:url()}`,
    ),
  };
  const out = run("compile", sheets, { [`${base}img/x.png`]: "data:image/png;base64,QUJD" });
  assert.equal(
    out[`${base}a.css`],
    `a{background:url("data:image/png;base64,QUJD#frag")}b{background:url("#local")}` +
      `c{background:url("${base}other.png")}d{background:url()}`,
  );
});

test("compile: imports are inlined, wrapped in layer, supports and media", () => {
  const sheets = {
    [`${base}main.css`]: sheet(
      `@import url(base.css) layer(base) supports(display: grid) screen;\n@import "anon.css" layer;\nmain{color:red}`,
    ),
    [`${base}base.css`]: sheet(`b{background:url(b.png)}`),
    [`${base}anon.css`]: sheet(`i{color:blue}`),
  };
  const out = run("compile", sheets, {});
  assert.equal(
    out[`${base}main.css`],
    `@layer base{@supports (display: grid){@media screen{b{background:url("${base}b.png")}}}}\n` +
      `@layer {i{color:blue}}\nmain{color:red}`,
  );
  // An imported sheet is compiled under its own URL as well.
  assert.equal(out[`${base}base.css`], `b{background:url("${base}b.png")}`);
});

test("compile: missing imports vanish, unreadable ones stay, cycles and depth end empty", () => {
  const cycle = {
    [`${base}a.css`]: sheet(`@import "b.css";a{x:1}`),
    [`${base}b.css`]: sheet(`@import "a.css";b{x:2}`),
  };
  assert.equal(run("compile", cycle, {})[`${base}a.css`], `b{x:2}a{x:1}`);

  const other = { [`${base}a.css`]: sheet(`@import "gone.css";@import foo;a{x:1}`) };
  assert.equal(run("compile", other, {})[`${base}a.css`], `@import foo;a{x:1}`);

  const chain = {};
  for (let i = 1; i <= 17; i++) {
    chain[`${base}${i}.css`] = sheet(`${i < 17 ? `@import "${i + 1}.css";` : ""}s${i}{x:${i}}`);
  }
  const first = run("compile", chain, {})[`${base}1.css`];
  assert.ok(first.includes("s16{x:16}"));
  assert.ok(!first.includes("s17"), "the seventeenth sheet is past the depth");
});

test("compile: a charset-only sheet is empty; an unresolvable import throws", () => {
  const out = run("compile", { [`${base}c.css`]: sheet(`@charset "utf-8";\n`) }, {});
  assert.equal(out[`${base}c.css`], "/* empty stylesheet */");
  assert.throws(() =>
    run("compile", { "about:blank": sheet(`@import "x.css";`) }, {}),
  );
  assert.throws(() => run("compile", { [`${base}p.css`]: sheet(`a{`) }, {}), /Unclosed block/);
});

test("compile: the summed output is bounded", () => {
  const half = "a".repeat(6 * 1024 * 1024 - 20);
  const sheets = {
    [`${base}1.css`]: sheet(`/*${half}*/`),
    [`${base}2.css`]: sheet(`/*${half}*/`),
  };
  assert.doesNotThrow(() => run("compile", sheets, {}));
  sheets[`${base}3.css`] = sheet(`a{}`.repeat(20));
  assert.throws(() => run("compile", sheets, {}), /^Error: Styles exceed capture limit$/);
});
