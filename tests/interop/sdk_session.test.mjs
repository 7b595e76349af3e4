// A whole MCP session of the official TypeScript SDK client with the real hub over stdio: what
// an AI client built on that SDK meets, from the handshake to the hub's exit.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';

import { hubVersion, IsolatedHome, readTrace, requireHubBinary, waitForTraceText } from './hub-process.mjs';

const CLIENT_NAME = 'zelmora-interop-client';

const INSTRUCTIONS =
  'Zelmora hub: one MCP server for every Zelmora product running on this computer, tessavo for Microsoft 365 and ' +
  'the Ombrel Suite for HCL Notes and Domino (Dovrin, FelmotPane, Garvel, Hostra, Jaskor, Kelvra, Lormet, Mirrow, ' +
  "Pellin, Rostel), and for Zelmora's online documentation. Call zelmora_get_started first: it says what runs now " +
  "and how the tools are reached. Each product's tools carry its name in front (mirrow_list_grids is Mirrow's " +
  'list_grids) and take an instance argument, needed only when several instances of that product run. docs_ tools ' +
  'read the documentation and need no product.';

describe('the SDK client in a session with the hub', () => {
  const home = new IsolatedHome();
  let transport;
  let client;
  let hubExit;  // resolves with { code, signal } once the hub process has ended
  let negotiatedVersion;
  let stderrText = '';

  before(async () => {
    transport = new StdioClientTransport({
      command: requireHubBinary(),
      args: [],
      env: home.environment(),
      stderr: 'pipe',
    });
    transport.stderr.on('data', (chunk) => { stderrText += chunk.toString(); });
    // The client tells the transport which version the handshake settled on.
    transport.setProtocolVersion = (version) => { negotiatedVersion = version; };
    client = new Client({ name: CLIENT_NAME, version: '0.0.1' });
    await client.connect(transport);
    // The transport keeps its child to itself; its exit status is what a client's supervisor sees.
    const child = transport._process;
    assert.ok(child, 'the SDK transport no longer exposes its child process');
    hubExit = new Promise((resolveExit) => {
      if (child.exitCode !== null || child.signalCode !== null) {
        resolveExit({ code: child.exitCode, signal: child.signalCode });
      } else {
        child.once('exit', (code, signal) => resolveExit({ code, signal }));
      }
    });
  });

  after(async () => {
    await client?.close().catch(() => {});
    home.remove();
  });

  test('the handshake settles on the newest protocol version the SDK speaks', () => {
    assert.equal(negotiatedVersion, LATEST_PROTOCOL_VERSION);
  });

  test('the hub introduces itself by name, version and instructions', () => {
    assert.deepEqual(client.getServerVersion(), {
      name: 'ZelmoraMCPHub',
      title: 'Zelmora MCP hub',
      version: hubVersion,
    });
    assert.equal(client.getInstructions(), INSTRUCTIONS);
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: true } });
  });

  test('the tool list opens with the hub\'s own two tools, which take no arguments', async () => {
    const { tools, nextCursor } = await client.listTools();
    assert.equal(nextCursor, undefined);
    assert.deepEqual(tools.slice(0, 2).map((tool) => tool.name), ['zelmora_get_started', 'list_instances']);
    for (const tool of tools.slice(0, 2)) {
      assert.deepEqual(tool.inputSchema, { type: 'object', properties: {} });
      assert.match(tool.description, /Read-only\.$/);
    }
    assert.match(tools[0].description, /^Call this FIRST, before any other tool of this server/);
  });

  test('an unknown tool is a tool result with isError, pointing to zelmora_get_started', async () => {
    const result = await client.callTool({ name: 'nope', arguments: {} });
    assert.equal(result.isError, true);
    assert.deepEqual(result.content, [
      { type: 'text', text: "Unknown tool 'nope': call zelmora_get_started for the tools this hub reaches." },
    ]);
  });

  test('ping is answered', async () => {
    assert.deepEqual(await client.ping(), {});
  });

  test('closing the session ends the hub with exit code 0 and a trace naming the client', async () => {
    await waitForTraceText(home.tracePath, 'Docs::Learn --\t');
    await client.close();
    const exit = await Promise.race([
      hubExit,
      new Promise((resolveLate) => setTimeout(() => resolveLate('still running'), 10000).unref()),
    ]);
    // The SDK sends SIGTERM after 2 seconds; exit code 0 means the hub ended on its own at end of input.
    assert.deepEqual(exit, { code: 0, signal: null }, `hub standard error:\n${stderrText}`);

    assert.ok(existsSync(home.tracePath), `no trace file at ${home.tracePath}`);
    const trace = readTrace(home.tracePath);
    assert.ok(trace.hasByteOrderMark, 'the trace file does not begin with FF FE');
    const lines = trace.text.split('\r\n');
    assert.ok(lines.some((line) => line.endsWith(`Hub::Client --\tstarted by ${CLIENT_NAME}`)),
      `no "started by ${CLIENT_NAME}" line in:\n${trace.text}`);
    assert.ok(lines.some((line) => line.endsWith('Hub::Exit --\tstdin closed, exiting')),
      `no exit line in:\n${trace.text}`);
    assert.match(trace.text, / \*\*\* END AT [^\r\n]+ \*\*\*\r\n\r\n$/);
  });
});
