// Shared by the interoperability tests: where the hub binary is, a private set of folders for one
// hub run, and the hub's trace file read back as text.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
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

// Abstract Unix socket names are bound by Node from version 20 on; Node 18 binds every such name
// as the same empty one, so only its first reservation would succeed. There a helper holds the
// names: Perl (always on Debian, perl-base is essential), one process for this test process, told
// a port per line and answering 1 when the name is now held, 0 when it was taken. Its standard
// input is a pipe from here, so it ends with this process, however that ends, and the system
// drops its names then.
const RESERVATION_HELPER = `
use Socket;
$| = 1;
my @held;
while (my $port = <STDIN>) {
  chomp $port;
  socket(my $s, AF_UNIX, SOCK_STREAM, 0) or die "socket: $!";
  if (bind($s, pack_sockaddr_un("\\0ZelmoraMCPHubTests.port.$port"))) { push @held, $s; print "1\\n"; }
  else { print "0\\n"; }
}`;

async function bindsAbstractNames() {
  const names = [1, 2].map((n) => `\0ZelmoraMCPHubTests.probe.${process.pid}.${n}`);
  const servers = names.map(() => createServer());
  try {
    for (let i = 0; i < names.length; ++i) await listenOnce(servers[i], names[i]);
    return true;
  } catch {
    return false;
  } finally {
    for (const server of servers) if (server.listening) server.close();
  }
}

function startReservationHelper() {
  const helper = spawn('perl', ['-e', RESERVATION_HELPER], { stdio: ['pipe', 'pipe', 'inherit'] });
  const answers = createInterface({ input: helper.stdout });
  const waiting = [];
  // Neither the helper nor its pipes keep this process alive, except while an answer is awaited.
  helper.unref();
  helper.stdin.unref();
  helper.stdout.unref();
  answers.on('line', (line) => {
    waiting.shift()?.resolve(line === '1');
    if (waiting.length === 0) helper.stdout.unref();
  });
  const failAll = (why) => { for (const w of waiting.splice(0)) w.reject(new Error(`port reservation helper: ${why}`)); };
  helper.once('error', (error) => failAll(error.message));
  helper.once('exit', (code, signal) => failAll(`ended (${signal ?? `exit code ${code}`})`));
  return (port) => new Promise((resolve, reject) => {
    waiting.push({ resolve, reject });
    helper.stdout.ref();
    helper.stdin.write(`${port}\n`);
  });
}

let reserveName = null;

// Holds the name of the port for the rest of this process; false when another test process has it.
async function reservePort(port) {
  if (reserveName === null) {
    reserveName = (async () => {
      if (await bindsAbstractNames()) {
        return async (p) => {
          const reservation = createServer();
          try {
            await listenOnce(reservation, `\0ZelmoraMCPHubTests.port.${p}`);
          } catch {
            return false;
          }
          reservation.unref();
          return true;
        };
      }
      return startReservationHelper();
    })();
  }
  return (await reserveName)(port);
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
    if (!(await reservePort(port))) continue;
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
