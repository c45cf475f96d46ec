import { Plus, Trash2 } from "lucide-react";
import { NumberField } from "../components/NumberField";
import { two } from "../lib/format";
import type { TextLayer } from "../state/records";
import { clamp, draftLength, type ClipDraft } from "./clipDraft";
import { EditorPanelHeading, EditorSlider, fieldNumber, type DraftChange } from "./EditorTabs";
import { maxLayerTextLength, maxTextLayers, newTextLayer } from "./textLayers";

interface Props {
  draft: ClipDraft;
  selectedLayerId: string | null;
  onSelectLayer: (id: string | null) => void;
  onChange: DraftChange;
}

const withLayers = (draft: ClipDraft, textLayers: TextLayer[]): ClipDraft => ({
  ...draft,
  editorState: { ...draft.editorState, textLayers },
});

/** The layer list and the selected layer's fields; every input is one change of the draft. */
export function TextTab({ draft, selectedLayerId, onSelectLayer, onChange }: Props) {
  const layers = draft.editorState.textLayers;
  // The selection may name a layer an undo took away; then no layer counts as selected.
  const selected = layers.find((layer) => layer.id === selectedLayerId) ?? null;
  const length = draftLength(draft);

  function addLayer() {
    const layer = newTextLayer(draftLength(draft));
    onChange((d) => withLayers(d, [...d.editorState.textLayers, layer]));
    onSelectLayer(layer.id);
  }

  function changeLayer(id: string, change: (layer: TextLayer) => Partial<TextLayer>) {
    onChange((d) => withLayers(d, d.editorState.textLayers.map((layer) => (layer.id === id ? { ...layer, ...change(layer) } : layer))));
  }

  function deleteLayer(id: string) {
    onChange((d) => withLayers(d, d.editorState.textLayers.filter((layer) => layer.id !== id)));
    onSelectLayer(null);
  }

  return (
    <>
      <EditorPanelHeading eyebrow="Layers" title="Text">
        <button type="button" className="icon-button" aria-label="Add text" disabled={layers.length >= maxTextLayers} onClick={addLayer}>
          <Plus size={15} aria-hidden="true" />
        </button>
      </EditorPanelHeading>
      {layers.length > 0 && (
        <div className="text-layer-list">
          {layers.map((layer, index) => (
            <button
              key={layer.id}
              type="button"
              className={layer === selected ? "active" : undefined}
              aria-pressed={layer === selected}
              onClick={() => onSelectLayer(layer.id)}
            >
              <span className="layer-number">{two(index + 1)}</span>
              <span className="layer-text">{layer.text === "" ? "Untitled text" : layer.text}</span>
            </button>
          ))}
        </div>
      )}
      {selected ? (
        <>
          <div className="field compact">
            <label htmlFor="layer-text">Text</label>
            <textarea
              id="layer-text"
              rows={3}
              maxLength={maxLayerTextLength}
              value={selected.text}
              onChange={(event) => {
                const text = event.target.value;
                changeLayer(selected.id, () => ({ text }));
              }}
            />
          </div>
          <div className="time-fields editor-time-fields">
            <div className="field compact">
              <label htmlFor="text-in">In · seconds</label>
              <NumberField
                id="text-in"
                min="0"
                step="0.01"
                value={selected.startMs / 1000}
                parse={fieldNumber}
                onValue={(v) => changeLayer(selected.id, (layer) => ({ startMs: clamp(Math.round(v * 1000), 0, layer.endMs - 1) }))}
              />
            </div>
            <div className="field compact">
              <label htmlFor="text-out">Out · seconds</label>
              <NumberField
                id="text-out"
                min="0.001"
                max={length / 1000}
                step="0.01"
                value={selected.endMs / 1000}
                parse={fieldNumber}
                onValue={(v) => changeLayer(selected.id, (layer) => ({ endMs: clamp(Math.round(v * 1000), layer.startMs + 1, length) }))}
              />
            </div>
          </div>
          <EditorSlider
            id="layer-size"
            label="Size"
            value={selected.fontSize}
            shownValue={`${selected.fontSize}px`}
            min="12"
            max="160"
            step="1"
            onValue={(fontSize) => changeLayer(selected.id, () => ({ fontSize }))}
          />
          <div className="color-fields">
            <label>
              Text
              <input
                type="color"
                value={selected.color}
                onChange={(event) => {
                  const color = event.target.value;
                  changeLayer(selected.id, () => ({ color }));
                }}
              />
            </label>
            <label>
              Background
              <input
                type="color"
                value={selected.backgroundColor}
                onChange={(event) => {
                  const backgroundColor = event.target.value;
                  changeLayer(selected.id, () => ({ backgroundColor }));
                }}
              />
            </label>
          </div>
          <EditorSlider
            id="layer-opacity"
            label="Background"
            value={selected.backgroundOpacity}
            shownValue={`${Math.round(selected.backgroundOpacity * 100)}%`}
            min="0"
            max="1"
            step="0.01"
            onValue={(backgroundOpacity) => changeLayer(selected.id, () => ({ backgroundOpacity }))}
          />
          <button type="button" className="text-button danger-text" onClick={() => deleteLayer(selected.id)}>
            <Trash2 size={13} aria-hidden="true" />
            Delete layer
          </button>
        </>
      ) : (
        <p className="editor-empty">Add a text layer to place titles or callouts over the clip.</p>
      )}
    </>
  );
}
