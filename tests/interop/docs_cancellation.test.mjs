// A docs_ call the client cancels, end to end with the official SDK on both sides: the SDK's
// stdio client cancels its call to the real hub (its abort signal), and the hub cancels the
// request it made of the documentation server (made with the SDK's Streamable HTTP server
// transport), whose tool then sees its own abort signal fire.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

import { startDocsServer } from './docs-server.mjs';
import { IsolatedHome, requireHubBinary } from './hub-process.mjs';

// Resolves once condition() holds, looking every 10 ms; fails after limitMs.
async function eventually(condition, limitMs, what) {
  const end = Date.now() + limitMs;
  while (!condition()) {
    if (Date.now() > end) assert.fail(`${what}: not within ${limitMs} ms`);
    await new Promise((resolveSoon) => setTimeout(resolveSoon, 10));
  }
}

const homes = [];
const servers = [];
after(async () => {
  await Promise.all(servers.map((s) => s.close().catch(() => {})));
  for (const home of homes) home.remove();
});

for (const jsonResponse of [false, true]) {
  test(`a cancelled docs_ call aborts the server's tool (${jsonResponse ? 'plain JSON' : 'event streams'})`, async () => {
    const home = new IsolatedHome();
    homes.push(home);
    const server = await startDocsServer({ jsonResponse });
    servers.push(server);
    const transport = new StdioClientTransport({
      command: requireHubBinary(), args: [], env: home.environment({ ZELMORAMCPHUB_DOCS_URL: server.url }),
      stderr: 'ignore',
    });
    const client = new Client({ name: 'zelmora-docs-cancel-test', version: '1.0.0' });
    client.setNotificationHandler(ToolListChangedNotificationSchema, () => {});
    await client.connect(transport);
    try {
      const calls = () => server.requests.filter((r) => r.method === 'tools/call');
      const abort = new AbortController();
      const call = client.callTool({ name: 'docs_until_cancelled', arguments: {} }, undefined, { signal: abort.signal });
      await eventually(() => calls().length === 1, 30000, 'the call reaching the server');
      abort.abort('the user pressed stop');
      await assert.rejects(call);
      await eventually(() => server.cancellations.length === 1, 10000, "the server's tool being aborted");
      assert.deepEqual(server.cancellations, [{ tool: 'until_cancelled', reason: 'cancelled by the client' }]);
      // The notice went in the call's session and named the server's own request id.
      const notice = server.requests.find((r) => r.method === 'notifications/cancelled');
      assert.ok(notice, 'no notifications/cancelled reached the server');
      assert.equal(notice.sessionId, calls()[0].sessionId);

      // The session goes on: the next call is answered.
      const found = await client.callTool({ name: 'docs_search', arguments: { query: 'MCP server' } });
      assert.deepEqual(found, { content: [{ type: 'text', text: 'Found: hub-overview' }] });
    } finally {
      await client.close();
    }
  });
}
