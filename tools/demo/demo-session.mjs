#!/usr/bin/env node
// The demo session: a real MCP client (the official TypeScript SDK) starts the hub over stdio,
// as an AI client does, and prints what a model gets to see: the handshake, the tool list and
// tool results. When the build holds the demo product program, demo instances of Mirrow and
// tessavo are started first, each on a free port of its own that the hub's settings file names
// as the product's AIListenerPort, so that product tools show up and can be called. Everything the demo starts, it stops again, also when it fails.
//
// The demo also starts its local documentation server (docs-server.mjs, a few pages about the hub)
// on a free loopback port and points the hub at it, so that docs_ tools are listed and called at
// the end; with ZELMORAMCPHUB_DOCS_URL set (not empty), the hub is pointed there instead.
//
// Environment: TOOLS_DIR (the build folder, default <repo>/build), HUB_BINARY (default
// $TOOLS_DIR/ZelmoraMCPHub), DEMO_KEEP_HOME=1 keeps the hub's temporary home for a look at it.
// ZELMORAMCPHUB_GROUP and ZELMORAMCPHUB_DOCS_URL are handed on to the hub when set.
import { spawn } from 'node:child_process';
import { accessSync, constants, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

import { startLocalDocsServer } from './docs-server.mjs';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const toolsDir = process.env.TOOLS_DIR || join(repoRoot, 'build');
const hubBinary = process.env.HUB_BINARY || join(toolsDir, 'ZelmoraMCPHub');
const demoProductBinary = join(toolsDir, 'zelmora-demo-product');

// The instances the demo brings up: two of Mirrow told apart by their labels, one of tessavo.
const DEMO_PRODUCTS = [
  { product: 'mirrow', displayName: 'Mirrow', slots: [1, 2], labels: { 1: 'Sales db', 2: 'Archive db' } },
  { product: 'tessavo', displayName: 'tessavo', slots: [1], labels: {} },
];
const PRODUCT_READY_LIMIT_MS = 15000;
const PRODUCT_STOP_LIMIT_MS = 5000;
const WIDTH = 100;

// ---- output --------------------------------------------------------------------------------

function heading(text) {
  console.log(`\n=== ${text} ${'='.repeat(Math.max(3, WIDTH - text.length - 5))}`);
}

function wrap(text, indent = '  ') {
  const out = [];
  for (const paragraph of String(text).split('\n')) {
    let line = '';
    for (const word of paragraph.split(' ')) {
      if (line && indent.length + line.length + 1 + word.length > WIDTH) {
        out.push(indent + line);
        line = word;
      } else {
        line = line ? `${line} ${word}` : word;
      }
    }
    out.push(indent + line);
  }
  return out.join('\n');
}

function firstLine(text, room) {
  const line = String(text ?? '').split('\n')[0];
  return line.length > room ? `${line.slice(0, room - 1)}…` : line;
}

// A tool result as the model reads it: each text part, JSON texts laid out for reading.
function printToolResult(result) {
  console.log(`  isError: ${result.isError === true}`);
  for (const part of result.content ?? []) {
    if (part.type !== 'text') {
      console.log(`  [${part.type} content]`);
      continue;
    }
    let shown;
    try {
      shown = JSON.stringify(JSON.parse(part.text), null, 2);
    } catch {
      shown = null;
    }
    console.log(shown === null ? wrap(part.text) : shown.replace(/^/gm, '  '));
  }
}

// ---- the demo products ---------------------------------------------------------------------

function isExecutable(path) {
  try {
    accessSync(path, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// A port on loopback that nothing listens on right now. Product ports lie in 1024..49151, below
// the kernel's range of ephemeral ports, so a port is tried at random in 20000..31999.
function freeLoopbackPort() {
  const tryPort = (attempt) => new Promise((resolvePort, reject) => {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const server = createServer();
    server.once('error', (error) => (attempt < 100 ? tryPort(attempt + 1).then(resolvePort, reject) : reject(error)));
    server.listen(port, '127.0.0.1', () => server.close(() => resolvePort(port)));
  });
  return tryPort(0);
}

// The hub's settings file, giving each demo product its port (as the product's own settings do).
function writeProductPorts(configHome, ports) {
  const settings = {};
  for (const [displayName, port] of Object.entries(ports)) {
    settings[`SOFTWARE\\Zelmora\\${displayName}\\User_Settings`] = { AIListenerPort: String(port) };
  }
  mkdirSync(join(configHome, 'Zelmora'), { recursive: true, mode: 0o700 });
  writeFileSync(join(configHome, 'Zelmora', 'settings.json'), JSON.stringify(settings, null, 2));
}

function demoProductArguments({ product, slots, labels }, port) {
  const args = ['--product', product, '--port', String(port)];
  for (const slot of slots) args.push('--slot', String(slot));
  for (const [slot, text] of Object.entries(labels)) args.push('--label', `${slot}=${text}`);
  return args;
}

// Starts one demo product and resolves once it has said `ready <port>`; rejects when it ends,
// says anything else first, or stays silent past the limit.
function startDemoProduct(spec, port, running) {
  const args = demoProductArguments(spec, port);
  console.log(`  starting: zelmora-demo-product ${args.map((a) => (/\s/.test(a) ? JSON.stringify(a) : a)).join(' ')}`);
  // Its standard input is a pipe from this process: however the demo ends, even killed, the pipe
  // closes and the product ends with it.
  const child = spawn(demoProductBinary, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const entry = { name: spec.product, child, stderr: '', exited: null };
  running.push(entry);
  child.stderr.on('data', (chunk) => { entry.stderr += chunk.toString(); });
  entry.exited = new Promise((resolveExit) => child.once('close', (code, signal) => resolveExit({ code, signal })));

  return new Promise((resolveReady, reject) => {
    const fail = (why) => {
      clearTimeout(timer);
      reject(new Error(`demo product ${spec.product} ${why}${entry.stderr ? `; its error output:\n${entry.stderr}` : ''}`));
    };
    const timer = setTimeout(() => fail(`did not say "ready ${port}" within ${PRODUCT_READY_LIMIT_MS / 1000} s`),
      PRODUCT_READY_LIMIT_MS);
    child.once('error', (error) => fail(`could not be started: ${error.message}`));
    child.once('exit', (code, signal) => fail(`ended before it was ready (${signal ?? `exit code ${code}`})`));
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      if (line.trim() === `ready ${port}`) {
        clearTimeout(timer);
        child.removeAllListeners('exit');
        resolveReady();
      } else {
        fail(`said ${JSON.stringify(line)} instead of "ready ${port}"`);
      }
    });
  });
}

async function stopDemoProducts(running) {
  await Promise.all(running.map(async (entry) => {
    const { child } = entry;
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    const ended = await Promise.race([
      entry.exited,
      new Promise((r) => setTimeout(() => r(null), PRODUCT_STOP_LIMIT_MS).unref()),
    ]);
    if (ended === null) {
      child.kill('SIGKILL');
      await entry.exited;
      console.log(`  ${entry.name}: did not stop on SIGTERM within ${PRODUCT_STOP_LIMIT_MS / 1000} s, killed`);
    } else {
      console.log(`  ${entry.name}: stopped (${ended.signal ?? `exit code ${ended.code}`})`);
    }
  }));
  running.length = 0;
}

// ---- the hub's environment -----------------------------------------------------------------

// A home of its own for the hub: the demo neither reads the user's settings nor writes into the
// user's trace, and no desktop is offered (no message box, no tray icon).
function makeHubHome() {
  const root = mkdtempSync(join(tmpdir(), 'zelmora-demo-'));
  const home = join(root, 'home');
  const runtimeDir = join(root, 'runtime');
  mkdirSync(home, { mode: 0o700 });
  mkdirSync(runtimeDir, { mode: 0o700 });
  return {
    root,
    env: {
      HOME: home,
      XDG_STATE_HOME: join(home, '.local', 'state'),
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_RUNTIME_DIR: runtimeDir,
      PATH: process.env.PATH ?? '/usr/bin:/bin',
    },
    tracePath: join(home, '.local', 'state', 'Zelmora', 'ZelmoraMCPHubTrace.log'),
  };
}

function readTraceText(path) {
  if (!existsSync(path)) return null;
  const bytes = readFileSync(path);
  const start = bytes[0] === 0xff && bytes[1] === 0xfe ? 2 : 0;
  return bytes.subarray(start).toString('utf16le');
}

// Arguments for a tool the demo knows nothing about: the instance to ask, and an empty value of
// the right type for every other argument the schema requires.
function emptyishArguments(tool, instance) {
  const args = { instance };
  const properties = tool.inputSchema?.properties ?? {};
  for (const name of tool.inputSchema?.required ?? []) {
    if (name in args) continue;
    const type = properties[name]?.type;
    args[name] = { number: 0, integer: 0, boolean: false, array: [], object: {} }[type] ?? '';
  }
  return args;
}

// ---- the session ---------------------------------------------------------------------------

// The session under way, so that a signal or a reader gone can end it. Its close ends the hub
// (standard input closed, then SIGTERM, then SIGKILL, each bounded by the SDK) and resolves once
// the hub has ended: only then may its home be removed, since a hub still running writes its
// trace there on its way out and would make the folders again. `stopping` keeps a hub from
// being started once the demo is being stopped.
const session = { close: null, stopping: false };

async function callAndShow(client, name, args) {
  heading(`tools/call ${name}`);
  console.log(`  arguments: ${JSON.stringify(args)}`);
  const started = Date.now();
  const result = await client.callTool({ name, arguments: args });
  printToolResult(result);
  console.log(`  (answered in ${Date.now() - started} ms)`);
}

async function runSession(hubEnv, withProducts) {
  if (session.stopping) throw new Error('the demo is being stopped');
  const transport = new StdioClientTransport({ command: hubBinary, args: [], env: hubEnv, stderr: 'pipe' });
  let hubStderr = '';
  transport.stderr.on('data', (chunk) => { hubStderr += chunk.toString(); });
  let protocolVersion = null;
  transport.setProtocolVersion = (version) => { protocolVersion = version; };
  const client = new Client({ name: 'zelmora-demo', version: '1.0.0' });
  let closed = null;
  const close = () => (closed ??= client.close().catch(() => {}));
  session.close = close;
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => {
    console.log('  (the hub announced notifications/tools/list_changed)');
  });

  try {
    await client.connect(transport);
    const hubProcess = transport._process;  // for its exit status at the end
    const hubExit = hubProcess
      ? new Promise((r) => hubProcess.once('exit', (code, signal) => r(signal ?? `exit code ${code}`)))
      : Promise.resolve('unknown');

    heading('initialize');
    const info = client.getServerVersion();
    console.log(`  protocol version: ${protocolVersion}`);
    console.log(`  server:           ${info.name} ${info.version}${info.title ? ` ("${info.title}")` : ''}`);
    console.log(`  capabilities:     ${JSON.stringify(client.getServerCapabilities())}`);
    console.log('  instructions:');
    console.log(wrap(client.getInstructions() ?? '(none)', '    '));

    const { tools } = await client.listTools();
    heading(`tools/list: ${tools.length} tool(s)`);
    const nameWidth = Math.min(40, Math.max(...tools.map((t) => t.name.length)));
    for (const tool of tools) {
      console.log(`  ${tool.name.padEnd(nameWidth)}  ${firstLine(tool.description, WIDTH - nameWidth - 4)}`);
    }

    await callAndShow(client, 'zelmora_get_started', {});
    await callAndShow(client, 'list_instances', {});
    if (withProducts) {
      const productTool = tools.find((tool) => tool.name.startsWith('mirrow_'));
      if (productTool) {
        await callAndShow(client, productTool.name, emptyishArguments(productTool, 'mirrow-2'));
      } else {
        heading('a Mirrow tool');
        console.log('  tools/list offers no mirrow_ tool yet, so no product tool is called.');
      }
    }

    // The documentation's tools: learned by the startup scan or by zelmora_get_started at the latest.
    const { tools: toolsNow } = await client.listTools();
    const docsTools = toolsNow.filter((tool) => tool.name.startsWith('docs_'));
    heading(`docs_ tools: ${docsTools.length}`);
    for (const tool of docsTools) {
      console.log(`  ${tool.name.padEnd(nameWidth)}  ${firstLine(tool.description, WIDTH - nameWidth - 4)}`);
    }
    if (docsTools.some((tool) => tool.name === 'docs_get_started')) {
      await callAndShow(client, 'docs_get_started', {});
    }
    if (docsTools.some((tool) => tool.name === 'docs_search')) {
      await callAndShow(client, 'docs_search', { query: 'instance' });
    }

    heading('ping');
    const started = Date.now();
    await client.ping();
    console.log(`  answered in ${Date.now() - started} ms`);

    heading('close');
    await close();
    console.log(`  the hub ended: ${await hubExit}`);
  } catch (error) {
    await close();
    if (hubStderr) error.message += `\nthe hub's error output:\n${hubStderr}`;
    throw error;
  }
}

async function main() {
  if (!isExecutable(hubBinary)) {
    throw new Error(`no hub binary at ${hubBinary}: build first (scripts/setup.sh) or set HUB_BINARY`);
  }
  const running = [];
  const hubHome = makeHubHome();
  let docsServer = null;
  // Everything the demo started, stopped in this order, once, however the demo ends: the hub
  // first, so that nothing writes into its home any more when the home is removed.
  let cleaned = null;
  const cleanUp = () => (cleaned ??= (async () => {
    session.stopping = true;
    await session.close?.();
    if (docsServer) {
      await docsServer.close();
      console.log('\n  the local documentation server stopped');
    }
    if (running.length) {
      heading('stopping the demo products');
      await stopDemoProducts(running);
    }
    if (process.env.DEMO_KEEP_HOME) {
      console.log(`\nthe hub's home is kept at ${hubHome.root}`);
    } else {
      rmSync(hubHome.root, { recursive: true, force: true });
    }
  })());
  const stopOnSignal = (signal) => {
    console.error(`\n${signal}: stopping what the demo started`);
    cleanUp().finally(() => process.exit(130));
  };
  process.once('SIGINT', stopOnSignal);
  process.once('SIGTERM', stopOnSignal);
  process.once('SIGHUP', stopOnSignal);
  // Output cut short (`scripts/demo.sh | head`): stop what was started and end quietly.
  process.stdout.on('error', (error) => {
    if (error.code !== 'EPIPE') throw error;
    if (outputGone) return;
    outputGone = true;
    console.log = () => {};  // nobody reads any more: every further write would fail again
    cleanUp().finally(() => process.exit(0));
  });

  try {
    const hubEnv = { ...hubHome.env };
    for (const name of ['ZELMORAMCPHUB_GROUP', 'ZELMORAMCPHUB_DOCS_URL']) {
      if (process.env[name] !== undefined) hubEnv[name] = process.env[name];
    }
    heading('documentation server');
    if (!hubEnv.ZELMORAMCPHUB_DOCS_URL) {  // set but empty counts as unset, as for the hub
      docsServer = await startLocalDocsServer(0);
      hubEnv.ZELMORAMCPHUB_DOCS_URL = `http://127.0.0.1:${docsServer.port}/mcp/`;
      console.log(`  the demo's local documentation server: ${hubEnv.ZELMORAMCPHUB_DOCS_URL}`);
    } else {
      console.log(`  ZELMORAMCPHUB_DOCS_URL: ${hubEnv.ZELMORAMCPHUB_DOCS_URL}`);
    }
    const withProducts = isExecutable(demoProductBinary);
    heading('demo products');
    if (withProducts) {
      const ports = {};
      for (const spec of DEMO_PRODUCTS) {
        const port = await freeLoopbackPort();
        await startDemoProduct(spec, port, running);
        ports[spec.displayName] = port;
      }
      writeProductPorts(hubEnv.XDG_CONFIG_HOME, ports);
      console.log(`  product ports in ${join(hubEnv.XDG_CONFIG_HOME, 'Zelmora', 'settings.json')}: ` +
        Object.entries(ports).map(([name, port]) => `${name} ${port}`).join(', '));
    } else {
      console.log(`  none: ${demoProductBinary} is not built, so only the hub's own tools are shown`);
    }
    console.log(`  hub: ${hubBinary}`);

    await runSession(hubEnv, withProducts);

    const trace = readTraceText(hubHome.tracePath);
    heading('the hub\'s trace of this session');
    console.log(trace === null ? `  no trace file at ${hubHome.tracePath}` : trace.replace(/\r\n/g, '\n').trimEnd());
  } finally {
    await cleanUp();
  }
}

let outputGone = false;
main().then(
  () => { console.log('\ndemo session finished'); },
  (error) => {
    if (outputGone) return;  // the session was ended because nobody reads its output
    console.error(`\ndemo session failed: ${error.message}`);
    process.exitCode = 1;
  },
);
