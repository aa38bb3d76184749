// The remote folder picker: the bridge shows folders of the computer, the viewer browses them.
import { z } from "zod";
import { streamSchema, text, uuidSchema } from "./common.js";

export const directoryOptionsSchema = z.strictObject({
  multiple: z.boolean(),
  defaultPath: text(4096).optional(),
});

export const folderViewSchema = z.strictObject({
  location: z.enum(["directory", "computer"]),
  path: text(4096),
  parent: text(4096).nullable(),
  entries: z.array(z.strictObject({ name: text(1024), path: text(4096) })).max(500),
  multiple: z.boolean(),
  error: text(500),
});

export const directoryActionSchema = z.discriminatedUnion("kind", [
  z.strictObject({ kind: z.literal("roots") }),
  z.strictObject({ kind: z.literal("browse"), path: text(4096) }),
  z.strictObject({ kind: z.literal("select"), paths: z.array(text(4096, 1)).min(1).max(32) }),
  z.strictObject({ kind: z.literal("cancel") }),
]);

export const directoryPickerCommandSchema = z.strictObject({
  type: z.literal("directory-picker"),
  stream: streamSchema,
  id: uuidSchema,
  action: directoryActionSchema,
});

export const directoryPickerMessageSchema = z.strictObject({
  type: z.literal("directory-picker"),
  stream: streamSchema,
  id: uuidSchema,
  view: folderViewSchema.nullable(),
});
