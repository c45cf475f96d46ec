import { useMemo, useRef, type CSSProperties, type PointerEvent, type RefObject } from "react";
import { PreviewPlayer } from "../player/PreviewPlayer";
import type { PlayerHandle } from "../player/playerHandle";
import type { ClipMediaInfo, Segment, TextLayer } from "../state/records";
import { canvasRatio } from "./canvasPresets";
import { clamp, type ClipDraft } from "./clipDraft";
import { capturePointer, type PointerDrag } from "./pointerDrag";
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
  onPosition: (ms: number) => void;
  onPlaybackChange: (playing: boolean) => void;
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
        <div className="editor-video-transform" style={{ transform: videoTransform(draft.editorState) }}>
          <PreviewPlayer
            ref={player}
            url={props.previewUrl}
            kind={props.previewKind}
            segments={props.segments}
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
              <button
                key={layer.id}
                type="button"
                className={layer.id === selectedLayerId ? "editor-text-layer selected" : "editor-text-layer"}
                style={{
                  left: `${layer.x * 100}%`,
                  top: `${layer.y * 100}%`,
                  color: layer.color,
                  fontSize: `${layer.fontSize}px`,
                  background: layerBackground(layer),
                }}
                onPointerDown={(event) => pressLayer(event, layer)}
              >
                {layer.text === "" ? "Text" : layer.text}
              </button>
            ))}
        </div>
      </div>
    </div>
  );
}
