// File uploads into the captured application: the viewer sends each file in Base64 chunks.
import { z } from "zod";
import { integerSchema, sequenceSchema, streamSchema, text, uuidSchema } from "./common.js";

export const FILE_CHUNK = 24 * 1024;
export const FILE_MAX = 20 * 1024 * 1024;
export const FILE_TOTAL = 100 * 1024 * 1024;

// Groups of four, the last one optionally padded: "xx==" or "xxx=".
const CANONICAL_BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

export const fileOptionsSchema = z.strictObject({
  multiple: z.boolean(),
  accept: text(2000),
});

export const fileActionSchema = z.discriminatedUnion("kind", [
  z.strictObject({
    kind: z.literal("begin"),
    name: text(240, 1),
    size: integerSchema.min(0).max(FILE_MAX),
  }),
  z.strictObject({
    kind: z.literal("chunk"),
    offset: integerSchema.min(0).max(FILE_MAX),
    data: z
      .string()
      .min(4)
      .max((FILE_CHUNK * 4) / 3)
      .regex(CANONICAL_BASE64, "Invalid Base64"),
  }),
  z.strictObject({ kind: z.literal("end") }),
  z.strictObject({ kind: z.literal("complete") }),
  z.strictObject({ kind: z.literal("cancel") }),
]);

export const fileUploadCommandSchema = z.strictObject({
  type: z.literal("file-upload"),
  stream: streamSchema,
  id: uuidSchema,
  sequence: sequenceSchema,
  action: fileActionSchema,
});

export const fileUploadMessageSchema = z.discriminatedUnion("event", [
  z.strictObject({
    type: z.literal("file-upload"),
    event: z.literal("open"),
    stream: streamSchema,
    id: uuidSchema,
    options: fileOptionsSchema,
  }),
  z.strictObject({
    type: z.literal("file-upload"),
    event: z.literal("closed"),
    stream: streamSchema,
    id: uuidSchema,
  }),
  z.strictObject({
    type: z.literal("file-upload"),
    event: z.literal("ack"),
    stream: streamSchema,
    id: uuidSchema,
    sequence: sequenceSchema,
    ok: z.boolean(),
    message: text(500),
  }),
]);
