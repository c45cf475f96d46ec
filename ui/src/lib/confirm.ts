import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { QuestionDialog } from "../components/QuestionDialog";

/**
 * A modal yes/no question before a destructive action, drawn by the page under the program's own
 * title (the web view's own dialog would carry its page address as its title). Answers true only
 * for OK; a declined question sends nothing. A question whose matter went away while it was shown (the
 * recording it asks to stop ended by itself) is withdrawn through `withdrawn`, and answers false.
 */
export function askYesNo(question: string, withdrawn?: AbortSignal): Promise<boolean> {
  return new Promise((resolve) => {
    if (withdrawn?.aborted) {
      resolve(false);
      return;
    }
    const host = document.createElement("div");
    host.className = "question-host";
    document.body.appendChild(host);
    const root = createRoot(host);
    let answered = false;
    const answer = (yes: boolean) => {
      if (answered) return;
      answered = true;
      // The dialog goes first, so the page is no longer inert when the caller goes on.
      queueMicrotask(() => {
        root.unmount();
        host.remove();
        resolve(yes);
      });
    };
    withdrawn?.addEventListener("abort", () => answer(false), { once: true });
    root.render(createElement(QuestionDialog, { question, onAnswer: answer }));
  });
}
