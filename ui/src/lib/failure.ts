/** The text a view shows for a failure: its message when it carries one, else the view's own fallback. */
export function failureMessage(reason: unknown, fallback: string): string {
  return reason instanceof Error && reason.message ? reason.message : fallback;
}
