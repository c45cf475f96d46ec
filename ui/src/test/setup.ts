import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { setShellBridge } from "../ipc/bridge";

afterEach(() => {
  cleanup();
  setShellBridge(null);
});
