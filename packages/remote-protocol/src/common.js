// Primitives every record family shares.
import { z } from "zod";

// Versions 1 to 8 with the RFC variant, plus the nil and the all-f ids; either letter case.
const UUID =
  /^(?:[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}|0{8}-0{4}-0{4}-0{4}-0{12}|f{8}-f{4}-f{4}-f{4}-f{12})$/i;

export const uuidSchema = z.string().regex(UUID, "Invalid UUID");
// Integers are JSON numbers without fraction inside ±(2^53 − 1); zod's int() is exactly that.
export const integerSchema = z.number().int();
export const sequenceSchema = z.number().int().min(1);
export const nodeIdSchema = z.number().int().min(0);
export const streamSchema = uuidSchema;

// String bounds count UTF-16 code units, which is what String.length measures.
export const text = (max, min = 0) => z.string().min(min).max(max);
