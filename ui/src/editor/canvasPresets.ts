import type { ClipEditorState, ClipMediaInfo } from "../state/records";

export type CanvasPreset = ClipEditorState["canvasPreset"];

interface PresetLook {
  preset: CanvasPreset;
  button: string;
  /** Width and height of the canvas on screen; the source preset takes the media's. */
  ratio: [number, number] | null;
  sizeLabel: string | null;
}

export const canvasPresets: readonly PresetLook[] = [
  { preset: "source", button: "Source", ratio: null, sizeLabel: null },
  { preset: "widescreen", button: "16:9", ratio: [16, 9], sizeLabel: "1920 × 1080" },
  { preset: "vertical", button: "9:16", ratio: [9, 16], sizeLabel: "1080 × 1920" },
  { preset: "square", button: "1:1", ratio: [1, 1], sizeLabel: "1080 × 1080" },
];

function lookOf(preset: CanvasPreset): PresetLook {
  return canvasPresets.find((look) => look.preset === preset) ?? canvasPresets[0];
}

function usableMedia(media: ClipMediaInfo | null): media is ClipMediaInfo {
  return !!media && media.width > 0 && media.height > 0;
}

/** The canvas's width to height on screen: the media's for "source", 16 by 9 without media information. */
export function canvasRatio(preset: CanvasPreset, media: ClipMediaInfo | null): [number, number] {
  const look = lookOf(preset);
  if (look.ratio) return look.ratio;
  return usableMedia(media) ? [media.width, media.height] : [16, 9];
}

/** The output size label of a preset. */
export function canvasSizeLabel(preset: CanvasPreset, media: ClipMediaInfo | null): string {
  const look = lookOf(preset);
  if (look.sizeLabel) return look.sizeLabel;
  return usableMedia(media) ? `${media.width} × ${media.height}` : "Source dimensions";
}

/** One frame of the source in milliseconds; 30 frames a second without media information. */
export function frameStepMs(media: ClipMediaInfo | null): number {
  const rate = media && Number.isFinite(media.frameRate) && media.frameRate > 0 ? media.frameRate : 30;
  return 1000 / rate;
}
