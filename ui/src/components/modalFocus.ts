import { useEffect, type RefObject } from "react";

const focusable = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type='hidden'])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
  "[contenteditable='true']",
].join(",");

/** The elements of `root` that Tab reaches, in order. */
export function tabStops(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(focusable)].filter((element) => !element.closest("[inert], [hidden]"));
}

/**
 * Makes everything outside `root` inert (no focus, no pointer, hidden from assistive technology) for as
 * long as it is shown, and answers an undo.
 */
function makeOutsideInert(root: HTMLElement): () => void {
  const made: Element[] = [];
  for (let inside: Element = root; inside.parentElement && inside !== document.body; inside = inside.parentElement) {
    for (const sibling of inside.parentElement.children) {
      if (sibling === inside || sibling.hasAttribute("inert")) continue;
      sibling.setAttribute("inert", "");
      made.push(sibling);
    }
  }
  return () => made.forEach((element) => element.removeAttribute("inert"));
}

/**
 * A modal dialog's hold on the keyboard: while `root` is shown the page behind it is inert, Tab and
 * Shift+Tab go round the dialog's own controls, and a focus that lands outside it anyway is taken back.
 * When the dialog goes, the focus returns to where it was before, if that is still on the page.
 */
export function useModalFocus(root: RefObject<HTMLElement | null>) {
  useEffect(() => {
    const dialog = root.current;
    if (!dialog) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const restoreOutside = makeOutsideInert(dialog);

    function onKeyDown(event: KeyboardEvent) {
      if (event.key !== "Tab" || event.defaultPrevented) return;
      const stops = tabStops(dialog!);
      if (stops.length === 0) {
        event.preventDefault();
        return;
      }
      const at = stops.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : at === -1 || at === stops.length - 1 ? 0 : at + 1;
      event.preventDefault();
      stops[next].focus();
    }

    function onFocusIn(event: FocusEvent) {
      if (event.target instanceof Node && !dialog!.contains(event.target)) tabStops(dialog!)[0]?.focus();
    }

    document.addEventListener("keydown", onKeyDown, true);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKeyDown, true);
      document.removeEventListener("focusin", onFocusIn);
      restoreOutside();
      if (before && before.isConnected && !before.closest("[inert]")) before.focus();
    };
  }, [root]);
}
