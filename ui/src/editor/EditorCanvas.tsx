import { useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type PointerEvent, type RefObject } from "react";
import { PreviewPlayer } from "../player/PreviewPlayer";
import type { PlayerHandle } from "../player/playerHandle";
import type { ClipMediaInfo, Segment, TextLayer } from "../state/records";
import { canvasRatio } from "./canvasPresets";
import { clamp, type ClipDraft } from "./clipDraft";
import { capturePointer, type PointerDrag } from "./pointerDrag";
import { layoutTextLayer, measureInWebView, outputFrame, textBoxBorder, type FrameSize, type Measurer } from "./textLayerLayout";
import { layerBackground, layerVisible } from "./textLayers";
import type { DraftEditor } from "./useDraftEditor";

interface Props {
  editor: DraftEditor;
  media: ClipMediaInfo | null;
  playheadOffsetMs: number;
  selectedLayerId: string | null;
  onSelectLayer: (id: string) => void;
  player: RefObject<PlayerHandle | null>;
  previewUrl: string;
  previewKind: "hls" | "master";
  segments: readonly Segment[];
  /** The ids of the segments the full recording holds; null when not known. */
  sourceSegmentIds?: readonly string[] | null;
  /** A recording still adds to the playlist. */
  live: boolean;
  onPosition: (ms: number) => void;
  onPlaybackChange: (playing: boolean) => void;
  /** How texts are measured; the web view's own text engine unless a test gives another. */
  measure?: Measurer;
}

/** The canvas's size on screen, followed as the window and the preset change it. */
function useBoxSize(box: RefObject<HTMLDivElement | null>): FrameSize {
  const [size, setSize] = useState<FrameSize>({ width: 0, height: 0 });
  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    const take = () => {
      const rect = element.getBoundingClientRect();
      setSize((held) => (held.width === rect.width && held.height === rect.height ? held : { width: rect.width, height: rect.height }));
    };
    take();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(take);
    observer.observe(element);
    return () => observer.disconnect();
  }, [box]);
  return size;
}

interface LayerProps {
  layer: TextLayer;
  selected: boolean;
  frame: FrameSize;
  canvas: FrameSize;
  measure: Measurer;
  onPointerDown: (event: PointerEvent<HTMLButtonElement>) => void;
}

/**
 * One text layer as the export draws it, scaled from the output frame to the canvas on screen: its box,
 * font size and lines in output pixels times the canvas's scale, each line set on its baseline.
 */
function CanvasTextLayer({ layer, selected, frame, canvas, measure, onPointerDown }: LayerProps) {
  const shown = layer.text === "" ? "Text" : layer.text;
  const box = layoutTextLayer(layer, shown, frame, measure);
  // Before the canvas has been laid out the layer is drawn at output size.
  const scaleX = canvas.width > 0 ? canvas.width / frame.width : 1;
  const scaleY = canvas.height > 0 ? canvas.height / frame.height : 1;
  // A line box of no height has its baseline half the font's ascent less its descent below its top.
  const baselineShift = ((box.fontAscent - box.fontDescent) / 2) * scaleX;
  return (
    <button
      type="button"
      className={selected ? "editor-text-layer selected" : "editor-text-layer"}
      style={{
        left: `${box.left * scaleX}px`,
        top: `${box.top * scaleY}px`,
        width: `${box.width * scaleX}px`,
        height: `${box.height * scaleY}px`,
        color: layer.color,
        fontSize: `${layer.fontSize * scaleX}px`,
        background: layerBackground(layer),
      }}
      aria-label={shown}
      onPointerDown={onPointerDown}
    >
      {box.lines.map((line, index) => (
        <span key={index} className="editor-text-line" style={{ left: `${textBoxBorder * scaleX}px`, top: `${line.baseline * scaleY - baselineShift}px` }}>
          {line.text}
        </span>
      ))}
    </button>
  );
}

/** The draft's crop, zoom and rotation as the transform of the video layer about its centre. */
export function videoTransform(state: ClipDraft["editorState"]): string {
  const shiftX = (0.5 - state.cropX) * 30;
  const shiftY = (0.5 - state.cropY) * 30;
  // CSS applies the rightmost function first: rotation, then zoom, then the crop shift.
  return `translate(${shiftX}%, ${shiftY}%) scale(${state.zoom}) rotate(${state.rotation}deg)`;
}

/** The output canvas: the clip's video framed by the draft's preset, with the crop drag and the text layers over it. */
export function EditorCanvas(props: Props) {
  const { editor, media, playheadOffsetMs, selectedLayerId, onSelectLayer, player } = props;
  const { draft } = editor;
  const box = useRef<HTMLDivElement>(null);
  const drag = useRef<PointerDrag | null>(null);
  const [width, height] = canvasRatio(draft.editorState.canvasPreset, media);
  const canvasSize = useBoxSize(box);
  const measure = props.measure ?? measureInWebView;
  // The source's size is unknown without media information: its canvas is then taken as 1920 wide.
  const frame = outputFrame(draft.editorState, media) ?? { width: 1920, height: (1920 * height) / width };

  // The player reads its initial range when its media is ready; the object changes only with the range.
  const initialRange = useMemo(() => ({ startTimeMs: draft.startTimeMs, endTimeMs: draft.endTimeMs }), [draft.startTimeMs, draft.endTimeMs]);

  function begin(event: PointerEvent<HTMLElement>, type: "crop" | "text", layerId?: string) {
    event.preventDefault();
    capturePointer(event.currentTarget, event.pointerId);
    drag.current = { type, pointerId: event.pointerId, originX: event.clientX, originY: event.clientY, original: editor.currentDraft(), layerId };
  }

  function pressLayer(event: PointerEvent<HTMLButtonElement>, layer: TextLayer) {
    event.stopPropagation();
    onSelectLayer(layer.id);
    begin(event, "text", layer.id);
  }

  function move(event: PointerEvent<HTMLDivElement>) {
    const current = drag.current;
    if (!current || current.pointerId !== event.pointerId || !box.current) return;
    const rect = box.current.getBoundingClientRect();
    const dx = (event.clientX - current.originX) / Math.max(1, rect.width);
    const dy = (event.clientY - current.originY) / Math.max(1, rect.height);
    const original = current.original;
    if (current.type === "crop") {
      editor.dragTo({
        ...original,
        editorState: { ...original.editorState, cropX: clamp(original.editorState.cropX - dx, 0, 1), cropY: clamp(original.editorState.cropY - dy, 0, 1) },
      });
    } else {
      const textLayers = original.editorState.textLayers.map((layer) =>
        layer.id === current.layerId ? { ...layer, x: clamp(layer.x + dx, 0, 1), y: clamp(layer.y + dy, 0, 1) } : layer,
      );
      editor.dragTo({ ...original, editorState: { ...original.editorState, textLayers } });
    }
  }

  function release(event: PointerEvent<HTMLDivElement>) {
    const current = drag.current;
    if (!current || current.pointerId !== event.pointerId) return;
    drag.current = null;
    void editor.dragReleased(current.original);
  }

  // A pointer the system takes away ends the drag without a history entry; the autosave keeps its values.
  function cancel(event: PointerEvent<HTMLDivElement>) {
    if (drag.current?.pointerId === event.pointerId) drag.current = null;
  }

  const canvasStyle = { aspectRatio: `${width} / ${height}`, "--canvas-ratio": width / height } as CSSProperties;

  return (
    <div className="editor-canvas-wrap">
      <div className="editor-canvas" style={canvasStyle}>
        {/* Only a picture here: the layer above takes the pointer and the transport plays it, so its
            video's own controls are no tab stop (one that could not be seen). */}
        <div className="editor-video-transform" inert style={{ transform: videoTransform(draft.editorState) }}>
          <PreviewPlayer
            ref={player}
            url={props.previewUrl}
            kind={props.previewKind}
            segments={props.segments}
            sourceSegmentIds={props.sourceSegmentIds}
            live={props.live}
            autoStart={false}
            initialRange={initialRange}
            onPosition={props.onPosition}
            onPlaybackChange={props.onPlaybackChange}
          />
        </div>
        <div
          ref={box}
          className="editor-manipulation"
          onPointerDown={(event) => begin(event, "crop")}
          onPointerMove={move}
          onPointerUp={release}
          onPointerCancel={cancel}
        >
          {draft.editorState.textLayers
            .filter((layer) => layerVisible(layer, playheadOffsetMs))
            .map((layer) => (
              <CanvasTextLayer
                key={layer.id}
                layer={layer}
                selected={layer.id === selectedLayerId}
                frame={frame}
                canvas={canvasSize}
                measure={measure}
                onPointerDown={(event) => pressLayer(event, layer)}
              />
            ))}
        </div>
      </div>
    </div>
  );
}
