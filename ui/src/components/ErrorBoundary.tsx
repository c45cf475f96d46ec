import { Component, type ErrorInfo, type ReactNode } from "react";
import { TriangleAlert } from "lucide-react";

interface State {
  error: Error | null;
}

/** Replaces the whole interface by the fatal screen when rendering fails anywhere below it. */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("Tarvo interface error", error, info.componentStack);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <main className="fatal-screen">
        <TriangleAlert size={32} aria-hidden="true" />
        <p className="eyebrow">Interface error</p>
        <h1>Tarvo needs to reload</h1>
        <p className="fatal-message">{error.message}</p>
        <button type="button" className="primary-button" onClick={() => window.location.reload()}>
          Reload application
        </button>
      </main>
    );
  }
}
