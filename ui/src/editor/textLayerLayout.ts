import type { ClipEditorState, ClipMediaInfo, TextLayer } from "../state/records";

/**
 * Where the export draws a text layer in its output frame, so that the editor can show the same box
 * scaled down to its canvas. The export draws each layer with FFmpeg's drawtext in the text-layer font at
 * `fontSize` output pixels, in regular weight, without wrapping (only the text's own line breaks start a
 * new line): the text block's top-left corner stands at (frame width − text width) × `x` and
 * (frame height − text height) × `y`, and its box reaches 12 output pixels beyond the text on every side.
 * drawtext's text height is one line height per line, a line being as tall as the highest glyph above the
 * baseline plus the deepest glyph below it, taken over the whole text; each baseline lies that highest
 * glyph's height below the top of its line.
 */

/** The font family list of text layers; the export draws with the file that fontconfig gives for its first name. */
export const textLayerFontFamily = '"Segoe UI", "DejaVu Sans", sans-serif';
/** drawtext's `boxborderw`: the box reaches this many output pixels beyond the text. */
export const textBoxBorder = 12;

export function textLayerFont(sizePx: number): string {
  return `${sizePx}px ${textLayerFontFamily}`;
}

export interface FrameSize {
  width: number;
  height: number;
}

const presetFrames: Partial<Record<ClipEditorState["canvasPreset"], FrameSize>> = {
  widescreen: { width: 1920, height: 1080 },
  vertical: { width: 1080, height: 1920 },
  square: { width: 1080, height: 1080 },
};

/**
 * The exported frame's size: fixed for the three presets; for "source" the media's own size, turned by a
 * quarter rotation; none for "source" without media information.
 */
export function outputFrame(state: Pick<ClipEditorState, "canvasPreset" | "rotation">, media: ClipMediaInfo | null): FrameSize | null {
  const fixed = presetFrames[state.canvasPreset];
  if (fixed) return fixed;
  if (!media || !(media.width > 0) || !(media.height > 0)) return null;
  const quarter = state.rotation === 90 || state.rotation === 270;
  return quarter ? { width: media.height, height: media.width } : { width: media.width, height: media.height };
}

/** What the layout needs to know of a text in the layer font at a size, in pixels of that size. */
export interface TextMeasure {
  /** Advance width of one line. */
  width: number;
  /** The highest glyph's top above the baseline and the deepest glyph's bottom below it. */
  inkAscent: number;
  inkDescent: number;
  /** The font's own ascent and descent, which place a CSS line's baseline. */
  fontAscent: number;
  fontDescent: number;
}

export type Measurer = (text: string, sizePx: number) => TextMeasure;

export interface LaidOutLine {
  text: string;
  /** Baseline of the line, from the top of the box. */
  baseline: number;
}

/** A layer's box in output pixels: its top-left corner, size and lines. */
export interface TextLayerBox {
  left: number;
  top: number;
  width: number;
  height: number;
  lines: LaidOutLine[];
  fontAscent: number;
  fontDescent: number;
}

/** The box drawtext gives `layer` in a frame of `frame`, with `shown` as its text. */
export function layoutTextLayer(layer: Pick<TextLayer, "x" | "y" | "fontSize">, shown: string, frame: FrameSize, measure: Measurer): TextLayerBox {
  const size = layer.fontSize;
  const texts = shown.split("\n");
  // drawtext counts every glyph of the text for the line height, the blank ones too (their box is the
  // baseline itself), with the box rounded out to whole pixels.
  const whole = measure(texts.join(""), size);
  const ascent = Math.max(0, Math.ceil(whole.inkAscent));
  const descent = Math.max(0, Math.ceil(whole.inkDescent));
  const lineHeight = ascent + descent;
  const textWidth = Math.max(0, ...texts.map((text) => measure(text, size).width));
  const textHeight = lineHeight * texts.length;
  const textLeft = (frame.width - textWidth) * layer.x;
  const textTop = (frame.height - textHeight) * layer.y;
  return {
    left: textLeft - textBoxBorder,
    top: textTop - textBoxBorder,
    width: textWidth + 2 * textBoxBorder,
    height: textHeight + 2 * textBoxBorder,
    lines: texts.map((text, index) => ({ text, baseline: textBoxBorder + ascent + index * lineHeight })),
    fontAscent: whole.fontAscent,
    fontDescent: whole.fontDescent,
  };
}

let context: CanvasRenderingContext2D | null | undefined;

/**
 * Measures with the web view's own text engine (a 2D canvas in the layer font). Where there is none
 * (no canvas support) it estimates from the font size: DejaVu Sans's average advance and extents.
 */
export const measureInWebView: Measurer = (text, sizePx) => {
  if (context === undefined) {
    try {
      context = document.createElement("canvas").getContext("2d");
    } catch {
      context = null;
    }
  }
  if (context) {
    context.font = textLayerFont(sizePx);
    const metrics = context.measureText(text);
    return {
      width: metrics.width,
      inkAscent: metrics.actualBoundingBoxAscent,
      inkDescent: metrics.actualBoundingBoxDescent,
      fontAscent: metrics.fontBoundingBoxAscent ?? sizePx * 0.928,
      fontDescent: metrics.fontBoundingBoxDescent ?? sizePx * 0.236,
    };
  }
  return { width: text.length * sizePx * 0.6, inkAscent: sizePx * 0.76, inkDescent: sizePx * 0.24, fontAscent: sizePx * 0.928, fontDescent: sizePx * 0.236 };
};
