import { screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";

/** The program's open yes/no question, answered as the user does: its text, then OK or Cancel. */
export async function answerQuestion(yes: boolean): Promise<string> {
  const dialog = await screen.findByRole("alertdialog", { name: "Tarvo" });
  const text = dialog.querySelector(".question-text")?.textContent ?? "";
  await userEvent.click(within(dialog).getByRole("button", { name: yes ? "OK" : "Cancel" }));
  return text;
}
