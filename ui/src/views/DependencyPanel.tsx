import { CircleAlert, CircleCheck, RefreshCw, Terminal } from "lucide-react";
import type { DependencyStatus } from "../state/records";

interface Props {
  dependencies: readonly DependencyStatus[];
  loading: boolean;
  onRefresh: () => void;
}

export function DependencyPanel({ dependencies, loading, onRefresh }: Props) {
  return (
    <section className="dependency-panel" aria-labelledby="dependency-title">
      <div className="section-heading-row">
        <div>
          <p className="eyebrow">Capture toolchain</p>
          <h2 id="dependency-title">Dependencies</h2>
        </div>
        <button type="button" className="icon-button" aria-label="Refresh dependencies" disabled={loading} onClick={onRefresh}>
          <RefreshCw size={17} className={loading ? "spin" : undefined} aria-hidden="true" />
        </button>
      </div>
      <div className="dependency-list" aria-live="polite">
        {loading && dependencies.length === 0 ? (
          <div className="dependency-loading">
            <Terminal size={18} aria-hidden="true" />
            <span>Inspecting bundled media, application bin, overrides, and PATH…</span>
          </div>
        ) : (
          dependencies.map((tool) => (
            <div key={tool.name} className={`dependency-row ${tool.found ? "found" : "missing"}`}>
              <span className="dependency-icon" aria-hidden="true">
                {tool.found ? <CircleCheck size={16} /> : <CircleAlert size={16} />}
              </span>
              <div className="dependency-copy">
                <strong>{tool.name}</strong>
                <span className="dependency-status">{tool.version ?? "Not found"}</span>
                {tool.path !== null ? (
                  <small title={tool.path}>{tool.path}</small>
                ) : (
                  <small className="dependency-error">{tool.error}</small>
                )}
              </div>
            </div>
          ))
        )}
      </div>
      <p className="dependency-order">
        Search order: bundled release media → app <code>bin</code> → environment override → system PATH.
      </p>
    </section>
  );
}
