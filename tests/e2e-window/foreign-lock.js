// Another program's sqlite3 (a database browser, a backup tool, a second program on a shared project)
// that takes a project database's write lock with BEGIN IMMEDIATE and keeps it until it is released.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";

export class ForeignLock {
  // Every lock of a test file goes into `locks`, for its `after` hook to release whatever failed: a
  // lock left held would keep the program's edits, and with them its exit, waiting. One other program
  // at a time: a lock a failed step left held goes first.
  static async take(database, locks) {
    for (const held of locks) await held.release();
    const lock = new ForeignLock(database);
    locks.push(lock);
    await lock.taken;
    // Another connection's write is refused meanwhile.
    let refusal = "";
    try {
      execFileSync("sqlite3", [database, "BEGIN IMMEDIATE; ROLLBACK;"], { stdio: "pipe" });
    } catch (error) {
      refusal = String(error.stderr);
    }
    assert.match(refusal, /database is locked/, "another connection could still write");
    return lock;
  }

  constructor(database) {
    // -bail: a BEGIN that failed ends it, rather than going on as if it held the lock.
    this.child = spawn("sqlite3", ["-bail", database], { stdio: ["pipe", "pipe", "pipe"] });
    this.exited = new Promise((resolve) => this.child.once("exit", resolve));
    let out = "";
    let errors = "";
    this.child.stderr.on("data", (chunk) => (errors += chunk));
    this.taken = new Promise((resolve, reject) => {
      this.child.stdout.on("data", (chunk) => {
        out += chunk;
        if (out.includes("lock held")) resolve();
      });
      this.exited.then(() => reject(new Error(`sqlite3 could not take the write lock: ${errors}`)));
    });
    // It waits for the program's own write of the moment, then keeps its transaction open.
    this.child.stdin.write(".timeout 30000\nBEGIN IMMEDIATE;\nSELECT 'lock held';\n");
  }

  async release() {
    if (this.child.exitCode !== null) return;
    this.child.stdin.end("COMMIT;\n");
    await this.exited;
  }
}
