/** A modal yes/no question before a destructive action; a declined question sends nothing. */
export function askYesNo(question: string): Promise<boolean> {
  return Promise.resolve(window.confirm(question));
}
