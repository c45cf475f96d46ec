import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ExportProgress } from "./records";
import { progressShownEveryMs, useExportUpdates } from "./useExportUpdates";

const report = (progress: number, overrides: Partial<ExportProgress> = {}): ExportProgress => ({
  exportId: "e1",
  clipId: "a",
  status: "exporting",
  progress,
  outputPath: null,
  error: null,
  ...overrides,
});

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
});

afterEach(() => {
  vi.useRealTimers();
});

function recorded() {
  const hook = renderHook(() => useExportUpdates());
  const record = (update: ExportProgress) => act(() => hook.result.current.recordExport(update));
  const shown = (clipId = "a") => hook.result.current.exportUpdates[clipId];
  const wait = (ms: number) => act(() => vi.advanceTimersByTime(ms));
  return { hook, record, shown, wait };
}

describe("export reports as the views show them", () => {
  it("shows an export's first report at once and its percentage at most every two seconds, the newest one waiting", () => {
    const { record, shown, wait } = recorded();
    record(report(0));
    expect(shown()).toEqual(report(0));
    wait(500);
    record(report(0.2));
    wait(500);
    record(report(0.4));
    expect(shown()?.progress).toBe(0);
    wait(progressShownEveryMs - 1001);
    expect(shown()?.progress).toBe(0);
    wait(1);
    expect(shown()?.progress).toBe(0.4);
    // Its time up, the next report shows at once.
    wait(progressShownEveryMs);
    record(report(0.9));
    expect(shown()?.progress).toBe(0.9);
  });

  it.each([
    ["the end", report(1, { status: "completed", outputPath: "/p/exports/a.mp4" })],
    ["a failure", report(0.3, { status: "failed", error: "FFmpeg failed" })],
    ["a cancel", report(0.3, { status: "canceled" })],
    ["another export of the clip", report(0, { exportId: "e2" })],
  ])("shows %s at once, and the percentage that waited never after it", (_, ending) => {
    const { record, shown, wait } = recorded();
    record(report(0));
    wait(500);
    record(report(0.3));
    record(ending);
    expect(shown()).toEqual(ending);
    wait(progressShownEveryMs * 2);
    expect(shown()).toEqual(ending);
  });

  it("counts each clip's exports apart, and a new project's views start empty with nothing waiting", () => {
    const { hook, record, shown, wait } = recorded();
    record(report(0));
    record(report(0, { clipId: "b", exportId: "e2" }));
    wait(500);
    record(report(0.5));
    record(report(0.5, { clipId: "b", exportId: "e2" }));
    expect([shown("a")?.progress, shown("b")?.progress]).toEqual([0, 0]);
    act(() => hook.result.current.clearExports());
    expect(hook.result.current.exportUpdates).toEqual({});
    wait(progressShownEveryMs * 2);
    expect(hook.result.current.exportUpdates).toEqual({});
    record(report(0.6));
    expect(shown("a")?.progress).toBe(0.6);
  });
});
