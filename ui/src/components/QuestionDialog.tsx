import { useEffect, useRef, type MouseEvent } from "react";
import { CircleHelp } from "lucide-react";
import { useModalFocus } from "./modalFocus";

interface Props {
  question: string;
  onAnswer: (yes: boolean) => void;
}

/**
 * A yes/no question under the program's own title, modal like the note dialog: the page behind it is
 * inert, Tab goes round its two buttons, Escape declines. It waits for an answer: a press beside it
 * answers nothing.
 */
export function QuestionDialog({ question, onAnswer }: Props) {
  const backdrop = useRef<HTMLDivElement>(null);
  const yes = useRef<HTMLButtonElement>(null);
  useModalFocus(backdrop);

  useEffect(() => {
    yes.current?.focus();
  }, []);

  // Escape declines wherever the focus is: the page behind is inert, so the key is the dialog's.
  useEffect(() => {
    function onKeyDown(event: KeyboardEvent) {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      event.preventDefault();
      onAnswer(false);
    }
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [onAnswer]);

  // A press beside the dialog leaves the focus on its answers.
  function keepFocus(event: MouseEvent<HTMLDivElement>) {
    if (event.target === event.currentTarget) event.preventDefault();
  }

  return (
    <div ref={backdrop} className="dialog-backdrop" onMouseDown={keepFocus}>
      <section
        className="quick-dialog question-dialog"
        role="alertdialog"
        // A press on its text keeps the focus inside the dialog rather than dropping it on the page.
        tabIndex={-1}
        aria-modal="true"
        aria-labelledby="question-dialog-title"
        aria-describedby="question-dialog-text"
      >
        <span className="dialog-icon" aria-hidden="true">
          <CircleHelp size={17} />
        </span>
        <h2 id="question-dialog-title">Tarvo</h2>
        <p id="question-dialog-text" className="question-text">
          {question}
        </p>
        <div className="question-actions">
          <button type="button" className="secondary-button" onClick={() => onAnswer(false)}>
            Cancel
          </button>
          <button ref={yes} type="button" className="primary-button" onClick={() => onAnswer(true)}>
            OK
          </button>
        </div>
      </section>
    </div>
  );
}
