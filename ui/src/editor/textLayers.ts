import type { TextLayer } from "../state/records";
import { clamp, draftLength, type ClipDraft } from "./clipDraft";

export const maxTextLayers = 10;
export const maxLayerTextLength = 500;

function newLayerId(): string {
  const facility = globalThis.crypto;
  if (facility && typeof facility.randomUUID === "function") return facility.randomUUID();
  return `text-${Date.now()}`;
}

/** A new layer lasts the whole clip and stands centred near the top. */
export function newTextLayer(clipLengthMs: number): TextLayer {
  return {
    id: newLayerId(),
    text: "New text",
    x: 0.5,
    y: 0.15,
    fontSize: 48,
    color: "#ffffff",
    backgroundColor: "#000000",
    backgroundOpacity: 0.55,
    startMs: 0,
    endMs: clipLengthMs,
  };
}

/** Fits every layer into the draft's length after its start or end changed. */
export function fitTextLayers(draft: ClipDraft): ClipDraft {
  const length = draftLength(draft);
  const textLayers = draft.editorState.textLayers.map((layer) => {
    const endMs = clamp(layer.endMs, Math.min(1, length), length);
    const startMs = clamp(layer.startMs, 0, Math.max(0, endMs - 1));
    return { ...layer, startMs, endMs };
  });
  return { ...draft, editorState: { ...draft.editorState, textLayers } };
}

/** The layer's background colour with its opacity as a two-digit alpha channel: #000000 at 0.55 is #0000008c. */
export function layerBackground(layer: Pick<TextLayer, "backgroundColor" | "backgroundOpacity">): string {
  const alpha = Math.round(clamp(layer.backgroundOpacity, 0, 1) * 255);
  return `${layer.backgroundColor}${alpha.toString(16).padStart(2, "0")}`;
}

/** A layer is drawn while the playhead's offset into the clip lies within its times, both ends included. */
export function layerVisible(layer: TextLayer, offsetMs: number): boolean {
  return offsetMs >= layer.startMs && offsetMs <= layer.endMs;
}
