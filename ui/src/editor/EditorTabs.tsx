import type { ReactNode } from "react";
import { RotateCcw, Volume2, VolumeX } from "lucide-react";
import { NumberField } from "../components/NumberField";
import { canvasPresets } from "./canvasPresets";
import { clamp, type ClipDraft } from "./clipDraft";
import { minimumClipMs } from "./TrimRail";
import { fitTextLayers } from "./textLayers";

export type DraftChange = (edit: (draft: ClipDraft) => ClipDraft) => void;

const withState = (draft: ClipDraft, change: Partial<ClipDraft["editorState"]>): ClipDraft => ({
  ...draft,
  editorState: { ...draft.editorState, ...change },
});

/** A number field's value; an emptied field gives NaN, which the save then refuses. */
export const fieldNumber = (text: string) => (text.trim() === "" ? Number.NaN : Number(text));

/** A field's bound; none while the value it derives from is not a number. */
const bound = (value: number) => (Number.isFinite(value) ? value : undefined);

/** A tab's heading: its small line, its title, and what stands at its right. */
export function EditorPanelHeading({ eyebrow, title, children }: { eyebrow: string; title: string; children?: ReactNode }) {
  return (
    <div className="editor-panel-heading">
      <div>
        <p className="eyebrow">{eyebrow}</p>
        <h2>{title}</h2>
      </div>
      {children}
    </div>
  );
}

interface SliderProps {
  id: string;
  label: string;
  value: number;
  shownValue: string;
  min: string;
  max: string;
  step: string;
  disabled?: boolean;
  onValue: (value: number) => void;
}

/** A labelled range control: the label and the value on one line above it. */
export function EditorSlider({ id, label, value, shownValue, min, max, step, disabled, onValue }: SliderProps) {
  return (
    <div className="editor-slider">
      <label htmlFor={id}>
        <span>{label} </span>
        <output htmlFor={id}>{shownValue}</output>
      </label>
      <input
        id={id}
        type="range"
        min={min}
        max={max}
        step={step}
        value={value}
        disabled={disabled}
        onChange={(event) => onValue(Number(event.target.value))}
      />
    </div>
  );
}

export function CanvasTab({ draft, sizeLabel, onChange }: { draft: ClipDraft; sizeLabel: string; onChange: DraftChange }) {
  const { canvasPreset, zoom, rotation } = draft.editorState;
  return (
    <>
      <EditorPanelHeading eyebrow="Output" title="Canvas">
        <span className="duration-readout">{sizeLabel}</span>
      </EditorPanelHeading>
      <div className="canvas-presets">
        {canvasPresets.map((look) => (
          <button
            key={look.preset}
            type="button"
            className={look.preset === canvasPreset ? "active" : undefined}
            aria-pressed={look.preset === canvasPreset}
            onClick={() => onChange((d) => withState(d, { canvasPreset: look.preset }))}
          >
            {look.button}
          </button>
        ))}
      </div>
      <EditorSlider
        id="editor-zoom"
        label="Zoom"
        value={zoom}
        shownValue={`${zoom.toFixed(2)}×`}
        min="1"
        max="4"
        step="0.01"
        onValue={(value) => onChange((d) => withState(d, { zoom: value }))}
      />
      <div className="field compact">
        <label htmlFor="editor-rotation">Rotation</label>
        <select
          id="editor-rotation"
          value={rotation}
          onChange={(event) => onChange((d) => withState(d, { rotation: Number(event.target.value) }))}
        >
          {[0, 90, 180, 270].map((degrees) => (
            <option key={degrees} value={degrees}>
              {degrees}°
            </option>
          ))}
        </select>
      </div>
      <p className="editor-help">Drag the video to reframe the crop.</p>
      <button
        type="button"
        className="text-button"
        onClick={() => onChange((d) => withState(d, { canvasPreset: "source", cropX: 0.5, cropY: 0.5, zoom: 1, rotation: 0 }))}
      >
        <RotateCcw size={13} aria-hidden="true" />
        Reset canvas
      </button>
    </>
  );
}

export function AudioTab({ draft, onChange }: { draft: ClipDraft; onChange: DraftChange }) {
  const { volume, muted } = draft.editorState;
  return (
    <>
      <EditorPanelHeading eyebrow="Source track" title="Audio">
        {muted ? <VolumeX size={17} aria-hidden="true" /> : <Volume2 size={17} aria-hidden="true" />}
      </EditorPanelHeading>
      <EditorSlider
        id="editor-volume"
        label="Volume"
        value={volume}
        shownValue={`${Math.round(volume * 100)}%`}
        min="0"
        max="2"
        step="0.01"
        disabled={muted}
        onValue={(value) => onChange((d) => withState(d, { volume: value }))}
      />
      <label className="editor-toggle">
        <input type="checkbox" checked={muted} onChange={(event) => onChange((d) => withState(d, { muted: event.target.checked }))} />
        Mute source audio
      </label>
      <button type="button" className="text-button" onClick={() => onChange((d) => withState(d, { volume: 1, muted: false }))}>
        <RotateCcw size={13} aria-hidden="true" />
        Reset audio
      </button>
    </>
  );
}

/** A new start or end that is a number fits the text layers to the new length in the same change. */
function withRange(draft: ClipDraft, startTimeMs: number, endTimeMs: number): ClipDraft {
  const next = { ...draft, startTimeMs, endTimeMs };
  return Number.isFinite(startTimeMs) && Number.isFinite(endTimeMs) ? fitTextLayers(next) : next;
}

export function DetailsTab({ draft, durationMs, onChange }: { draft: ClipDraft; durationMs: number; onChange: DraftChange }) {
  const { startTimeMs: start, endTimeMs: end } = draft;
  return (
    <>
      <EditorPanelHeading eyebrow="Clip record" title="Details" />
      <div className="field compact">
        <label htmlFor="editor-title">Title</label>
        <input id="editor-title" value={draft.title} onChange={(event) => onChange((d) => ({ ...d, title: event.target.value }))} />
      </div>
      <div className="time-fields editor-time-fields">
        <div className="field compact">
          <label htmlFor="editor-start">Start · seconds</label>
          <NumberField
            id="editor-start"
            min="0"
            max={bound((end - minimumClipMs) / 1000)}
            step="0.01"
            value={start / 1000}
            parse={fieldNumber}
            onValue={(v) => onChange((d) => withRange(d, clamp(Math.round(v * 1000), 0, d.endTimeMs - minimumClipMs), d.endTimeMs))}
          />
        </div>
        <div className="field compact">
          <label htmlFor="editor-end">End · seconds</label>
          <NumberField
            id="editor-end"
            min={bound((start + minimumClipMs) / 1000)}
            max={durationMs / 1000}
            step="0.01"
            value={end / 1000}
            parse={fieldNumber}
            onValue={(v) => onChange((d) => withRange(d, d.startTimeMs, clamp(Math.round(v * 1000), d.startTimeMs + minimumClipMs, durationMs)))}
          />
        </div>
      </div>
      <div className="field compact">
        <label htmlFor="editor-notes">Export notes</label>
        <textarea id="editor-notes" rows={5} value={draft.notes} onChange={(event) => onChange((d) => ({ ...d, notes: event.target.value }))} />
      </div>
    </>
  );
}
