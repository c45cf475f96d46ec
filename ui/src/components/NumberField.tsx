import { useEffect, useRef, useState, type InputHTMLAttributes } from "react";

/** How long the typing must rest before what is typed is taken as the field's new value. */
export const numberSettleMs = 1000;

type InputProps = Omit<InputHTMLAttributes<HTMLInputElement>, "type" | "value" | "defaultValue" | "onChange">;

export interface NumberFieldProps extends InputProps {
  id: string;
  /** The value in force; a value that is not a number shows an empty field. */
  value: number;
  /** Turns the finished entry into the number handed to `onValue`. */
  parse: (text: string) => number;
  /** Takes the entry the user finished typing (the owner clamps it as it must). */
  onValue: (value: number) => void;
}

/**
 * A number field that lets the user type. What is typed stays text while it is typed and becomes the
 * field's value on Enter, when the field loses the focus, or after a short rest of the typing: never
 * after each key, where "3" on the way to "30" would be clamped and written back over the entry.
 * While the field keeps the focus it shows what was typed; then it shows the value in force again.
 */
export function NumberField({ value, parse, onValue, onKeyDown, onBlur, ...input }: NumberFieldProps) {
  // Null while the field shows the value in force; the typed text otherwise.
  const [text, setText] = useState<string | null>(null);
  // Typed but not yet handed over.
  const pending = useRef<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const take = useRef(onValue);
  take.current = onValue;
  const read = useRef(parse);
  read.current = parse;

  function stopTimer() {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  }

  function apply() {
    stopTimer();
    const typed = pending.current;
    pending.current = null;
    if (typed !== null) take.current(read.current(typed));
  }

  // An entry still resting when the field goes away is dropped with it, as the owner's own state is.
  useEffect(() => stopTimer, []);

  return (
    <input
      {...input}
      type="number"
      value={text ?? (Number.isFinite(value) ? value : "")}
      onChange={(event) => {
        const typed = event.target.value;
        setText(typed);
        pending.current = typed;
        stopTimer();
        timer.current = setTimeout(apply, numberSettleMs);
      }}
      onKeyDown={(event) => {
        if (event.key === "Enter") {
          apply();
          setText(null);
        }
        onKeyDown?.(event);
      }}
      onBlur={(event) => {
        apply();
        setText(null);
        onBlur?.(event);
      }}
    />
  );
}
