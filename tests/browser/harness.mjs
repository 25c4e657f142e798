// What the browser tests share: the real server on loopback with a folder of
// strategies, and headless Debian Chromium driven by playwright-core. A test
// file imports it at its top; it exits 77 (skipped) when Chromium, the npm
// packages (npm ci) or the server binary are missing.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const SKIP = 77;
const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = path.resolve(HERE, "..", "..");
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const SERVER = path.resolve(process.env.STRATEGY_SERVER || path.join(REPO_ROOT, "build", "strategy-server"));
export const BUILD_DIR = path.resolve(process.env.E2E_BUILD_DIR || path.join(REPO_ROOT, "build"));

function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(SKIP);
}

if (!fs.existsSync(CHROMIUM)) skip(`no Chromium at ${CHROMIUM} (apt-get install chromium)`);
if (!fs.existsSync(path.join(HERE, "node_modules", "playwright-core")))
  skip("playwright-core is not installed (npm ci in tests/browser)");
if (!fs.existsSync(SERVER)) skip(`no server binary at ${SERVER}`);
const { chromium } = await import("playwright-core");

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// The real server on 127.0.0.1, started from the project root (trace paths are
// relative to it) in development mode. `strategies` maps names to the texts of
// executable files in its strategies folder; `env` adds variables; the server
// lives at most `lifetime` seconds.
export async function startServer({ strategies = {}, env = {}, lifetime = 170 } = {}) {
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "strategies-"));
  for (const [name, text] of Object.entries(strategies)) fs.writeFileSync(path.join(dir, name), text, { mode: 0o755 });
  // `timeout` bounds the server's life even if this script is killed; it passes
  // our SIGINT on to the server.
  const child = spawn("timeout", ["-k", "5", String(lifetime), SERVER, "-b", "127.0.0.1", "-p", String(port)], {
    cwd: REPO_ROOT,
    env: { ...process.env, STRATEGIES_DIR: dir, SKIFF_ENV: "development", ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server not ready in 15 s:\n${output}`)), 15000);
    child.on("exit", (code) => reject(new Error(`server exited (${code}):\n${output}`)));
    child.stdout.on("data", () => {
      if (output.includes("is ready to lead at")) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  return {
    port,
    dir,
    url: (target = "/") => `http://127.0.0.1:${port}${target}`,
    output: () => output,
    stop() {
      child.kill("SIGINT");
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Headless Chromium with a fresh profile; close() removes the profile too.
export async function launchBrowser() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "chromium-profile-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 60000,
    viewport: { width: 1400, height: 1000 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  context.setDefaultTimeout(15000);
  // The first error page reads the debug information: slow in sanitizer builds.
  context.setDefaultNavigationTimeout(60000);
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}
