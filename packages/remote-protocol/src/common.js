// Primitives every record family shares.
import { z } from "zod";
import { UUID } from "./checks.js";

export const uuidSchema = z.string().regex(UUID, "Invalid UUID");
// Integers are JSON numbers without fraction inside ±(2^53 − 1); zod's int() is exactly that.
export const integerSchema = z.number().int();
export const sequenceSchema = z.number().int().min(1);
export const nodeIdSchema = z.number().int().min(0);
export const streamSchema = uuidSchema;

// String bounds count UTF-16 code units, which is what String.length measures.
export const text = (max, min = 0) => z.string().min(min).max(max);
