import { useEffect, useRef, useState } from "react";
import { ArrowLeft, Download, FolderOpen, Redo2, Undo2 } from "lucide-react";
import { api } from "../ipc/api";
import { failureMessage } from "../lib/failure";
import { formatTimecode } from "../lib/format";
import type { PlayerHandle } from "../player/playerHandle";
import type { Clip, ClipMediaInfo, ExportProgress, Segment } from "../state/records";
import { canvasSizeLabel, frameStepMs } from "./canvasPresets";
import { clamp, draftLength, type ClipDraft } from "./clipDraft";
import { EditorCanvas } from "./EditorCanvas";
import { EditorTransport } from "./EditorTransport";
import { AudioTab, CanvasTab, DetailsTab } from "./EditorTabs";
import { TextTab } from "./TextTab";
import { TrimRail, type TrimWindow } from "./TrimRail";
import { useDraftEditor, type SaveState } from "./useDraftEditor";

export interface ClipEditorProps {
  clip: Clip;
  durationMs: number;
  previewUrl: string;
  previewKind?: "hls" | "master";
  segments: readonly Segment[];
  /** The ids of the segments the full recording holds; null when not known. */
  sourceSegmentIds?: readonly string[] | null;
  /** A recording still adds to the playlist. */
  live?: boolean;
  exportUpdate?: ExportProgress | null;
  /** Stores the draft and answers the stored clip; a failure rejects, for the editor to show. */
  onSave: (draft: ClipDraft) => Promise<Clip>;
  onBack: () => void;
  onExport: (id: string) => Promise<unknown>;
  onOpenFolder: (id: string) => Promise<unknown>;
}

export type EditorTab = "canvas" | "text" | "audio" | "details";
const tabs: readonly EditorTab[] = ["canvas", "text", "audio", "details"];

/** How far the trim rail reaches beyond the clip on each side when the editor opens. */
const trimReachMs = 60_000;

const saveLabels: Record<SaveState, string> = { idle: "Unsaved", saving: "Saving", saved: "Saved", error: "Save failed" };

/** The full-window editor of one clip: canvas, text layers, audio and details, a trim rail, undo and autosave. */
export function ClipEditor({ clip, durationMs, previewUrl, previewKind = "hls", segments, sourceSegmentIds = null, live = true, exportUpdate, onSave, onBack, onExport, onOpenFolder }: ClipEditorProps) {
  const editor = useDraftEditor(clip, onSave);
  const { draft } = editor;
  const [actionError, setActionError] = useState<string | null>(null);
  const [playhead, setPlayhead] = useState(clip.startTimeMs);
  const [playing, setPlaying] = useState(false);
  const [tab, setTab] = useState<EditorTab>("canvas");
  const [selectedLayerId, setSelectedLayerId] = useState<string | null>(clip.editorState.textLayers[0]?.id ?? null);
  const [media, setMedia] = useState<ClipMediaInfo | null>(null);
  const [trimWindow] = useState<TrimWindow>(() => ({
    start: Math.max(0, clip.startTimeMs - trimReachMs),
    end: Math.min(durationMs, clip.endTimeMs + trimReachMs),
  }));
  const player = useRef<PlayerHandle | null>(null);
  const clipId = clip.id;

  useEffect(() => {
    let open = true;
    // Without media information the source canvas stays 16 by 9 and the frame step 1/30 s; no message.
    api.getClipMediaInfo(clipId).then(
      (info) => open && setMedia(info),
      () => undefined,
    );
    return () => {
      open = false;
    };
  }, [clipId]);

  const exportRunning = exportUpdate?.status === "queued" || exportUpdate?.status === "exporting";
  const exportFilePresent = exportUpdate?.status === "completed" || clip.exportStatus === "completed";
  const sizeLabel = canvasSizeLabel(draft.editorState.canvasPreset, media);

  /** Moves the preview to p within the draft's range, and plays to the draft's end when asked. */
  function seek(p: number, play = false) {
    const current = editor.currentDraft();
    const to = clamp(p, current.startTimeMs, current.endTimeMs);
    setPlayhead(to);
    player.current?.reviewClip(to, current.endTimeMs, play);
  }

  async function back() {
    editor.cancelAutosave();
    if (await editor.saveDraft()) onBack();
  }

  async function exportClip() {
    setActionError(null);
    editor.cancelAutosave();
    if (!(await editor.saveDraft())) return;
    try {
      await onExport(clipId);
    } catch (reason) {
      setActionError(failureMessage(reason, "Could not start export"));
    }
  }

  async function openFolder() {
    setActionError(null);
    try {
      await onOpenFolder(clipId);
    } catch (reason) {
      setActionError(failureMessage(reason, "Could not open the export folder"));
    }
  }

  const banner = editor.saveError ?? actionError;

  return (
    <div className="clip-editor-shell">
      <header className="clip-editor-header">
        <button type="button" className="editor-back" onClick={() => void back()}>
          <ArrowLeft size={15} aria-hidden="true" />
          Back to capture
        </button>
        <div className="editor-title">
          <strong>{draft.title}</strong>
          <span>
            {formatTimecode(draftLength(draft), true)} · {sizeLabel}
          </span>
        </div>
        <div className="editor-header-actions">
          <button type="button" className="icon-button" aria-label="Undo" disabled={!editor.canUndo} onClick={editor.undo}>
            <Undo2 size={15} aria-hidden="true" />
          </button>
          <button type="button" className="icon-button" aria-label="Redo" disabled={!editor.canRedo} onClick={editor.redo}>
            <Redo2 size={15} aria-hidden="true" />
          </button>
          <span className={`editor-save-state ${editor.saveState}`}>{saveLabels[editor.saveState]}</span>
          {editor.saveState === "error" && (
            <button type="button" className="text-button" onClick={() => void editor.saveDraft()}>
              Retry
            </button>
          )}
          {exportFilePresent && (
            <button type="button" className="secondary-button" onClick={() => void openFolder()}>
              <FolderOpen size={14} aria-hidden="true" />
              Open folder
            </button>
          )}
          <button
            type="button"
            className="primary-button compact-button"
            disabled={exportRunning || editor.saveState === "error"}
            onClick={() => void exportClip()}
          >
            <Download size={14} aria-hidden="true" />
            {exportRunning ? `${Math.round((exportUpdate?.progress ?? 0) * 100)}%` : "Export MP4"}
          </button>
        </div>
      </header>
      {banner && (
        <div className="editor-error" role="alert">
          {banner}
        </div>
      )}
      <div className="clip-editor-workspace">
        <div className="editor-stage">
          <EditorCanvas
            editor={editor}
            media={media}
            playheadOffsetMs={playhead - draft.startTimeMs}
            selectedLayerId={selectedLayerId}
            onSelectLayer={setSelectedLayerId}
            player={player}
            previewUrl={previewUrl}
            previewKind={previewKind}
            segments={segments}
            sourceSegmentIds={sourceSegmentIds}
            live={live}
            onPosition={setPlayhead}
            onPlaybackChange={setPlaying}
          />
          <EditorTransport
            playhead={playhead}
            draft={draft}
            playing={playing}
            frameStepMs={frameStepMs(media)}
            onSeek={seek}
            onPause={() => player.current?.pause()}
          />
        </div>
        <aside className="editor-inspector">
          <div className="editor-tabs" role="tablist">
            {tabs.map((name) => (
              <button
                key={name}
                type="button"
                role="tab"
                aria-selected={tab === name}
                className={tab === name ? "active" : undefined}
                onClick={() => setTab(name)}
              >
                {name}
              </button>
            ))}
          </div>
          <div className="editor-inspector-body" role="tabpanel">
            {tab === "canvas" && <CanvasTab draft={draft} sizeLabel={sizeLabel} onChange={editor.change} />}
            {tab === "text" && (
              <TextTab draft={draft} selectedLayerId={selectedLayerId} onSelectLayer={setSelectedLayerId} onChange={editor.change} />
            )}
            {tab === "audio" && <AudioTab draft={draft} onChange={editor.change} />}
            {tab === "details" && <DetailsTab draft={draft} durationMs={durationMs} onChange={editor.change} />}
          </div>
        </aside>
      </div>
      <TrimRail editor={editor} trimWindow={trimWindow} playhead={playhead} onSeek={seek} />
    </div>
  );
}
