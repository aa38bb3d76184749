// Native context menus of the captured application, shown by the viewer.
import { z } from "zod";
import { streamSchema, text, uuidSchema } from "./common.js";

export const menuItemSchema = z.strictObject({
  id: text(80),
  parent: text(80),
  label: text(1000),
  type: z.enum(["normal", "separator", "submenu", "checkbox", "radio"]),
  enabled: z.boolean(),
  checked: z.boolean(),
  accelerator: text(100),
});

export const menuSchema = z.strictObject({
  id: uuidSchema,
  items: z.array(menuItemSchema).max(200),
});

export const nativeMenuCommandSchema = z.strictObject({
  type: z.literal("native-menu"),
  stream: streamSchema,
  id: uuidSchema,
  item: text(80).nullable(),
});

export const nativeMenuMessageSchema = z.strictObject({
  type: z.literal("native-menu"),
  stream: streamSchema,
  menu: menuSchema.nullable(),
});
