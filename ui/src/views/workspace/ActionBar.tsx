import { memo } from "react";
import { CircleDot, Flag, Scissors, Star, StickyNote } from "lucide-react";

export interface ActionBarProps {
  manualActive: boolean;
  disabled: boolean;
  onRetrospective: (seconds: number) => void;
  onManual: () => void;
  onNote: () => void;
  onMarker: () => void;
  onPriority: () => void;
}

const retrospectiveButtons: ReadonlyArray<[key: string, label: string, seconds: number]> = [
  ["1", "Last 30s", 30],
  ["2", "Last 60s", 60],
  ["3", "Last 2m", 120],
];

export const ActionBar = memo(function ActionBar({ manualActive, disabled, onRetrospective, onManual, onNote, onMarker, onPriority }: ActionBarProps) {
  return (
    <nav className="action-bar" aria-label="Timeline actions">
      <div className="action-group retrospective-group">
        {retrospectiveButtons.map(([key, label, seconds]) => (
          <button key={key} type="button" disabled={disabled} onClick={() => onRetrospective(seconds)}>
            <kbd className="kbd">{key}</kbd>
            {label}
          </button>
        ))}
      </div>
      <span className="action-divider" aria-hidden="true" />
      <div className="action-group">
        <button type="button" className={manualActive ? "active" : undefined} disabled={disabled} onClick={onManual}>
          {manualActive ? <CircleDot size={14} aria-hidden="true" /> : <Scissors size={14} aria-hidden="true" />}
          {manualActive ? "End clip" : "Start clip"}
          <kbd className="kbd">C</kbd>
        </button>
        <button type="button" disabled={disabled} onClick={onNote}>
          <StickyNote size={14} aria-hidden="true" />
          Add note
          <kbd className="kbd">N</kbd>
        </button>
        <button type="button" disabled={disabled} onClick={onMarker}>
          <Flag size={14} aria-hidden="true" />
          Add marker
          <kbd className="kbd">M</kbd>
        </button>
        <button type="button" disabled={disabled} onClick={onPriority}>
          <Star size={14} aria-hidden="true" />
          Priority
          <kbd className="kbd">P</kbd>
        </button>
      </div>
    </nav>
  );
});
