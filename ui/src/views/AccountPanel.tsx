import { useCallback, useEffect, useRef, useState } from "react";
import { CircleUserRound, LogOut, X } from "lucide-react";
import { api } from "../ipc/api";
import { unexpectedErrorText } from "../ipc/invokeCommand";
import { failureMessage } from "../lib/failure";
import type { AccountIdentity, AccountStatus } from "../state/records";

export const initialAccountStatus: AccountStatus = {
  state: "signed_out",
  account: null,
  userCode: null,
  expiresAt: null,
  intervalSeconds: null,
};

const defaultPollSeconds = 5;

// The longest delay a timer takes: a longer one overflows the browser's 32-bit delay and fires at once.
const longestTimerDelayMs = 2_147_483_647;

/**
 * How long to wait before asking about a pending sign-in again: the service's interval, at least one
 * second; 5 s when the service gave none. Never shorter, so the page cannot poll faster than allowed;
 * an interval beyond the timer's range waits as long as a timer can.
 */
export function accountPollDelayMs(intervalSeconds: number | null | undefined): number {
  const seconds = typeof intervalSeconds === "number" && Number.isFinite(intervalSeconds) && intervalSeconds !== 0 ? intervalSeconds : defaultPollSeconds;
  return Math.min(Math.max(1, seconds) * 1000, longestTimerDelayMs);
}

// An empty text counts as missing, so that it falls through to the next choice.
const present = (text: string | null | undefined): text is string => typeof text === "string" && text !== "";

interface AccessLine {
  label: string;
  benefit: string;
  timezone: string | null;
}

export function accountAccessLine(account: AccountIdentity | null): AccessLine {
  const product = account?.usage?.productAccess?.products?.find((entry) => entry.product === "tarvo");
  const plan = account?.usage?.plan;
  const timezone = account?.preferences?.timezone;
  return {
    label: [product?.label, plan?.label].find(present) ?? "Account connected",
    benefit: present(product?.benefit) ? product.benefit : "Unified identity access for Tarvo",
    timezone: present(timezone) ? timezone : null,
  };
}

function heading(status: AccountStatus): string {
  switch (status.state) {
    case "signed_in":
      return present(status.account?.name) ? status.account.name : "Signed in";
    case "pending":
      return "Finish in your browser";
    case "denied":
      return "Sign-in denied";
    case "expired":
      return "Sign-in expired";
    default:
      return "Connect Tarvo";
  }
}

function triggerText(status: AccountStatus): string {
  if (status.state !== "signed_in") return "Mobe Account";
  return present(status.account?.name) ? status.account.name : "Account";
}

// Each reply is stored in a fresh box: an answer equal to the last one still counts as new, so that
// the poll timer is armed again for as long as the service says "pending".
interface StoredStatus {
  status: AccountStatus;
}

/**
 * The account control at the bottom right of every view: signs in to the Mobe Account by device
 * authorization in the browser, polls a pending sign-in at the service's interval while the panel
 * exists, shows the signed-in account, and signs out.
 */
export function AccountPanel() {
  const [stored, setStored] = useState<StoredStatus>({ status: initialAccountStatus });
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(true);
  const [errorText, setErrorText] = useState("");
  const statusRequested = useRef(false);

  const accept = useCallback((status: AccountStatus) => {
    setStored({ status });
    setErrorText("");
  }, []);

  const fail = useCallback((reason: unknown) => setErrorText(failureMessage(reason, unexpectedErrorText)), []);

  // A status request leaves busy alone, so a background poll never disables the buttons.
  const requestStatus = useCallback(async () => {
    try {
      accept(await api.accountStatus());
    } catch (reason) {
      fail(reason);
    } finally {
      setBusy(false);
    }
  }, [accept, fail]);

  const runAction = useCallback(
    async (action: () => Promise<AccountStatus>) => {
      setBusy(true);
      try {
        accept(await action());
      } catch (reason) {
        fail(reason);
      } finally {
        setBusy(false);
      }
    },
    [accept, fail],
  );

  useEffect(() => {
    // Once per page: the development double mount must not ask twice.
    if (statusRequested.current) return;
    statusRequested.current = true;
    void requestStatus();
  }, [requestStatus]);

  // One timer per stored pending status; the next reply, or the panel going away, cancels it.
  useEffect(() => {
    if (stored.status.state !== "pending") return undefined;
    const timer = window.setTimeout(() => void requestStatus(), accountPollDelayMs(stored.status.intervalSeconds));
    return () => window.clearTimeout(timer);
  }, [stored, requestStatus]);

  const { status } = stored;
  const signIn = () => void runAction(api.accountStartSignIn);

  return (
    <div className="account-control">
      {open && (
        <section className="account-popover" aria-label="Mobe Account">
          <button type="button" className="account-close" aria-label="Close account panel" onClick={() => setOpen(false)}>
            <X size={15} aria-hidden="true" />
          </button>
          <p className="eyebrow">Unified account</p>
          <h2>{heading(status)}</h2>
          <AccountBody status={status} busy={busy} onSignIn={signIn} onSignOut={() => void runAction(api.accountSignOut)} />
          {errorText !== "" && (
            <p className="account-error" role="alert">
              {errorText}
            </p>
          )}
        </section>
      )}
      <button
        type="button"
        className="account-trigger-button"
        aria-label="Mobe Account"
        aria-expanded={open}
        onClick={() => setOpen((shown) => !shown)}
      >
        <CircleUserRound size={15} aria-hidden="true" />
        <span>{triggerText(status)}</span>
      </button>
    </div>
  );
}

interface BodyProps {
  status: AccountStatus;
  busy: boolean;
  onSignIn: () => void;
  onSignOut: () => void;
}

function AccountBody({ status, busy, onSignIn, onSignOut }: BodyProps) {
  switch (status.state) {
    case "signed_in": {
      const access = accountAccessLine(status.account);
      return (
        <>
          <p>{status.account?.email}</p>
          <div className="account-access-line">
            <strong>{access.label}</strong>
            <span>{access.benefit}</span>
            {access.timezone !== null && <span>Timezone · {access.timezone}</span>}
          </div>
          <button type="button" className="secondary-button" disabled={busy} onClick={onSignOut}>
            <LogOut size={14} aria-hidden="true" />
            Sign out
          </button>
        </>
      );
    }
    case "pending":
      return (
        <>
          <p>
            Approve code <strong className="account-user-code">{status.userCode}</strong>
            {" in the browser tab. This panel will update automatically."}
          </p>
          <button type="button" className="secondary-button" disabled={busy} onClick={onSignIn}>
            Open sign-in again
          </button>
        </>
      );
    case "denied":
    case "expired":
      return (
        <>
          <p>
            {status.state === "denied"
              ? "The browser approval was denied. Local capture remains available."
              : "The approval code expired. Start again when you are ready."}
          </p>
          <button type="button" className="primary-button" disabled={busy} onClick={onSignIn}>
            {busy ? "Checking…" : "Try again"}
          </button>
        </>
      );
    default:
      return (
        <>
          <p>Use Google, Twitch, or Kick through your shared Mobe Account. Capture remains local whether you sign in or not.</p>
          <button type="button" className="primary-button" disabled={busy} onClick={onSignIn}>
            {busy ? "Checking…" : "Sign in"}
          </button>
        </>
      );
  }
}
