import { shellBridge } from "./bridge";

export const unexpectedErrorText = "Unexpected application error";

/** The message a view shows for a failed command: the back end's own text whenever there is one. */
export function commandErrorMessage(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return unexpectedErrorText;
}

export async function invokeCommand<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await shellBridge().invoke(command, args)) as T;
  } catch (reason) {
    throw new Error(commandErrorMessage(reason));
  }
}
