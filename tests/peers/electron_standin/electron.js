// The part of Electron's main-process module that the stand-in application and the bridge's
// main-process scripts use, over the stand-in's Chromium. Installed as node_modules/electron
// beside the main script, so process.mainModule.require("electron") finds it.
"use strict";

let browser = null;  // set by the main script

// One object per page target, as Electron keeps one WebContents per renderer page.
class WebContents {
  constructor(targetId) {
    this.devToolsTargetId = targetId;
    this.id = WebContents.nextId++;
  }
  getURL() {
    return browser?.pages.get(this.devToolsTargetId)?.url ?? "";
  }
  isDestroyed() {
    return !browser?.pages.has(this.devToolsTargetId);
  }
}
WebContents.nextId = 1;

const contents = new Map();  // target id -> WebContents
const windows = new Map();   // WebContents -> BrowserWindow

function contentsFor(targetId) {
  if (!browser?.pages.has(targetId)) return undefined;
  let found = contents.get(targetId);
  if (!found) {
    found = new WebContents(targetId);
    contents.set(targetId, found);
  }
  return found;
}

const webContents = {
  fromDevToolsTargetId(targetId) {
    return contentsFor(String(targetId));
  },
  getAllWebContents() {
    return browser ? [...browser.pages.keys()].map(contentsFor) : [];
  },
};

class BrowserWindow {
  constructor(contents) {
    this.webContents = contents;
  }
  static fromWebContents(contents) {
    if (!contents) return null;
    let window = windows.get(contents);
    if (!window) {
      window = new BrowserWindow(contents);
      windows.set(contents, window);
    }
    return window;
  }
}

// The application's own open dialog. Nobody sits at this computer, so it answers at once as a
// cancelled dialog; `system` tells a test that this one, not a relayed one, answered.
const dialog = {
  ownDialogs: 0,
  async showOpenDialog(windowOrOptions, maybeOptions) {
    dialog.ownDialogs += 1;
    return { canceled: true, filePaths: [], system: true };
  },
};

const app = {
  name: "Standin",
  quit() {
    browser?.child.kill("SIGTERM");
  },
};

module.exports = {
  app,
  dialog,
  webContents,
  BrowserWindow,
  __attach(b) {
    browser = b;
  },
};
