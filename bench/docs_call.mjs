#!/usr/bin/env node
// Benchmark: the round trip of one docs_ tool call through the hub (the official SDK's stdio
// client -> hub -> the tests' SDK documentation server, run as a program of its own so that it
// shares no event loop with the clients that time it), next to the same tool call made directly
// with the SDK's Streamable HTTP client against the same server, and through mcp-remote, the
// stdio-to-remote bridge (SDK stdio client -> mcp-remote -> server), in the same run. Prints a
// Markdown table of the median and p99 of each, the hub's own cost (the difference of the
// medians) and the ratio, and a ping through the hub for the share of its stdio transport.
//
// node bench/docs_call.mjs [calls] [--json]   (default 2000 calls each, event streams; --json:
// the server answers as plain JSON). Needs the build (HUB_BINARY or TOOLS_DIR as the tests take
// them) and the Node packages of tests/interop; the packages of bench/ (npm ci there, as
// bench/report.sh does) add the mcp-remote and mcp-hub paths, which are left out without them.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const benchDir = dirname(fileURLToPath(import.meta.url));
const repoRoot = resolve(benchDir, '..');
const interop = join(repoRoot, 'tests', 'interop');
// The SDK is installed for the interoperability tests, at the same version as in bench/: the
// client is taken from there, and the bridge from bench/ when its packages are installed.
const sdk = createRequire(join(interop, 'package.json'));
const load = async (name) => import(pathToFileURL(sdk.resolve(name)).href);
const bridge = join(benchDir, 'node_modules', 'mcp-remote', 'dist', 'proxy.js');
const otherHub = join(benchDir, 'node_modules', 'mcp-hub', 'dist', 'cli.js');

const { Client } = await load('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await load('@modelcontextprotocol/sdk/client/stdio.js');
const { StreamableHTTPClientTransport } = await load('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { SSEClientTransport } = await load('@modelcontextprotocol/sdk/client/sse.js');
const { IsolatedHome, freePort, requireHubBinary } = await import(pathToFileURL(join(interop, 'hub-process.mjs')).href);

const args = process.argv.slice(2);
const calls = Number(args.find((a) => /^\d+$/.test(a)) ?? 2000);
const jsonResponse = args.includes('--json');
const WARMUP = 100;
const CALL = { name: 'search', arguments: { query: 'hub' } };

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Times the round trips interleaved, one of each in turn, so that every path meets the same load
// of the machine; a warm-up of each first.
async function timeInterleaved(roundTrips) {
  for (let i = 0; i < WARMUP; i++) for (const roundTrip of roundTrips) await roundTrip();
  const times = roundTrips.map(() => []);
  for (let i = 0; i < calls; i++) {
    for (const [k, roundTrip] of roundTrips.entries()) {
      const start = process.hrtime.bigint();
      await roundTrip();
      times[k].push(Number(process.hrtime.bigint() - start) / 1e6);
    }
  }
  return times.map((list) => {
    list.sort((a, b) => a - b);
    return { median: percentile(list, 50), p99: percentile(list, 99) };
  });
}

function toolCall(client, name) {
  return async () => {
    const result = await client.callTool({ ...CALL, name });
    if (result.isError) throw new Error(`${name} failed: ${JSON.stringify(result)}`);
  };
}

// The documentation server in a Node process of its own, as a remote server is: sharing this
// process's event loop, it would be slowed by the clients that time it, and they by it.
function startServerProcess() {
  return new Promise((resolveStarted, reject) => {
    const child = spawn(process.execPath, [join(interop, 'docs-server.mjs'), '--port', '0',
      ...(jsonResponse ? ['--json'] : [])], { stdio: ['ignore', 'pipe', 'inherit'] });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`the documentation server ended with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      const ready = /^ready (\d+)$/.exec(line);
      if (!ready) return;
      resolveStarted({
        url: `http://127.0.0.1:${ready[1]}/mcp/`,
        close: () => new Promise((closed) => {
          child.removeAllListeners('exit');
          child.once('exit', closed);
          child.kill('SIGTERM');
        }),
      });
    });
  });
}

// mcp-hub on a free loopback port, fronting the same documentation server, with a home of its own.
// Its marketplace catalog is given as freshly fetched, so that it asks no registry outside.
async function startOtherHub(serverUrl) {
  const home = mkdtempSync(join(tmpdir(), 'zelmora-bench-mcp-hub-'));
  const folders = { HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_DATA_HOME: join(home, 'data'),
    XDG_STATE_HOME: join(home, 'state') };
  mkdirSync(join(folders.XDG_DATA_HOME, 'mcp-hub', 'cache'), { recursive: true });
  writeFileSync(join(folders.XDG_DATA_HOME, 'mcp-hub', 'cache', 'registry.json'), JSON.stringify({
    registry: { servers: [{ id: 'none', name: 'none' }] }, lastFetchedAt: Date.now(), serverDocumentation: {} }));
  const config = join(home, 'servers.json');
  writeFileSync(config, JSON.stringify({ mcpServers: { docs: { url: serverUrl } } }));
  const port = await freePort();
  const child = spawn(process.execPath, [otherHub, '--port', String(port), '--config', config],
    { stdio: ['ignore', 'pipe', 'ignore'], env: { ...folders, PATH: process.env.PATH ?? '/usr/bin:/bin' } });
  const stop = () => new Promise((closed) => {
    if (child.exitCode !== null) return closed();
    child.once('exit', closed);
    child.kill('SIGTERM');
  }).finally(() => rmSync(home, { recursive: true, force: true }));
  try {
    await new Promise((resolveReady, reject) => {
      const limit = setTimeout(() => reject(new Error('mcp-hub did not start its server within 20 s')), 20000);
      child.once('exit', (code) => reject(new Error(`mcp-hub ended with ${code}`)));
      createInterface({ input: child.stdout }).on('line', (line) => {
        if (!line.includes('servers started successfully')) return;
        clearTimeout(limit);
        if (line.includes('"successful":1')) resolveReady();
        else reject(new Error(`mcp-hub did not reach the server: ${line}`));
      });
    });
  } catch (error) {
    await stop();
    throw error;
  }
  return { url: `http://127.0.0.1:${port}/mcp`, stop };
}

const server = await startServerProcess();
const home = new IsolatedHome();
const hubClient = new Client({ name: 'bench-through-hub', version: '1.0.0' });
const directClient = new Client({ name: 'bench-direct', version: '1.0.0' });
let bridgeClient = existsSync(bridge) ? new Client({ name: 'bench-through-mcp-remote', version: '1.0.0' }) : null;
let bridgeMissing = bridgeClient ? '' : `not installed at ${bridge}`;
let otherHubClient = existsSync(otherHub) ? new Client({ name: 'bench-through-mcp-hub', version: '1.0.0' }) : null;
let otherHubMissing = otherHubClient ? '' : `not installed at ${otherHub}`;
let otherHubProcess = null;
try {
  await hubClient.connect(new StdioClientTransport({
    command: requireHubBinary(), args: [], env: home.environment({ ZELMORAMCPHUB_DOCS_URL: server.url }),
    stderr: 'ignore',
  }));
  // get-started learns the docs tools at the latest.
  await hubClient.callTool({ name: 'zelmora_get_started', arguments: {} });
  await directClient.connect(new StreamableHTTPClientTransport(new URL(server.url)));
  // The bridge keeps what it learns of a server under its home: the hub's private one is lent.
  // A bridge that cannot run here (it needs a newer Node than the hub's tests) leaves its path out.
  try {
    await bridgeClient?.connect(new StdioClientTransport({
      command: process.execPath, args: [bridge, server.url, '--transport', 'http-only'],
      env: { HOME: home.home, PATH: process.env.PATH ?? '/usr/bin:/bin' }, stderr: 'ignore',
    }));
  } catch (error) {
    bridgeMissing = `did not connect (${error.message})`;
    await bridgeClient.close().catch(() => {});
    bridgeClient = null;
  }

  try {
    if (otherHubClient) {
      otherHubProcess = await startOtherHub(server.url);
      await otherHubClient.connect(new SSEClientTransport(new URL(otherHubProcess.url)));
    }
  } catch (error) {
    otherHubMissing = `did not connect (${error.message})`;
    await otherHubClient.close().catch(() => {});
    otherHubClient = null;
  }

  // A ping through the hub is what any request through it costs: its stdio transport and dispatch.
  const paths = [
    ['SDK HTTP client -> server', toolCall(directClient, CALL.name)],
    ['SDK stdio client -> hub -> server', toolCall(hubClient, `docs_${CALL.name}`)],
    ['SDK stdio client -> hub (ping)', () => hubClient.ping()],
  ];
  if (bridgeClient) paths.push(['SDK stdio client -> mcp-remote -> server', toolCall(bridgeClient, CALL.name)]);
  // mcp-hub names each server's tools after the server: docs__search.
  if (otherHubClient) paths.push(['SDK SSE client -> mcp-hub -> server', toolCall(otherHubClient, `docs__${CALL.name}`)]);
  const results = await timeInterleaved(paths.map(([, roundTrip]) => roundTrip));
  const [direct, hub] = results;

  console.log(`docs_ tool call, ${calls} calls each, interleaved, after ${WARMUP} warm-up calls; server answers as ` +
    `${jsonResponse ? 'plain JSON' : 'event streams'}`);
  console.log('');
  console.log('| path | median ms | p99 ms |');
  console.log('|---|---|---|');
  for (const [k, [label]] of paths.entries()) {
    console.log(`| ${label} | ${results[k].median.toFixed(3)} | ${results[k].p99.toFixed(3)} |`);
  }
  console.log('');
  if (!bridgeClient) console.log(`mcp-remote left out: ${bridgeMissing}`);
  if (!otherHubClient) console.log(`mcp-hub left out: ${otherHubMissing}`);
  console.log(`hub's own cost (median difference): ${(hub.median - direct.median).toFixed(3)} ms`);
  console.log(`ratio hub / direct: median ${(hub.median / direct.median).toFixed(2)}, p99 ` +
    `${(hub.p99 / direct.p99).toFixed(2)}`);
} finally {
  await hubClient.close().catch(() => {});
  await directClient.close().catch(() => {});
  await bridgeClient?.close().catch(() => {});
  await otherHubClient?.close().catch(() => {});
  await otherHubProcess?.stop();
  await server.close();
  home.remove();
}
