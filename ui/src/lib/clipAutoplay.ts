// The clip auto-play switch is the one setting the page keeps itself, in the web view's local storage.
export const clipAutoplayKey = "tarvo.clipAutoplay";

/** On unless the stored text is exactly "false"; on as well when the storage cannot be read. */
export function readClipAutoplay(): boolean {
  try {
    return window.localStorage.getItem(clipAutoplayKey) !== "false";
  } catch {
    return true;
  }
}

/** Stores the switch; a storage that refuses the write keeps the value for this workspace only. */
export function writeClipAutoplay(value: boolean): void {
  try {
    window.localStorage.setItem(clipAutoplayKey, value ? "true" : "false");
  } catch {
    // ignored: the workspace holds the value until it is left
  }
}
