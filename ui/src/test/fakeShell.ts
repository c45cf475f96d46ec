import { setShellBridge, type DialogOptions, type ShellBridge } from "../ipc/bridge";
import type { ProjectOutputs, ProjectSnapshot } from "../state/records";

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

/** The outputs part of a whole snapshot, as the back end answers `get_project_snapshot {outputsOnly}`. */
function outputsOf(value: unknown): unknown {
  const whole = value as Partial<ProjectSnapshot> | null;
  if (!whole || typeof whole !== "object" || !whole.project) return value;
  const outputs: ProjectOutputs = {
    projectId: whole.project.id,
    clips: whole.clips ?? [],
    diskUsageBytes: whole.diskUsageBytes ?? 0,
    previewUrl: whole.previewUrl ?? "",
    previewKind: whole.previewKind ?? "hls",
    masterRecording: whole.masterRecording ?? null,
    sourceSegmentsAvailable: whole.sourceSegmentsAvailable ?? true,
    fullRecordingSegmentIds: whole.fullRecordingSegmentIds ?? null,
  };
  return outputs;
}

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

/**
 * A stand-in for the desktop shell's bridge: commands answer from a table (a value, or a function of the
 * arguments that may return a promise or throw), events are delivered by emit(), and the folder dialog
 * answers with the next queued path.
 */
export class FakeShell implements ShellBridge {
  calls: Call[] = [];
  dialogs: DialogOptions[] = [];
  dialogAnswers: (string | null)[] = [];
  private listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(public answers: Record<string, Answer> = {}) {
    setShellBridge(this);
  }

  async invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    if (!(command in this.answers)) throw `Command ${command} not found`;
    const answer = this.answers[command];
    const value = typeof answer === "function" ? await (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
    return command === "get_project_snapshot" && args?.outputsOnly === true ? outputsOf(value) : value;
  }

  listen(event: string, handler: (payload: unknown) => void): (() => void) | Promise<() => void> {
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    return () => {
      set.delete(handler);
    };
  }

  async openDialog(options: Readonly<DialogOptions>): Promise<unknown> {
    this.dialogs.push(options);
    return this.dialogAnswers.shift() ?? null;
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  listenerCount(event?: string): number {
    if (event) return this.listeners.get(event)?.size ?? 0;
    return [...this.listeners.values()].reduce((sum, set) => sum + set.size, 0);
  }

  callsOf(command: string): Call[] {
    return this.calls.filter((call) => call.command === command);
  }
}

/** A promise with its resolve and reject at hand, to hold a command's answer until a test releases it. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
