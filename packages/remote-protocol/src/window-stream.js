// Stream mode: the player link of the host agent and the window resize requests bound to it.
import { z } from "zod";
import { sequenceSchema, streamSchema, text, integerSchema } from "./common.js";

// The stream service's production and test origins; the viewer may set its own.
let quenbyOrigins = ["https://quenby.corvane.example", "https://quenby-test.corvane.example"];

export function setQuenbyOrigins(origins) {
  quenbyOrigins = [...origins];
}

function isPlayerLink(value) {
  let url;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  return (
    quenbyOrigins.includes(url.origin) &&
    url.pathname === "/" &&
    url.username === "" &&
    url.password === ""
  );
}

export const quenbyUrlSchema = text(4096).refine(isPlayerLink, "Invalid player link");

export const windowIdSchema = z.string().regex(/^window:[1-9][0-9]{0,19}:0$/);

export const windowStreamMessageSchema = z.strictObject({
  type: z.literal("window-stream"),
  url: quenbyUrlSchema,
  resize: z.strictObject({ stream: streamSchema, window: windowIdSchema }).optional(),
});

export const resizeWindowCommandSchema = z.strictObject({
  type: z.literal("resize-window"),
  stream: streamSchema,
  sequence: sequenceSchema,
  width: integerSchema.min(160).max(8192),
  height: integerSchema.min(120).max(8192),
});

export const resizeResultSchema = z.discriminatedUnion("status", [
  z.strictObject({
    status: z.literal("resized"),
    width: integerSchema.min(1).max(32768),
    height: integerSchema.min(1).max(32768),
  }),
  z.strictObject({ status: z.literal("failed"), message: text(500, 1) }),
]);

export const windowResizedMessageSchema = z.strictObject({
  type: z.literal("window-resized"),
  stream: streamSchema,
  sequence: sequenceSchema,
  result: resizeResultSchema,
});
