#!/usr/bin/env node
// Benchmark: the round trip of one docs_ tool call through the hub (the official SDK's stdio
// client -> hub -> the tests' SDK documentation server), next to the same tool call made directly
// with the SDK's Streamable HTTP client against the same server, and through mcp-remote, the
// stdio-to-remote bridge (SDK stdio client -> mcp-remote -> server), in the same run. Prints a
// Markdown table of the median and p99 of each, the hub's own cost (the difference of the
// medians) and the ratio, and a ping through the hub for the share of its stdio transport.
//
// node bench/docs_call.mjs [calls] [--json]   (default 2000 calls each, event streams; --json:
// the server answers as plain JSON). Needs the build (HUB_BINARY or TOOLS_DIR as the tests take
// them) and the Node packages of tests/interop; the packages of bench/ (npm ci there, as
// bench/report.sh does) add the mcp-remote path, which is left out without them.
import { existsSync } from 'node:fs';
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

const { Client } = await load('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await load('@modelcontextprotocol/sdk/client/stdio.js');
const { StreamableHTTPClientTransport } = await load('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { startDocsServer } = await import(pathToFileURL(join(interop, 'docs-server.mjs')).href);
const { IsolatedHome, requireHubBinary } = await import(pathToFileURL(join(interop, 'hub-process.mjs')).href);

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

const server = await startDocsServer({ jsonResponse });
const home = new IsolatedHome();
const hubClient = new Client({ name: 'bench-through-hub', version: '1.0.0' });
const directClient = new Client({ name: 'bench-direct', version: '1.0.0' });
let bridgeClient = existsSync(bridge) ? new Client({ name: 'bench-through-mcp-remote', version: '1.0.0' }) : null;
let bridgeMissing = bridgeClient ? '' : `not installed at ${bridge}`;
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

  // A ping through the hub is what any request through it costs: its stdio transport and dispatch.
  const paths = [
    ['SDK HTTP client -> server', toolCall(directClient, CALL.name)],
    ['SDK stdio client -> hub -> server', toolCall(hubClient, `docs_${CALL.name}`)],
    ['SDK stdio client -> hub (ping)', () => hubClient.ping()],
  ];
  if (bridgeClient) paths.push(['SDK stdio client -> mcp-remote -> server', toolCall(bridgeClient, CALL.name)]);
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
  console.log(`hub's own cost (median difference): ${(hub.median - direct.median).toFixed(3)} ms`);
  console.log(`ratio hub / direct: median ${(hub.median / direct.median).toFixed(2)}, p99 ` +
    `${(hub.p99 / direct.p99).toFixed(2)}`);
} finally {
  await hubClient.close().catch(() => {});
  await directClient.close().catch(() => {});
  await bridgeClient?.close().catch(() => {});
  await server.close();
  home.remove();
}
