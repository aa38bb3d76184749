// Called on each object of a preload closure: gives the renderer's ipcRenderer when this
// object holds it.
function () {
  if (this === null || (typeof this !== "object" && typeof this !== "function")) return undefined;
  if (!Object.prototype.hasOwnProperty.call(this, "ipcRenderer")) return undefined;
  const ipc = this.ipcRenderer;
  return ipc && typeof ipc.invoke === "function" ? ipc : undefined;
}
