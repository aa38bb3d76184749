// Bundles the DOM viewer page (rrweb's Replayer and the protocol schemas) into one script.
// Usage: node build.mjs <output folder>
import { build } from "esbuild";
import { copyFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";

const out = process.argv[2];
if (!out) throw new Error("usage: node build.mjs <output folder>");
mkdirSync(out, { recursive: true });
const here = new URL(".", import.meta.url).pathname;
await build({
  entryPoints: [join(here, "src/viewer.js")],
  outfile: join(out, "viewer.js"),
  bundle: true,
  platform: "browser",
  target: "chrome100",
  format: "iife",
  minify: true,
  legalComments: "none",
  charset: "utf8",
});
copyFileSync(join(here, "index.html"), join(out, "index.html"));
