// A desktop start on a data root that Quarvo can't write, or can't even make: it can't go on, and
// says why in a dialog (a start from the desktop has no standard error anyone reads) as well as on
// standard error, in one sentence that names the folder and the reason, and ends with 101, leaving
// nothing behind. The dialog is read as a person would see it, through the accessibility bus
// (start_failure.py).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import { BINARY, tempHome, testUser, userSession } from "./harness.mjs";

const READER = path.join(path.dirname(fileURLToPath(import.meta.url)), "start_failure.py");

// Runs a desktop start through the reader and answers what it saw; `session` is the test user's
// (userSession), made before the data root so that the data root stays root's.
async function desktopStart(home, env, user, session) {
  const reader = spawn("dbus-run-session", ["--", "/usr/bin/python3", READER, BINARY], {
    env: { ...process.env, ...home.env, ...env, ...session },
    stdio: ["ignore", "pipe", "inherit"],
    ...(user ? { uid: user.uid, gid: user.gid } : {}),
  });
  let out = "";
  reader.stdout.on("data", (d) => (out += d));
  const code = await new Promise((resolve) => reader.on("exit", resolve));
  assert.equal(code, 0, out);
  return { seen: JSON.parse(out.trim().split("\n").pop()), out };
}

function expectFailure({ seen, out }, sentence) {
  assert.deepEqual(seen.texts, [sentence], out);
  assert.equal(seen.code, 101);
  assert.equal(seen.err, `${sentence}\n`);
}

test("a data root Quarvo can't write is named in a dialog, and the start ends with 101", async () => {
  const home = tempHome();
  // Root may write anywhere: the program runs as the test user then, on a data root of root's.
  const user = testUser();
  const session = user ? userSession(home, user) : {};
  fs.mkdirSync(home.dataRoot, { recursive: true, mode: 0o755 });
  if (!user) fs.chmodSync(home.dataRoot, 0o555);
  try {
    const result = await desktopStart(home, {}, user, session);
    expectFailure(result,
      `Quarvo can't start because it can't write to its data folder ${home.dataRoot}: Permission denied (os error 13).`);
    assert.deepEqual(fs.readdirSync(home.dataRoot), []);
  } finally {
    fs.chmodSync(home.dataRoot, 0o755);
    fs.rmSync(home.dir, { recursive: true, force: true });
  }
});

test("a data root that can't be made (a file where its folder would be) is named in a dialog, and the start ends with 101", async () => {
  const home = tempHome();
  const file = path.join(home.dir, "file");
  fs.writeFileSync(file, "x");
  try {
    const result = await desktopStart(home, { XDG_DATA_HOME: file }, null, {});
    expectFailure(result,
      `Quarvo can't start because it can't write to its data folder ${path.join(file, "quarvo")}: Not a directory (os error 20).`);
    assert.equal(fs.readFileSync(file, "utf8"), "x");
    assert.deepEqual(fs.readdirSync(home.dir).sort(), ["file"]);
  } finally {
    fs.rmSync(home.dir, { recursive: true, force: true });
  }
});
