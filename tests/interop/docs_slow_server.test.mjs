// The documentation line end to end: a healthy server that takes 8 s over each call keeps the
// line moving, so four calls sent together are all answered (the last after about 32 s), and the
// documentation is not reported unreachable. Long: CTest starts it first (see tests/CMakeLists.txt).
import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

import { startDocsServer } from './docs-server.mjs';
import { IsolatedHome, readTrace, requireHubBinary } from './hub-process.mjs';

const homes = [];
const servers = [];
after(async () => {
  await Promise.all(servers.map((s) => s.close().catch(() => {})));
  for (const home of homes) home.remove();
});

test('four calls to a server answering each in 8 s are all answered', async () => {
  const home = new IsolatedHome();
  homes.push(home);
  const server = await startDocsServer();
  servers.push(server);
  const transport = new StdioClientTransport({
    command: requireHubBinary(), args: [], env: home.environment({ ZELMORAMCPHUB_DOCS_URL: server.url }),
    stderr: 'ignore',
  });
  const client = new Client({ name: 'zelmora-docs-line-test', version: '1.0.0' });
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => {});
  await client.connect(transport);
  try {
    const started = Date.now();
    const calls = [1, 2, 3, 4].map(() =>
      client.callTool({ name: 'docs_slow', arguments: { ms: 8000 } }, undefined, { timeout: 120000 }));
    const results = await Promise.all(calls);
    console.log(`[ figures  ] four 8 s docs calls answered after ${Date.now() - started} ms`);
    for (const result of results) {
      assert.deepEqual(result, { content: [{ type: 'text', text: 'answered after 8000 ms' }] });
    }
    // Nothing of them was taken for the documentation failing.
    const trace = readTrace(home.tracePath).text;
    assert.doesNotMatch(trace, /does not answer/);
  } finally {
    await client.close();
  }
});
