// The viewer protocol of DOM mode: every record between viewer, bridge and page recorder.
import { z } from "zod";
import {
  integerSchema,
  nodeIdSchema,
  sequenceSchema,
  streamSchema,
  text,
  uuidSchema,
} from "./common.js";
import { directoryPickerCommandSchema, directoryPickerMessageSchema } from "./directories.js";
import { fileUploadCommandSchema, fileUploadMessageSchema } from "./files.js";
import { nativeMenuCommandSchema, nativeMenuMessageSchema } from "./menus.js";
import {
  resizeWindowCommandSchema,
  windowResizedMessageSchema,
  windowStreamMessageSchema,
} from "./window-stream.js";

export * from "./common.js";
export * from "./directories.js";
export * from "./files.js";
export * from "./menus.js";
export * from "./window-stream.js";

// ---- shared sub-records ------------------------------------------------------------------------

const OFFSET_MAX = 1000000;
const offsetSchema = integerSchema.min(0).max(OFFSET_MAX);

export const selectionSchema = z
  .strictObject({
    start: offsetSchema,
    end: offsetSchema,
    direction: z.enum(["forward", "backward", "none"]),
  })
  .refine((s) => s.start <= s.end, { message: "Selection start after end", path: ["end"] });

export const domPointSchema = z.strictObject({ nodeId: nodeIdSchema, offset: offsetSchema });

export const domSelectionSchema = z.strictObject({
  anchor: domPointSchema,
  focus: domPointSchema,
});

export const focusSchema = z.discriminatedUnion("kind", [
  z.strictObject({
    kind: z.literal("password"),
    nodeId: nodeIdSchema,
    length: offsetSchema,
    selection: selectionSchema.nullable(),
  }),
  z.strictObject({
    kind: z.literal("control"),
    nodeId: nodeIdSchema,
    value: text(OFFSET_MAX),
    selection: selectionSchema.nullable(),
  }),
  z.strictObject({
    kind: z.literal("editable"),
    nodeId: nodeIdSchema,
    selection: domSelectionSchema.nullable(),
  }),
  z.strictObject({ kind: z.literal("proxy") }),
]);

const extent = z.number().gt(0).max(32768);

export const rectSchema = z.strictObject({ x: z.number(), y: z.number(), width: extent, height: extent });
export const sizeSchema = z.strictObject({ width: extent, height: extent });

export const surfaceSchema = z.strictObject({
  nodeId: nodeIdSchema,
  rect: rectSchema,
  clip: rectSchema,
  layout: sizeSchema.optional(),
});

export const candidateSchema = z.strictObject({
  candidate: text(4096),
  sdpMid: text(64).nullable(),
  sdpMLineIndex: integerSchema.min(0).max(8).nullable(),
  usernameFragment: text(256).nullable().optional(),
});

export const videoTracksSchema = z
  .array(z.strictObject({ mid: text(64, 1), surface: surfaceSchema }))
  .min(1)
  .max(4)
  .refine((tracks) => new Set(tracks.map((t) => t.mid)).size === tracks.length, "Duplicate mid")
  .refine(
    (tracks) => new Set(tracks.map((t) => t.surface.nodeId)).size === tracks.length,
    "Duplicate surface",
  );

const STREAM_APP_ID = /^stream:[0-9a-f]{32}$/;

export const applicationIconSchema = text(10946).regex(
  /^data:image\/png;base64,iVBORw0KGgoAAAANSUhEUgAAACAAAAAg[A-Za-z0-9+/]*={0,2}$/,
  "Invalid application icon",
);

export const streamApplicationSchema = z.strictObject({
  id: z.string().regex(STREAM_APP_ID),
  title: text(200, 1),
  pinned: z.boolean(),
  dom: z.boolean(),
  icon: applicationIconSchema.optional(),
});

// ---- canvas video ------------------------------------------------------------------------------

const sdpSchema = text(100000, 1);
const stunSchema = z.string().regex(/^stun:[A-Za-z0-9.-]+:[0-9]{1,5}$/);

export const videoSignalFromViewerSchema = z.discriminatedUnion("kind", [
  z.strictObject({ kind: z.literal("answer"), sdp: sdpSchema }),
  z.strictObject({ kind: z.literal("ice"), candidate: candidateSchema }),
  z.strictObject({ kind: z.literal("ready"), nodeId: nodeIdSchema }),
  z.strictObject({ kind: z.literal("stop") }),
]);

export const videoSignalFromPageSchema = z.discriminatedUnion("kind", [
  z.strictObject({
    kind: z.literal("offer"),
    sdp: sdpSchema,
    tracks: videoTracksSchema,
    stun: stunSchema.nullable(),
  }),
  z.strictObject({ kind: z.literal("ice"), candidate: candidateSchema }),
  z.strictObject({ kind: z.literal("layout"), tracks: videoTracksSchema }),
  z.strictObject({ kind: z.literal("stop") }),
]);

// The viewer's canvas-video command; the page recorder checks what it is handed with it too.
export const videoCommandSchema = z.strictObject({
  type: z.literal("canvas-video"),
  stream: streamSchema,
  id: uuidSchema,
  signal: videoSignalFromViewerSchema,
});

export const videoMessageSchema = z.strictObject({
  type: z.literal("canvas-video"),
  stream: streamSchema,
  id: uuidSchema,
  signal: videoSignalFromPageSchema,
});

// ---- application-level commands ----------------------------------------------------------------

const shortId = text(200, 1);
const fraction = z.number().min(0).max(1);
const wheel = z.number().min(-2000).max(2000);

const discoverAppsSchema = z.strictObject({
  type: z.literal("discover-apps"),
  refresh: z.boolean(),
  catalog: uuidSchema.optional(),
});
const closeTabSchema = z.strictObject({
  type: z.literal("close-tab"),
  applicationId: shortId,
  id: shortId,
});
const selectAppSchema = z.strictObject({ type: z.literal("select-app"), id: shortId });
const appActionSchema = z.strictObject({
  type: z.literal("app-action"),
  id: shortId,
  action: z.enum(["open", "sync", "disconnect"]),
});
const selectSchema = z.strictObject({ type: z.literal("select"), id: shortId });

export const KEYS = [
  "Enter",
  "Backspace",
  "Delete",
  "ArrowLeft",
  "ArrowRight",
  "ArrowUp",
  "ArrowDown",
  "Home",
  "End",
  "PageUp",
  "PageDown",
  "Tab",
  "Escape",
  "a",
  "z",
  "y",
];

export const controlSchema = z.discriminatedUnion("type", [
  resizeWindowCommandSchema,
  directoryPickerCommandSchema,
  nativeMenuCommandSchema,
  fileUploadCommandSchema,
  videoCommandSchema,
  discoverAppsSchema,
  closeTabSchema,
  selectAppSchema,
  appActionSchema,
  selectSchema,
  z.strictObject({
    type: z.literal("respond-dialog"),
    stream: streamSchema,
    dialogId: uuidSchema,
    accept: z.boolean(),
    promptText: text(2000),
  }),
  z.strictObject({ type: z.literal("open") }),
  z.strictObject({ type: z.literal("sync") }),
  z.strictObject({ type: z.literal("hover"), stream: streamSchema, x: fraction, y: fraction }),
  z.strictObject({
    type: z.literal("click"),
    stream: streamSchema,
    nodeId: nodeIdSchema,
    rx: fraction,
    ry: fraction,
    sequence: sequenceSchema.optional(),
  }),
  z.strictObject({
    type: z.literal("contextmenu"),
    stream: streamSchema,
    nodeId: nodeIdSchema,
    rx: fraction,
    ry: fraction,
  }),
  z.strictObject({
    type: z.literal("selection"),
    stream: streamSchema,
    nodeId: nodeIdSchema,
    selection: z.union([selectionSchema, domSelectionSchema]),
    sequence: sequenceSchema.optional(),
  }),
  z.strictObject({
    type: z.literal("scroll"),
    stream: streamSchema,
    nodeId: nodeIdSchema,
    rx: fraction,
    ry: fraction,
    dx: wheel,
    dy: wheel,
  }),
  z.strictObject({
    type: z.literal("text"),
    stream: streamSchema,
    text: text(16000, 1),
    nodeId: nodeIdSchema.optional(),
    sequence: sequenceSchema.optional(),
  }),
  z.strictObject({
    type: z.literal("key"),
    stream: streamSchema,
    key: z.enum(KEYS),
    modifiers: integerSchema.min(0).max(15),
    nodeId: nodeIdSchema.optional(),
    sequence: sequenceSchema.optional(),
  }),
]);

export const operationSchema = z.strictObject({
  type: z.literal("operation"),
  id: uuidSchema,
  command: z.discriminatedUnion("type", [
    discoverAppsSchema,
    closeTabSchema,
    selectAppSchema,
    appActionSchema,
    selectSchema,
  ]),
});

export const commandSchema = z.discriminatedUnion("type", [controlSchema, operationSchema]);

// Types a viewer may not send inside "application-input"; the bridge refuses the same ones.
export const UNSCOPED_COMMAND_TYPES = [
  "operation",
  "open",
  "discover-apps",
  "select-app",
  "app-action",
  "close-tab",
];

export const scopedCommandSchema = commandSchema.refine(
  (c) => !UNSCOPED_COMMAND_TYPES.includes(c.type),
  "Only scoped player input is accepted.",
);

// ---- bridge-level commands ---------------------------------------------------------------------

const applicationIdSchema = z.union([
  z.literal("stream:desktop"),
  z.string().regex(STREAM_APP_ID),
]);

export const bridgeCommandSchema = z.discriminatedUnion("type", [
  discoverAppsSchema,
  z.strictObject({
    type: z.literal("application-open"),
    id: uuidSchema,
    applicationId: applicationIdSchema,
    mode: z.enum(["stream", "dom"]),
  }),
  z.strictObject({ type: z.literal("application-input"), id: uuidSchema, command: scopedCommandSchema }),
  z.strictObject({ type: z.literal("application-detach"), id: uuidSchema }),
]);

// ---- application-level messages ----------------------------------------------------------------

const CSS_TOTAL = 12 * 1024 * 1024;
const IMAGE_MAX = 4 * 1024 * 1024;
const PNG_SIGNATURE = [137, 80, 78, 71, 13, 10, 26, 10];

export const sheetsSchema = z
  .array(
    z.strictObject({
      nodeId: nodeIdSchema,
      css: text(CSS_TOTAL),
      media: text(4000),
      disabled: z.boolean(),
    }),
  )
  .max(256)
  .refine((sheets) => sheets.reduce((n, s) => n + s.css.length, 0) <= CSS_TOTAL, "Styles too large");

const pngSchema = z
  .instanceof(Uint8Array)
  .refine((b) => b.length >= 8 && b.length <= IMAGE_MAX, "Invalid image size")
  .refine((b) => PNG_SIGNATURE.every((byte, i) => b[i] === byte), "Image is not a PNG");

export const surfacesMessageSchema = z.strictObject({
  type: z.literal("surfaces"),
  stream: streamSchema,
  frames: z
    .array(
      surfaceSchema.extend({
        imageId: z.string().regex(/^[0-9a-f]{64}$/),
        image: pngSchema.optional(),
      }),
    )
    .max(32),
});

export const streamApplicationsSchema = z.strictObject({
  type: z.literal("stream-applications"),
  catalog: uuidSchema.optional(),
  applications: z.array(streamApplicationSchema).max(2000),
});

export const errorMessageSchema = z.strictObject({ type: z.literal("error"), message: text(500) });

export const eventMessageSchema = z.strictObject({
  type: z.literal("event"),
  stream: streamSchema,
  event: text(16 * 1024 * 1024),
});

export const stylesMessageSchema = z.strictObject({
  type: z.literal("styles"),
  stream: streamSchema,
  sheets: sheetsSchema,
});

export const focusMessageSchema = z.strictObject({
  type: z.literal("focus"),
  stream: streamSchema,
  sequence: integerSchema.min(0),
  focus: focusSchema,
});

export const clipboardMessageSchema = z.strictObject({
  type: z.literal("clipboard"),
  stream: streamSchema,
  sequence: sequenceSchema,
  text: text(OFFSET_MAX),
});

export const messageSchema = z.discriminatedUnion("type", [
  windowResizedMessageSchema,
  streamApplicationsSchema,
  windowStreamMessageSchema,
  directoryPickerMessageSchema,
  nativeMenuMessageSchema,
  fileUploadMessageSchema,
  videoMessageSchema,
  z.strictObject({
    type: z.literal("close-error"),
    applicationId: shortId,
    id: shortId,
    message: text(500),
  }),
  z.strictObject({
    type: z.literal("operation-result"),
    id: uuidSchema,
    ok: z.boolean(),
    message: text(500),
  }),
  z.strictObject({
    type: z.literal("dialog"),
    stream: streamSchema,
    dialog: z
      .strictObject({
        id: uuidSchema,
        kind: z.enum(["alert", "confirm", "prompt", "beforeunload"]),
        message: text(20000),
        defaultPrompt: text(2000),
      })
      .nullable(),
  }),
  z.strictObject({
    type: z.literal("applications"),
    active: shortId,
    applications: z
      .array(
        z.strictObject({
          id: shortId,
          title: shortId,
          available: z.boolean(),
          checking: z.boolean(),
          connected: z.boolean(),
          reason: text(500),
        }),
      )
      .min(1)
      .max(2048),
  }),
  focusMessageSchema,
  z.strictObject({
    type: z.literal("tabs"),
    active: text(200),
    tabs: z
      .array(
        z.strictObject({
          id: shortId,
          kind: z.enum(["application", "browser"]),
          title: text(200),
          site: text(300),
          blocked: z.boolean().optional(),
        }),
      )
      .max(64),
  }),
  z.strictObject({
    type: z.literal("state"),
    state: z.enum(["idle", "connecting", "recording", "offline"]),
    message: text(500),
  }),
  z.strictObject({ type: z.literal("reset"), stream: streamSchema }),
  clipboardMessageSchema,
  stylesMessageSchema,
  surfacesMessageSchema,
  eventMessageSchema,
  errorMessageSchema,
]);

export const applicationReadySchema = z.strictObject({
  type: z.literal("application-ready"),
  applicationId: shortId,
  mode: z.enum(["stream", "dom"]),
  dom: z.boolean(),
});

export const applicationMessageSchema = z.discriminatedUnion("type", [
  messageSchema,
  applicationReadySchema,
]);

// ---- bridge-level messages ---------------------------------------------------------------------

export const bridgeMessageSchema = z.union([
  streamApplicationsSchema,
  z.strictObject({
    type: z.literal("stream-application-icons"),
    catalog: uuidSchema,
    icons: z
      .array(z.strictObject({ id: z.string().regex(STREAM_APP_ID), icon: applicationIconSchema }))
      .min(1)
      .max(4),
  }),
  errorMessageSchema,
  z.strictObject({
    type: z.literal("application-message"),
    id: uuidSchema,
    message: applicationMessageSchema,
  }),
  messageSchema.refine((m) => m.type === "surfaces", "Only binary surfaces may be unscoped."),
]);

// ---- DOM recording events ----------------------------------------------------------------------

export const eventHeaderSchema = z
  .looseObject({
    type: integerSchema.min(0).max(6),
    timestamp: z.number(),
    data: z.unknown(),
  })
  .refine((e) => Object.hasOwn(e, "data"), { message: "Missing data", path: ["data"] });

// ---- page-level records (the recorder's emit binding) ------------------------------------------

export const pageRecordSchema = z.discriminatedUnion("type", [
  z.strictObject({ type: z.literal("event"), stream: streamSchema, event: text(16 * 1024 * 1024) }),
  z.strictObject({ type: z.literal("styles"), stream: streamSchema, sheets: sheetsSchema }),
  z.strictObject({
    type: z.literal("focus"),
    stream: streamSchema,
    sequence: integerSchema.min(0),
    focus: focusSchema,
  }),
  clipboardMessageSchema,
  videoMessageSchema,
]);

// ---- pairing -----------------------------------------------------------------------------------

export const pairSchema = z.strictObject({ token: z.string().regex(/^[0-9a-f]{64}$/) });
export const pairResultSchema = z.strictObject({ ok: z.boolean() });
