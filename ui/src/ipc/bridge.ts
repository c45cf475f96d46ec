// The one place that knows how the desktop shell exposes its script bridge to the page.
// Everything else calls invokeCommand, listenEvent and openDialog, so a change of the shell's
// bridge changes only this file.

export type Unlisten = () => void;

export interface DialogOptions {
  directory: boolean;
  multiple: boolean;
  title: string;
  defaultPath?: string;
}

/**
 * The global `window.tarvo` that the desktop window injects before any page script runs.
 * `invoke` rejects with the back end's display text (a string). `listen` hands back its unsubscribe
 * call; the subscription itself reaches the back end asynchronously, and an implementation may also
 * answer with a promise of the unsubscribe call, which the page accepts as well.
 */
export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
  /** The framework's dialog "open": the chosen path, or null when the user cancels. */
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
