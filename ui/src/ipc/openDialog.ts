import { shellBridge, type DialogOptions } from "./bridge";

/** The native folder/file picker. Yields the chosen path, or null when the user cancels. */
export async function openDialog(options: DialogOptions): Promise<string | null> {
  const chosen = await shellBridge().openDialog(Object.freeze({ ...options }));
  return typeof chosen === "string" ? chosen : null;
}
