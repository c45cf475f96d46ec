import { useEffect, useState } from "react";

/** How long a save may run before the window says why it waits. */
export const slowSaveAfterMs = 1500;

/** What a save that waits this long is waiting for, and what to do. */
export const databaseHeldText =
  "Another program holds the project's database. Close it (a database browser, a backup) and this is saved as soon as it lets go.";

/** True once `saving` has stayed true for slowSaveAfterMs; false again as soon as it ends. */
export function useSlowSave(saving: boolean): boolean {
  const [slow, setSlow] = useState(false);
  useEffect(() => {
    if (!saving) {
      setSlow(false);
      return undefined;
    }
    const timer = window.setTimeout(() => setSlow(true), slowSaveAfterMs);
    return () => window.clearTimeout(timer);
  }, [saving]);
  return slow;
}
