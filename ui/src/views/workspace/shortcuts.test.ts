import { describe, expect, it, vi } from "vitest";
import { isTextEntryTarget, runShortcut, shortcutFor, type WorkspaceActions } from "./shortcuts";

const body = () => document.body;

describe("the key map", () => {
  it.each([
    ["1", false, { action: "retrospective", seconds: 30 }],
    ["2", false, { action: "retrospective", seconds: 60 }],
    ["3", false, { action: "retrospective", seconds: 120 }],
    ["c", false, { action: "toggleManualClip" }],
    ["C", false, { action: "toggleManualClip" }], // Shift+C
    ["c", true, { action: "toggleManualClip" }], // Ctrl+C: only Enter looks at Ctrl
    ["m", false, { action: "addMarker" }],
    ["n", false, { action: "addNote" }],
    ["p", false, { action: "addPriority" }],
    [" ", false, { action: "togglePlayback" }],
    ["j", false, { action: "seek", seconds: -5 }],
    ["k", false, { action: "pause" }],
    ["L", false, { action: "seek", seconds: 5 }],
    ["Enter", true, { action: "exportSelected" }],
    ["Enter", false, null],
    ["4", false, null],
    ["x", false, null],
    ["ArrowLeft", false, null],
    ["Escape", false, null],
  ])("%j with Ctrl %s", (key, ctrlKey, expected) => {
    expect(shortcutFor({ key, ctrlKey, target: body() })).toEqual(expected);
  });

  it.each([
    ["input", () => document.createElement("input")],
    ["textarea", () => document.createElement("textarea")],
    ["select", () => document.createElement("select")],
    [
      "content-editable element",
      () => {
        const div = document.createElement("div");
        div.contentEditable = "true";
        // jsdom does not derive isContentEditable from the attribute.
        Object.defineProperty(div, "isContentEditable", { value: true });
        return div;
      },
    ],
  ])("ignores every key typed in a %s, Ctrl+Enter included", (_label, make) => {
    const target = make();
    expect(isTextEntryTarget(target)).toBe(true);
    for (const [key, ctrlKey] of [["1", false], ["c", false], [" ", false], ["Enter", true]] as const) {
      expect(shortcutFor({ key, ctrlKey, target })).toBeNull();
    }
  });

  it("ignores every key on a control of an open modal dialog", () => {
    const dialog = document.createElement("section");
    dialog.setAttribute("aria-modal", "true");
    const button = dialog.appendChild(document.createElement("button"));
    for (const [key, ctrlKey] of [[" ", false], ["1", false], ["n", false], ["Enter", true]] as const) {
      expect(shortcutFor({ key, ctrlKey, target: button })).toBeNull();
    }
  });

  it("buttons, the body and the window are not text entry", () => {
    expect(isTextEntryTarget(document.createElement("button"))).toBe(false);
    expect(isTextEntryTarget(body())).toBe(false);
    expect(isTextEntryTarget(window)).toBe(false);
    expect(isTextEntryTarget(null)).toBe(false);
  });

  it("runs the named action with its argument", () => {
    const actions: WorkspaceActions = {
      retrospective: vi.fn(),
      toggleManualClip: vi.fn(),
      addMarker: vi.fn(),
      addNote: vi.fn(),
      addPriority: vi.fn(),
      togglePlayback: vi.fn(),
      pause: vi.fn(),
      seek: vi.fn(),
      exportSelected: vi.fn(),
    };
    runShortcut({ action: "retrospective", seconds: 120 }, actions);
    runShortcut({ action: "seek", seconds: -5 }, actions);
    runShortcut({ action: "addPriority" }, actions);
    expect(actions.retrospective).toHaveBeenCalledWith(120);
    expect(actions.seek).toHaveBeenCalledWith(-5);
    expect(actions.addPriority).toHaveBeenCalledTimes(1);
    expect(actions.toggleManualClip).not.toHaveBeenCalled();
  });
});
