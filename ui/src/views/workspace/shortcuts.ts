import { useEffect, useRef } from "react";

/** The named actions the keys (and the action bar's buttons) call. */
export interface WorkspaceActions {
  retrospective(seconds: number): void;
  toggleManualClip(): void;
  addMarker(): void;
  addNote(): void;
  addPriority(): void;
  togglePlayback(): void;
  pause(): void;
  seek(seconds: number): void;
  exportSelected(): void;
}

export type Shortcut =
  | { action: "retrospective"; seconds: number }
  | { action: "seek"; seconds: number }
  | { action: "exportSelected" | "toggleManualClip" | "addMarker" | "addNote" | "addPriority" | "togglePlayback" | "pause" };

// Keys as the event's lower-cased key text; Space is " ".
const keyMap: Readonly<Record<string, Shortcut>> = {
  "1": { action: "retrospective", seconds: 30 },
  "2": { action: "retrospective", seconds: 60 },
  "3": { action: "retrospective", seconds: 120 },
  c: { action: "toggleManualClip" },
  m: { action: "addMarker" },
  n: { action: "addNote" },
  p: { action: "addPriority" },
  " ": { action: "togglePlayback" },
  j: { action: "seek", seconds: -5 },
  k: { action: "pause" },
  l: { action: "seek", seconds: 5 },
};

/** Typing in a field is never a shortcut, Ctrl+Enter included. */
export function isTextEntryTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.tagName === "SELECT" || target.isContentEditable === true;
}

/** A modal dialog holds the keys: the page behind it is inert, and Space there presses the dialog's button. */
const insideModalDialog = (target: EventTarget | null) => target instanceof Element && target.closest("[aria-modal='true']") !== null;

/** While a modal dialog is open no key acts behind it, wherever the focus is: a press on its text leaves the focus on the page. */
const modalDialogOpen = () => typeof document !== "undefined" && document.querySelector("[aria-modal='true']") !== null;

/**
 * The shortcut a key-down means, or null. Only Ctrl is looked at, and only for Enter: Shift+C or Alt+1
 * act as C and 1 do.
 */
export function shortcutFor(event: Pick<KeyboardEvent, "key" | "ctrlKey" | "target">): Shortcut | null {
  if (isTextEntryTarget(event.target) || insideModalDialog(event.target) || modalDialogOpen()) return null;
  const key = event.key.toLowerCase();
  if (event.ctrlKey && key === "enter") return { action: "exportSelected" };
  return keyMap[key] ?? null;
}

export function runShortcut(shortcut: Shortcut, actions: WorkspaceActions): void {
  switch (shortcut.action) {
    case "retrospective":
      actions.retrospective(shortcut.seconds);
      return;
    case "seek":
      actions.seek(shortcut.seconds);
      return;
    default:
      actions[shortcut.action]();
  }
}

/**
 * One key-down listener on the window for the life of the workspace. The actions are read through a
 * ref, so each key acts on the workspace as it is at that moment; auto-repeat is not filtered.
 */
export function useWorkspaceShortcuts(actions: WorkspaceActions): void {
  const current = useRef(actions);
  current.current = actions;
  useEffect(() => {
    function onKeyDown(event: KeyboardEvent) {
      const shortcut = shortcutFor(event);
      if (!shortcut) return;
      event.preventDefault();
      runShortcut(shortcut, current.current);
    }
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);
}
