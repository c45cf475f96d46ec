import { shellBridge, type DialogOptions } from "./bridge";
import { commandErrorMessage } from "./invokeCommand";

/** The native folder picker. Yields the chosen path, or null when the user cancels. */
export async function openDialog(options: DialogOptions): Promise<string | null> {
  let chosen: unknown;
  try {
    chosen = await shellBridge().openDialog(Object.freeze({ ...options }));
  } catch (reason) {
    throw new Error(commandErrorMessage(reason));
  }
  return typeof chosen === "string" ? chosen : null;
}
