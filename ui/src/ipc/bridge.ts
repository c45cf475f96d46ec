// The one place that knows how the desktop shell exposes its script bridge to the page.
// Everything else calls invokeCommand, listenEvent and openDialog, so a change of the shell's
// bridge changes only this file.

export type Unlisten = () => void;

export interface DialogOptions {
  directory: boolean;
  multiple: boolean;
  title: string;
  [key: string]: unknown;
}

export interface ShellBridge {
  /** Runs one named command with its JSON arguments; rejects with the back end's text. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a named back-end event (from any target); resolves to the unsubscribe call. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  /** The native "open" dialog: resolves to the chosen path, or null when the user cancels. */
  openDialog(options: Readonly<DialogOptions>): Promise<unknown>;
}

declare global {
  interface Window {
    tarvo?: ShellBridge;
  }
}

let override: ShellBridge | null = null;

/** Lets tests put a fake shell in place of the window's bridge; null restores the real one. */
export function setShellBridge(bridge: ShellBridge | null): void {
  override = bridge;
}

export function shellBridge(): ShellBridge {
  const bridge = override ?? window.tarvo;
  if (!bridge) throw new Error("The desktop bridge is not available");
  return bridge;
}
