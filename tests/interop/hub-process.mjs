// Shared by the interoperability tests: where the hub binary is, a private set of folders for one
// hub run, and the hub's trace file read back as text.
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '..', '..');

// CTest passes HUB_BINARY and TOOLS_DIR; run by hand, the default build folder is used.
export const toolsDir = process.env.TOOLS_DIR || join(repoRoot, 'build');
export const hubBinary = process.env.HUB_BINARY || join(toolsDir, 'ZelmoraMCPHub');

// The hub's version as the project states it (the version of project() in CMakeLists.txt).
export const hubVersion = readFileSync(join(repoRoot, 'CMakeLists.txt'), 'utf8')
  .match(/project\(ZelmoraMCPHub VERSION ([0-9.]+)/)[1];

export function requireHubBinary() {
  if (!existsSync(hubBinary)) {
    throw new Error(`hub binary not found at ${hubBinary}: build it first or set HUB_BINARY`);
  }
  return hubBinary;
}

// Where a hub's documentation client is pointed unless a test says otherwise: a loopback port that
// nothing listens on (only root may bind port 1), so no test reaches out for the built-in endpoint.
export const UNREACHABLE_DOCS_URL = 'http://127.0.0.1:1/mcp/';

// A home of its own for one hub: nothing of the developer's settings, trace or group is seen, and
// no desktop is there (DISPLAY and WAYLAND_DISPLAY are left out on purpose).
export class IsolatedHome {
  constructor() {
    this.root = mkdtempSync(join(tmpdir(), 'zelmora-interop-'));
    this.home = join(this.root, 'home');
    this.stateHome = join(this.home, '.local', 'state');
    this.configHome = join(this.home, '.config');
    this.runtimeDir = join(this.root, 'runtime');
    mkdirSync(this.home, { recursive: true, mode: 0o700 });
    mkdirSync(this.runtimeDir, { mode: 0o700 });
  }

  environment(extra = {}) {
    return {
      HOME: this.home,
      XDG_STATE_HOME: this.stateHome,
      XDG_CONFIG_HOME: this.configHome,
      XDG_RUNTIME_DIR: this.runtimeDir,
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      ZELMORAMCPHUB_DOCS_URL: UNREACHABLE_DOCS_URL,
      ...extra,
    };
  }

  get tracePath() {
    return join(this.stateHome, 'Zelmora', 'ZelmoraMCPHubTrace.log');
  }

  remove() {
    rmSync(this.root, { recursive: true, force: true });
  }
}

// The trace file is UTF-16LE and starts with the byte order mark FF FE.
export function readTrace(path) {
  const bytes = readFileSync(path);
  return {
    hasByteOrderMark: bytes.length >= 2 && bytes[0] === 0xff && bytes[1] === 0xfe,
    text: bytes.subarray(2).toString('utf16le'),
  };
}

// Resolves once the hub's trace holds a line with this text (checked every 20 ms); rejects after
// the limit. The startup scan ends with its documentation attempt ("Docs::Learn" when the
// documentation does not answer, as at UNREACHABLE_DOCS_URL): a test that checks how the trace
// ends waits for it first, so that no line of the scan can come after the exit.
export async function waitForTraceText(path, text, limitMs = 20000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    if (existsSync(path) && readTrace(path).text.includes(text)) return;
    if (Date.now() > deadline) throw new Error(`no trace line with ${JSON.stringify(text)} within ${limitMs} ms`);
    await new Promise((resolveLater) => setTimeout(resolveLater, 20));
  }
}

// Listens on the address, or fails with the listener's error.
function listenOnce(server, ...address) {
  return new Promise((resolveListening, reject) => {
    server.once('error', reject);
    server.listen(...address, () => {
      server.off('error', reject);
      resolveListening();
    });
  });
}

// A port on loopback that nothing listens on now. Product ports lie in 1024..49151, below the
// kernel's ephemeral range, so one is tried at random in 20000..31999. The port stays reserved
// while this process lives, as the C++ tests' ports are (an abstract Unix socket named after it):
// no other test, here or beside this one, is handed it, so nothing but what the test starts
// there ever listens on it.
export async function freePort() {
  for (let attempt = 0; attempt < 200; ++attempt) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (port === 33380) continue;
    const reservation = createServer();
    try {
      await listenOnce(reservation, `\0ZelmoraMCPHubTests.port.${port}`);
    } catch {
      continue;
    }
    reservation.unref();
    const probe = createServer();
    try {
      await listenOnce(probe, port, '127.0.0.1');
    } catch {
      continue;  // taken outside the tests: the reservation stays, harmless
    }
    await new Promise((closed) => probe.close(closed));
    return port;
  }
  throw new Error('no free listener port');
}
