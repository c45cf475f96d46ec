import type { ClipDraft } from "./clipDraft";

/** A pointer drag on the canvas or the trim rail, from its press to its release. */
export interface PointerDrag {
  type: "crop" | "text" | "range" | "start" | "end";
  pointerId: number;
  /** The press position in window pixels (the trim drags keep only x). */
  originX: number;
  originY: number;
  /** The draft at the press; every move is computed from it. */
  original: ClipDraft;
  /** The dragged text layer. */
  layerId?: string;
}

/** Captures the pointer on the pressed element, where the web view supports it. */
export function capturePointer(element: Element, pointerId: number): void {
  try {
    element.setPointerCapture?.(pointerId);
  } catch {
    // a pointer that is already gone cannot be captured; its release ends the drag all the same
  }
}
