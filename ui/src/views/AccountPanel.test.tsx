import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AccountIdentity, AccountStatus } from "../state/records";
import { deferred, FakeShell } from "../test/fakeShell";
import { AccountPanel, accountAccessLine, accountPollDelayMs } from "./AccountPanel";

const signedOut: AccountStatus = { state: "signed_out", account: null, userCode: null, expiresAt: null, intervalSeconds: null };
const pending = (userCode = "WXYZ-1234", intervalSeconds: number | null = 3): AccountStatus => ({
  state: "pending",
  account: null,
  userCode,
  expiresAt: 1_900_000_000_000,
  intervalSeconds,
});
const identity = (overrides: Partial<AccountIdentity> = {}): AccountIdentity => ({
  name: "Ada Lovelace",
  email: "ada@example.com",
  providers: ["google"],
  preferences: { timezone: "Europe/Helsinki", productUpdates: false, securityAlerts: true },
  usage: {
    plan: { id: "pro", label: "Pro plan" },
    productAccess: {
      schemaVersion: 1,
      planId: "pro",
      products: [
        { product: "other", tier: "pro", label: "Other product", benefit: "Not ours" },
        { product: "tarvo", tier: "pro", label: "Tarvo Pro", benefit: "Priority exports" },
      ],
    },
  },
  ...overrides,
});
const signedIn = (account: AccountIdentity = identity()): AccountStatus => ({ state: "signed_in", account, userCode: null, expiresAt: null, intervalSeconds: null });

// Lets pending command answers and the renders they cause settle, without moving the fake clock.
async function settle() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

async function elapse(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function press(name: string | RegExp) {
  fireEvent.click(screen.getByRole("button", { name }));
  await settle();
}

const trigger = () => screen.getByRole("button", { name: "Mobe Account" });
const heading = () => screen.getByRole("heading").textContent;
const bodyButton = () => screen.getByRole("region", { name: "Mobe Account" }).querySelector(".primary-button, .secondary-button") as HTMLButtonElement;

async function openPanel(answers: Record<string, unknown>) {
  const shell = new FakeShell(answers);
  const { unmount } = render(<AccountPanel />);
  fireEvent.click(trigger());
  await settle();
  return Object.assign(shell, { unmount });
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("accountPollDelayMs", () => {
  it.each([
    [3, 3000],
    [1, 1000],
    [7, 7000],
    [0, 5000],
    [null, 5000],
    [undefined, 5000],
    [-4, 1000],
    [Number.NaN, 5000],
    // Past the timer's 32-bit range the delay holds at its largest value instead of wrapping.
    [2_147_483, 2_147_483_000],
    [2_147_484, 2_147_483_647],
    [4_294_968, 2_147_483_647],
    [Number.MAX_SAFE_INTEGER, 2_147_483_647],
    [1.8e19, 2_147_483_647],
  ])("interval %s polls after %i ms", (interval, delay) => {
    expect(accountPollDelayMs(interval)).toBe(delay);
  });
});

describe("accountAccessLine", () => {
  it.each<[string, AccountIdentity | null, { label: string; benefit: string; timezone: string | null }]>([
    ["the tarvo entry wins over the plan", identity(), { label: "Tarvo Pro", benefit: "Priority exports", timezone: "Europe/Helsinki" }],
    [
      "a plan and no tarvo entry",
      identity({ usage: { plan: { id: "pro", label: "Pro plan" }, productAccess: null }, preferences: null }),
      { label: "Pro plan", benefit: "Unified identity access for Tarvo", timezone: null },
    ],
    ["no usage at all", identity({ usage: null }), { label: "Account connected", benefit: "Unified identity access for Tarvo", timezone: "Europe/Helsinki" }],
    [
      "empty texts fall through",
      identity({
        preferences: { timezone: "", productUpdates: true, securityAlerts: true },
        usage: {
          plan: { id: "free", label: "" },
          productAccess: { schemaVersion: 1, planId: "free", products: [{ product: "tarvo", tier: "free", label: "", benefit: "" }] },
        },
      }),
      { label: "Account connected", benefit: "Unified identity access for Tarvo", timezone: null },
    ],
    [
      "an empty entry label falls to the plan's, its benefit still shown",
      identity({
        usage: {
          plan: { id: "pro", label: "Pro plan" },
          productAccess: { schemaVersion: 1, planId: "pro", products: [{ product: "tarvo", tier: "pro", label: "", benefit: "Longer clips" }] },
        },
      }),
      { label: "Pro plan", benefit: "Longer clips", timezone: "Europe/Helsinki" },
    ],
    ["no account", null, { label: "Account connected", benefit: "Unified identity access for Tarvo", timezone: null }],
  ])("%s", (_, account, expected) => {
    expect(accountAccessLine(account)).toEqual(expected);
  });
});

describe("AccountPanel", () => {
  it("before the first reply shows the signed-out heading and a disabled Checking… button; asks once", async () => {
    const answer = deferred<AccountStatus>();
    const shell = new FakeShell({ account_status: () => answer.promise });
    render(<AccountPanel />);
    expect(trigger()).toHaveTextContent("Mobe Account");
    expect(trigger()).toHaveAttribute("aria-expanded", "false");
    expect(screen.queryByRole("region")).toBeNull();

    fireEvent.click(trigger());
    expect(trigger()).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByText("Unified account")).toBeInTheDocument();
    expect(heading()).toBe("Connect Tarvo");
    expect(screen.getByText(/Use Google, Twitch, or Kick through your shared Mobe Account/)).toBeInTheDocument();
    expect(bodyButton()).toHaveTextContent("Checking…");
    expect(bodyButton()).toBeDisabled();
    expect(bodyButton()).toHaveClass("primary-button");

    await act(async () => answer.resolve(signedOut));
    expect(bodyButton()).toHaveTextContent("Sign in");
    expect(bodyButton()).toBeEnabled();
    await elapse(60_000);
    expect(shell.callsOf("account_status")).toHaveLength(1);
  });

  it("closes only through the trigger or its close button", async () => {
    await openPanel({ account_status: signedOut });
    fireEvent.keyDown(document.body, { key: "Escape" });
    fireEvent.pointerDown(document.body);
    fireEvent.click(document.body);
    expect(screen.getByRole("region", { name: "Mobe Account" })).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Close account panel" }));
    expect(screen.queryByRole("region")).toBeNull();
    expect(trigger()).toHaveAttribute("aria-expanded", "false");
    fireEvent.click(trigger());
    fireEvent.click(trigger());
    expect(screen.queryByRole("region")).toBeNull();
  });

  it("signs in: shows the code to approve and polls at the service's interval until signed in", async () => {
    const shell = await openPanel({ account_status: signedOut, account_start_sign_in: pending("WXYZ-1234", 3) });
    await press("Sign in");
    expect(shell.callsOf("account_start_sign_in")).toHaveLength(1);
    expect(heading()).toBe("Finish in your browser");
    expect(screen.getByText("WXYZ-1234")).toHaveClass("account-user-code");
    expect(screen.getByRole("region").querySelector("p:not(.eyebrow)")).toHaveTextContent(
      "Approve code WXYZ-1234 in the browser tab. This panel will update automatically.",
    );
    expect(bodyButton()).toHaveTextContent("Open sign-in again");
    expect(bodyButton()).toHaveClass("secondary-button");

    // The same answer again still counts as new: polling goes on, never sooner than 3 s apart.
    shell.answers.account_status = pending("WXYZ-1234", 3);
    await elapse(2999);
    expect(shell.callsOf("account_status")).toHaveLength(1);
    await elapse(1);
    expect(shell.callsOf("account_status")).toHaveLength(2);
    await elapse(2999);
    expect(shell.callsOf("account_status")).toHaveLength(2);
    await elapse(1);
    expect(shell.callsOf("account_status")).toHaveLength(3);

    shell.answers.account_status = signedIn();
    await elapse(3000);
    expect(shell.callsOf("account_status")).toHaveLength(4);
    expect(heading()).toBe("Ada Lovelace");
    expect(trigger()).toHaveTextContent("Ada Lovelace");
    expect(screen.getByText("ada@example.com")).toBeInTheDocument();
    const access = document.querySelector(".account-access-line") as HTMLElement;
    expect([...access.children].map((line) => line.textContent)).toEqual(["Tarvo Pro", "Priority exports", "Timezone · Europe/Helsinki"]);
    expect(access.querySelector("strong")).toHaveTextContent("Tarvo Pro");
    await elapse(60_000);
    expect(shell.callsOf("account_status")).toHaveLength(4);
  });

  it.each([0, null])("a pending status with interval %s is polled after 5 s", async (interval) => {
    const shell = await openPanel({ account_status: pending("CODE", interval) });
    await elapse(4999);
    expect(shell.callsOf("account_status")).toHaveLength(1);
    await elapse(1);
    expect(shell.callsOf("account_status")).toHaveLength(2);
  });

  it.each([2_147_484, 4_294_968, 1.8e19])("a pending status with interval %s is not polled again within a day", async (interval) => {
    const shell = await openPanel({ account_status: pending("CODE", interval) });
    await elapse(24 * 3600 * 1000);
    expect(shell.callsOf("account_status")).toHaveLength(1);
  });

  it("a background poll leaves the buttons usable, and the panel going away stops the polling", async () => {
    const poll = deferred<AccountStatus>();
    const shell = await openPanel({ account_status: pending("CODE", 2) });
    shell.answers.account_status = () => poll.promise;
    await elapse(2000);
    expect(shell.callsOf("account_status")).toHaveLength(2);
    expect(bodyButton()).toBeEnabled();
    await act(async () => poll.resolve(pending("CODE", 2)));

    shell.unmount();
    await elapse(60_000);
    expect(shell.callsOf("account_status")).toHaveLength(2);
  });

  it("a signed-in account with an empty name reads Account and Signed in; without a time zone no time zone line", async () => {
    await openPanel({ account_status: signedIn(identity({ name: "", preferences: null, usage: null })) });
    expect(trigger()).toHaveTextContent(/^Account$/);
    expect(heading()).toBe("Signed in");
    const access = document.querySelector(".account-access-line") as HTMLElement;
    expect([...access.children].map((line) => line.textContent)).toEqual(["Account connected", "Unified identity access for Tarvo"]);
    expect(screen.queryByText(/Timezone/)).toBeNull();
  });

  it("signs out: busy while it runs, then signed out with the account gone", async () => {
    const answer = deferred<AccountStatus>();
    const shell = await openPanel({ account_status: signedIn(), account_sign_out: () => answer.promise });
    expect(bodyButton()).toHaveTextContent("Sign out");
    expect(bodyButton().querySelector("svg")).not.toBeNull();
    await press("Sign out");
    expect(bodyButton()).toBeDisabled();
    await act(async () => answer.resolve(signedOut));
    expect(shell.callsOf("account_sign_out")).toHaveLength(1);
    expect(heading()).toBe("Connect Tarvo");
    expect(trigger()).toHaveTextContent("Mobe Account");
    expect(bodyButton()).toHaveTextContent("Sign in");
    expect(bodyButton()).toBeEnabled();
    expect(screen.queryByText("ada@example.com")).toBeNull();
  });

  it.each<[AccountStatus["state"], string, string]>([
    ["denied", "Sign-in denied", "The browser approval was denied. Local capture remains available."],
    ["expired", "Sign-in expired", "The approval code expired. Start again when you are ready."],
  ])("a %s sign-in says so and Try again starts a new one", async (state, title, text) => {
    const shell = await openPanel({ account_status: { ...signedOut, state }, account_start_sign_in: pending("NEW-CODE", 4) });
    expect(heading()).toBe(title);
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(bodyButton()).toHaveClass("primary-button");
    await press("Try again");
    expect(shell.callsOf("account_start_sign_in")).toHaveLength(1);
    expect(screen.getByText("NEW-CODE")).toBeInTheDocument();
  });

  it("shows a failure's text as an alert, keeps the status shown, and the next success clears it", async () => {
    const shell = await openPanel({
      account_status: signedIn(),
      account_sign_out: () => {
        throw "Could not remove the saved account: the keyring is locked";
      },
    });
    await press("Sign out");
    expect(screen.getByRole("alert")).toHaveTextContent("Could not remove the saved account: the keyring is locked");
    expect(screen.getByRole("alert")).toHaveClass("account-error");
    expect(heading()).toBe("Ada Lovelace");
    expect(bodyButton()).toBeEnabled();

    shell.answers.account_sign_out = signedOut;
    await press("Sign out");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(heading()).toBe("Connect Tarvo");
  });

  it("a failure without a message shows the generic text; a failed first request still ends busy", async () => {
    await openPanel({
      account_status: () => {
        throw undefined;
      },
    });
    expect(screen.getByRole("alert")).toHaveTextContent("Unexpected application error");
    expect(bodyButton()).toHaveTextContent("Sign in");
    expect(bodyButton()).toBeEnabled();
  });

  it("a failed poll ends the polling; the code and the error stay until Open sign-in again", async () => {
    const shell = await openPanel({ account_status: signedOut, account_start_sign_in: pending("FIRST", 2) });
    await press("Sign in");
    shell.answers.account_status = () => {
      throw "Account network request failed: connection refused";
    };
    await elapse(2000);
    expect(shell.callsOf("account_status")).toHaveLength(2);
    expect(screen.getByRole("alert")).toHaveTextContent("Account network request failed: connection refused");
    expect(screen.getByText("FIRST")).toBeInTheDocument();
    await elapse(60_000);
    expect(shell.callsOf("account_status")).toHaveLength(2);

    shell.answers.account_start_sign_in = pending("SECOND", 2);
    shell.answers.account_status = pending("SECOND", 2);
    await press("Open sign-in again");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("SECOND")).toBeInTheDocument();
    await elapse(2000);
    expect(shell.callsOf("account_status")).toHaveLength(3);
  });

  it("the reply that arrives last is the one shown", async () => {
    const poll = deferred<AccountStatus>();
    const shell = await openPanel({ account_status: pending("OLD", 1), account_start_sign_in: pending("NEW", 1) });
    shell.answers.account_status = () => poll.promise;
    await elapse(1000);
    await press("Open sign-in again");
    expect(screen.getByText("NEW")).toBeInTheDocument();
    await act(async () => poll.resolve({ ...signedOut, state: "expired" }));
    expect(heading()).toBe("Sign-in expired");
  });
});

