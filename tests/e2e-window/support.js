// Starts WebKitWebDriver and opens sessions on the test build of the program (build/tarvo-e2e),
// each in a fresh program process with its own data folders under one temporary home.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import webdriver from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

export const programPath = process.env.TARVO_E2E_BINARY;
if (!programPath) throw new Error("TARVO_E2E_BINARY must name build/tarvo-e2e");

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForDriver(url, child) {
  for (let i = 0; i < 200; i += 1) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    try {
      const response = await fetch(`${url}/status`);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  throw new Error("WebKitWebDriver did not start");
}

export class Harness {
  async start() {
    this.home = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-window-"));
    const port = await freePort();
    this.url = `http://127.0.0.1:${port}`;
    this.driverProcess = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
      stdio: ["ignore", "inherit", "inherit"],
      env: this.environment(),
    });
    await waitForDriver(this.url, this.driverProcess);
  }

  environment() {
    return {
      ...process.env,
      HOME: this.home,
      XDG_DATA_HOME: path.join(this.home, "data"),
      XDG_CACHE_HOME: path.join(this.home, "cache"),
      XDG_CONFIG_HOME: path.join(this.home, "config"),
    };
  }

  // A new session: the driver starts a new program process, whose window it then drives.
  async session() {
    const capabilities = new webdriver.Capabilities({
      "webkitgtk:browserOptions": { binary: programPath, args: [] },
    });
    const executor = new Executor(new HttpClient(this.url));
    const driver = await withTimeout(webdriver.WebDriver.createSession(executor, capabilities), 30000, "starting a session");
    await driver.manage().setTimeouts({ script: 20000, pageLoad: 20000 });
    // The page is ours once the bridge and the page's own scripts are there.
    await driver.wait(
      async () => driver.executeScript("return document.readyState === 'complete' && !!window.tarvo"),
      20000,
    );
    return driver;
  }

  async stop() {
    if (this.driverProcess && this.driverProcess.exitCode === null) {
      this.driverProcess.kill("SIGTERM");
      await new Promise((resolve) => this.driverProcess.once("exit", resolve));
    }
    // The driver ends the program processes itself; their last files may still be landing.
    if (this.home) {
      try {
        rmSync(this.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
      } catch (error) {
        console.warn(`could not remove ${this.home}: ${error.message}`);
      }
    }
  }
}

export async function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out ${what}`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}
