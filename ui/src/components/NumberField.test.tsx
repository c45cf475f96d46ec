import { useState } from "react";
import { act, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { NumberField, numberSettleMs } from "./NumberField";

/** A field whose owner clamps every entry to [lo, hi], as the clip's range fields do. */
function Clamped({ lo, hi, start, taken }: { lo: number; hi: number; start: number; taken: number[] }) {
  const [value, setValue] = useState(start);
  return (
    <NumberField
      id="n"
      value={value}
      parse={(text) => (text.trim() === "" ? Number.NaN : Number(text))}
      onValue={(entry) => {
        taken.push(entry);
        setValue(Number.isNaN(entry) ? entry : Math.min(hi, Math.max(lo, entry)));
      }}
    />
  );
}

const field = () => document.getElementById("n") as HTMLInputElement;
/** One key of typing: the field's text becomes `text`. */
const key = (text: string) => fireEvent.change(field(), { target: { value: text } });
const wait = (ms: number) => act(async () => vi.advanceTimersByTime(ms));

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("a number field", () => {
  it.each([
    ["Enter", () => fireEvent.keyDown(field(), { key: "Enter" })],
    ["leaving the field", () => fireEvent.blur(field())],
    ["a rest of the typing", () => wait(numberSettleMs)],
  ])("takes 30 typed key by key over 25 (limits 22 to 600) as 30 on %s, never a prefix", async (_how, finish) => {
    const taken: number[] = [];
    render(<Clamped lo={22} hi={600} start={25} taken={taken} />);
    field().focus();
    key("");
    await wait(300);
    key("3");
    await wait(numberSettleMs - 1);
    // "3" is below the lower limit: clamping it now would write 22 over the entry.
    expect(field()).toHaveValue(3);
    key("30");
    await wait(numberSettleMs - 1);
    expect(taken).toEqual([]);
    await finish();
    expect(taken).toEqual([30]);
    expect(field()).toHaveValue(30);
  });

  it("keeps what was typed while it has the focus, then shows the value in force", async () => {
    const taken: number[] = [];
    render(<Clamped lo={22} hi={600} start={25} taken={taken} />);
    field().focus();
    key("9");
    await wait(numberSettleMs);
    expect(taken).toEqual([9]);
    // Clamped to 22, but the field still reads what the user typed and may go on typing after it.
    expect(field()).toHaveValue(9);
    key("90");
    fireEvent.keyDown(field(), { key: "Enter" });
    expect(taken).toEqual([9, 90]);
    key("1000");
    fireEvent.blur(field());
    expect(taken).toEqual([9, 90, 1000]);
    expect(field()).toHaveValue(600);
    // Nothing typed since: leaving again hands nothing over.
    fireEvent.blur(field());
    fireEvent.keyDown(field(), { key: "Enter" });
    expect(taken).toEqual([9, 90, 1000]);
  });

  it("shows a value changed elsewhere while nothing is typed, and an emptied entry as empty", async () => {
    const taken: number[] = [];
    const { rerender } = render(<NumberField id="n" value={4} parse={Number} onValue={(v) => taken.push(v)} />);
    rerender(<NumberField id="n" value={7.25} parse={Number} onValue={(v) => taken.push(v)} />);
    expect(field()).toHaveValue(7.25);
    rerender(<NumberField id="n" value={Number.NaN} parse={Number} onValue={(v) => taken.push(v)} />);
    expect(field()).toHaveValue(null);
    expect(taken).toEqual([]);
  });

  it("drops an entry still resting when the field goes away", async () => {
    const taken: number[] = [];
    const { unmount } = render(<Clamped lo={0} hi={100} start={5} taken={taken} />);
    key("50");
    unmount();
    await wait(numberSettleMs * 2);
    expect(taken).toEqual([]);
  });
});
