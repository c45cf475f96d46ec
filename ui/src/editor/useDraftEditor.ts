import { useEffect, useRef, useState } from "react";
import { failureMessage } from "../lib/failure";
import type { Clip } from "../state/records";
import * as history from "./clipDraft";
import { copyDraft, draftsEqual, type ClipDraft, type DraftHistory } from "./clipDraft";

export type SaveState = "idle" | "saving" | "saved" | "error";

/** Quiet time after the last change before the draft saves itself. */
export const autosaveDelayMs = 500;

/**
 * The editor's draft, its undo history and its saving. Every change of the draft that leaves it different
 * from the last saved copy (re)starts the autosave timer; saves run one after another, and a save that
 * finds the draft equal to the last saved copy makes no call.
 *
 * Everything a save or a timer reads lives in refs, so the functions of any render act on the editor as
 * it is at that moment.
 */
export function useDraftEditor(clip: Clip, onSave: (draft: ClipDraft) => Promise<Clip>) {
  const historyRef = useRef<DraftHistory | null>(null);
  if (historyRef.current === null) historyRef.current = history.startHistory(clip);
  const lastSaved = useRef<ClipDraft | null>(null);
  if (lastSaved.current === null) lastSaved.current = copyDraft(clip);
  const [current, setCurrent] = useState<DraftHistory>(historyRef.current);
  const [saveState, setSaveState] = useState<SaveState>("idle");
  const [saveError, setSaveError] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const queue = useRef<Promise<unknown>>(Promise.resolve());
  const save = useRef(onSave);
  save.current = onSave;

  // A pending autosave does not outlive the editor.
  useEffect(() => () => cancelAutosave(), []);

  const draftNow = () => historyRef.current!;

  function cancelAutosave() {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  }

  function scheduleAutosave() {
    cancelAutosave();
    setSaveState("idle");
    timer.current = setTimeout(() => {
      timer.current = null;
      void saveDraft();
    }, autosaveDelayMs);
  }

  async function saveOnce(): Promise<boolean> {
    const sent = copyDraft(draftNow().draft);
    if (draftsEqual(sent, lastSaved.current!)) {
      setSaveState("saved");
      return true;
    }
    setSaveState("saving");
    setSaveError(null);
    try {
      lastSaved.current = copyDraft(await save.current(copyDraft(sent)));
    } catch (reason) {
      setSaveState("error");
      setSaveError(failureMessage(reason, "Could not save editor changes"));
      return false;
    }
    const now = draftNow().draft;
    if (draftsEqual(now, sent) || draftsEqual(now, lastSaved.current!)) {
      // Nothing is left to save; a timer set meanwhile would only find the same draft.
      cancelAutosave();
      setSaveState("saved");
    } else if (timer.current !== null) {
      // A change made while this save ran waits for its own save, "Unsaved" until then.
      setSaveState("idle");
    } else {
      // An undo made while this save ran may have returned the draft to the copy saved before it;
      // that change set no timer, yet the draft now differs from what the back end holds.
      scheduleAutosave();
    }
    return true;
  }

  /** Saves the current draft once every earlier save has ended; true when it is stored. */
  function saveDraft(): Promise<boolean> {
    const run = queue.current.then(saveOnce);
    queue.current = run.catch(() => undefined);
    return run;
  }

  function update(next: DraftHistory) {
    const previous = draftNow();
    if (next === previous) return;
    historyRef.current = next;
    setCurrent(next);
    if (next.draft === previous.draft) return;
    if (draftsEqual(next.draft, lastSaved.current!)) cancelAutosave();
    else scheduleAutosave();
  }

  return {
    draft: current.draft,
    canUndo: current.undo.length > 0,
    canRedo: current.redo.length > 0,
    saveState,
    saveError,
    /** The draft as it is now, for handlers that run between renders (pointer moves). */
    currentDraft: () => draftNow().draft,
    change: (edit: (draft: ClipDraft) => ClipDraft) => update(history.applyChange(draftNow(), edit)),
    dragTo: (draft: ClipDraft) => update(history.replaceDraft(draftNow(), draft)),
    /** A released drag: one history entry (the draft from before the drag) and a save at once. */
    dragReleased: (original: ClipDraft) => {
      update(history.commitDrag(draftNow(), original));
      cancelAutosave();
      return saveDraft();
    },
    undo: () => update(history.undo(draftNow())),
    redo: () => update(history.redo(draftNow())),
    cancelAutosave,
    saveDraft,
  };
}

export type DraftEditor = ReturnType<typeof useDraftEditor>;
