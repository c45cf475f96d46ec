import type { Clip, ClipEditorState, TextLayer } from "../state/records";

/** The part of a clip that the editor edits, keeps in its history and saves whole. */
export type ClipDraft = {
  id: string;
  startTimeMs: number;
  endTimeMs: number;
  title: string;
  notes: string;
  editorState: ClipEditorState;
};

// Every copy is rebuilt key by key, so two drafts with the same values have the same JSON text
// whatever order the back end wrote its keys in.
function copyLayer(layer: TextLayer): TextLayer {
  return {
    id: layer.id,
    text: layer.text,
    x: layer.x,
    y: layer.y,
    fontSize: layer.fontSize,
    color: layer.color,
    backgroundColor: layer.backgroundColor,
    backgroundOpacity: layer.backgroundOpacity,
    startMs: layer.startMs,
    endMs: layer.endMs,
  };
}

function copyEditorState(state: ClipEditorState): ClipEditorState {
  return {
    canvasPreset: state.canvasPreset,
    cropX: state.cropX,
    cropY: state.cropY,
    zoom: state.zoom,
    rotation: state.rotation,
    volume: state.volume,
    muted: state.muted,
    textLayers: state.textLayers.map(copyLayer),
  };
}

/** A deep copy of the editable part of a clip (or of another draft). */
export function copyDraft(source: ClipDraft | Clip): ClipDraft {
  return {
    id: source.id,
    startTimeMs: source.startTimeMs,
    endTimeMs: source.endTimeMs,
    title: source.title,
    notes: source.notes,
    editorState: copyEditorState(source.editorState),
  };
}

export function draftsEqual(a: ClipDraft, b: ClipDraft): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

export const draftLength = (draft: ClipDraft) => draft.endTimeMs - draft.startTimeMs;

export const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(high, value));

/** The most entries the undo stack keeps; the oldest go first. */
export const historyLimit = 50;

export interface DraftHistory {
  draft: ClipDraft;
  undo: readonly ClipDraft[];
  redo: readonly ClipDraft[];
}

export function startHistory(clip: Clip): DraftHistory {
  return { draft: copyDraft(clip), undo: [], redo: [] };
}

function pushBounded(stack: readonly ClipDraft[], entry: ClipDraft): ClipDraft[] {
  return [...stack.slice(Math.max(0, stack.length - (historyLimit - 1))), copyDraft(entry)];
}

/** One user input: applied to a copy of the draft; an input that changes nothing leaves the history alone. */
export function applyChange(history: DraftHistory, edit: (draft: ClipDraft) => ClipDraft): DraftHistory {
  const next = edit(copyDraft(history.draft));
  if (draftsEqual(next, history.draft)) return history;
  return { draft: next, undo: pushBounded(history.undo, history.draft), redo: [] };
}

/** A drag's pointer move replaces the draft without touching the history. */
export function replaceDraft(history: DraftHistory, draft: ClipDraft): DraftHistory {
  return { ...history, draft };
}

/** A drag's release records the draft from before the drag, even when the drag changed nothing. */
export function commitDrag(history: DraftHistory, original: ClipDraft): DraftHistory {
  return { ...history, undo: pushBounded(history.undo, original), redo: [] };
}

export function undo(history: DraftHistory): DraftHistory {
  const entry = history.undo[history.undo.length - 1];
  if (!entry) return history;
  return { draft: entry, undo: history.undo.slice(0, -1), redo: [...history.redo, copyDraft(history.draft)] };
}

export function redo(history: DraftHistory): DraftHistory {
  const entry = history.redo[history.redo.length - 1];
  if (!entry) return history;
  return { draft: entry, undo: [...history.undo, copyDraft(history.draft)], redo: history.redo.slice(0, -1) };
}
