// The program's own yes/no question: its title, its answers, and the modal rules of the note dialog.
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { askYesNo } from "./confirm";

function pageBehind() {
  render(
    <main>
      <button type="button">Stop</button>
      <input aria-label="Behind" />
    </main>,
  );
  const stop = screen.getByRole("button", { name: "Stop" });
  stop.focus();
  return stop;
}

describe("askYesNo", () => {
  it.each([
    ["OK", true],
    ["Cancel", false],
  ] as const)("answers %s as %s under the program's title, and the page comes back with its focus", async (label, yes) => {
    const stop = pageBehind();
    const answer = askYesNo("Stop this recording? Completed segments and project data will be preserved.");
    const dialog = await screen.findByRole("alertdialog", { name: "Tarvo" });
    expect(dialog).toHaveAccessibleDescription("Stop this recording? Completed segments and project data will be preserved.");
    expect(dialog).toHaveAttribute("aria-modal", "true");
    // The dialog's own root draws it outside the test's act(): its effects land a moment later.
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "OK" })));
    expect(screen.getByRole("main", { hidden: true }).closest("[inert]")).not.toBeNull();

    await userEvent.click(screen.getByRole("button", { name: label }));
    expect(await answer).toBe(yes);
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(document.querySelector("[inert]")).toBeNull();
    expect(document.activeElement).toBe(stop);
  });

  it("declines on Escape, keeps Tab between its two answers, and waits for an answer on a press beside it", async () => {
    pageBehind();
    const answer = askYesNo("Delete this clip selection? Exported files are not removed.");
    const dialog = await screen.findByRole("alertdialog", { name: "Tarvo" });
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "OK" })));
    await userEvent.tab();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Cancel" }));
    await userEvent.tab();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "OK" }));
    await userEvent.pointer({ keys: "[MouseLeft]", target: dialog.parentElement! });
    expect(screen.getByRole("alertdialog")).toBeInTheDocument();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "OK" }));

    // A press on its text leaves the focus inside the dialog.
    await userEvent.click(screen.getByText("Delete this clip selection? Exported files are not removed."));
    expect(dialog.contains(document.activeElement)).toBe(true);

    await userEvent.keyboard("{Escape}");
    expect(await answer).toBe(false);
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
  });

  it("is withdrawn, answering no, when its matter goes away while it is shown", async () => {
    const stop = pageBehind();
    const asked = new AbortController();
    const answer = askYesNo("Stop this recording? Completed segments and project data will be preserved.", asked.signal);
    await screen.findByRole("alertdialog", { name: "Tarvo" });
    asked.abort();
    expect(await answer).toBe(false);
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(document.querySelector("[inert]")).toBeNull();
    expect(document.activeElement).toBe(stop);
  });
});
