import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { clip } from "../test/fixtures";
import type { ExportProgress, ExportStatus } from "../state/records";
import { ClipExportBadge, exportBadge } from "./ClipExportBadge";

const update = (status: ExportStatus, progress = 0.5): ExportProgress => ({ exportId: "e1", clipId: "a", status, progress, outputPath: null, error: null });

describe("the clip export badge", () => {
  // [stored status, stale, update, label, style]
  it.each([
    [null, false, null, "Ready", null],
    ["canceled", false, null, "Ready", null],
    ["queued", false, null, "0%", "exporting"],
    ["exporting", false, null, "0%", "exporting"],
    [null, false, update("queued", 0), "0%", "exporting"],
    ["completed", false, update("exporting", 0.426), "43%", "exporting"],
    ["completed", true, update("exporting", 0.995), "100%", "exporting"],
    ["completed", false, null, "Exported", "complete"],
    [null, false, update("completed", 1), "Exported", "complete"],
    ["completed", true, null, "Out of date", "stale"],
    [null, true, update("completed", 1), "Out of date", "stale"],
    ["failed", false, null, "Failed", "failed"],
    ["exporting", false, update("failed", 0.3), "Failed", "failed"],
    // The payload of "export-completed" for a canceled export wins over the running state stored before.
    ["exporting", false, update("canceled", 0.3), "Ready", null],
    ["failed", true, null, "Failed", "failed"],
  ] as const)("stored %j, stale %j, update %j: %j", (stored, stale, latest, label, style) => {
    const record = { ...clip("a"), exportStatus: stored, exportStale: stale };
    expect(exportBadge(record, latest)).toEqual({ label, style });
  });

  it("shows its label in the style class with a still symbol", () => {
    const { container } = render(<ClipExportBadge clip={{ ...clip("a"), exportStatus: "exporting" }} update={update("exporting", 0.25)} />);
    const badge = screen.getByText("25%");
    expect(badge).toHaveClass("queue-status", "exporting");
    expect(container.querySelector(".queue-status svg")).not.toBeNull();
    expect(container.querySelector(".spin")).toBeNull();
  });
});
