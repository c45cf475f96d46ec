import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { DependencyStatus } from "../state/records";
import { DependencyPanel } from "./DependencyPanel";

const found: DependencyStatus = { name: "streamlink", found: true, version: "streamlink 6.0.0", path: "/usr/bin/streamlink", error: null };
const missing: DependencyStatus = {
  name: "ffprobe",
  found: false,
  version: null,
  path: null,
  error: "ffprobe was not found. Install a release bundle, put it in the Tarvo bin folder, set TARVO_FFPROBE_PATH, or add it to PATH.",
};
const unreadable: DependencyStatus = {
  name: "ffmpeg",
  found: true,
  version: null,
  path: "/opt/ffmpeg",
  error: "Found the executable but could not read its version: permission denied",
};

const rows = () => [...document.querySelectorAll(".dependency-row")] as HTMLElement[];

describe("DependencyPanel", () => {
  it("lists the tools in the order received, with their state", () => {
    render(<DependencyPanel dependencies={[found, missing, unreadable]} loading={false} onRefresh={() => undefined} />);
    expect(rows().map((row) => row.className)).toEqual(["dependency-row found", "dependency-row missing", "dependency-row found"]);

    const [first, second, third] = rows().map((row) => within(row));
    expect(first.getByText("streamlink 6.0.0")).toBeInTheDocument();
    expect(first.getByText("/usr/bin/streamlink")).toHaveAttribute("title", "/usr/bin/streamlink");
    expect(second.getByText("Not found")).toBeInTheDocument();
    expect(second.getByText(missing.error as string)).toBeInTheDocument();
    // A found tool with a path shows the path, not its error; without a version it reads "Not found".
    expect(third.getByText("/opt/ffmpeg")).toBeInTheDocument();
    expect(third.getByText("Not found")).toBeInTheDocument();
    expect(third.queryByText(unreadable.error as string)).toBeNull();
  });

  it("shows the inspecting row while the first probe runs", () => {
    render(<DependencyPanel dependencies={[]} loading onRefresh={() => undefined} />);
    expect(screen.getByText("Inspecting bundled media, application bin, overrides, and PATH…")).toBeInTheDocument();
    const refresh = screen.getByRole("button", { name: "Refresh dependencies" });
    expect(refresh).toBeDisabled();
    expect(refresh.querySelector("svg")).toHaveClass("spin");
  });

  it("keeps the previous rows during a later probe and refreshes on request", async () => {
    const onRefresh = vi.fn();
    const { rerender } = render(<DependencyPanel dependencies={[found]} loading onRefresh={onRefresh} />);
    expect(rows()).toHaveLength(1);
    expect(screen.queryByText(/Inspecting/)).toBeNull();

    rerender(<DependencyPanel dependencies={[found]} loading={false} onRefresh={onRefresh} />);
    await userEvent.click(screen.getByRole("button", { name: "Refresh dependencies" }));
    expect(onRefresh).toHaveBeenCalledTimes(1);
  });
});
