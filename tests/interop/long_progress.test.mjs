// Calls longer than a client waits by default, kept alive by their progress: the SDK client with
// its default request limit of 60 s and resetTimeoutOnProgress gets a product answer that takes
// 75 s, because the hub's heartbeats keep resetting that limit; and a documentation tool that
// works 25 s while reporting its progress is answered, though the hub gives a silent server 20 s.
// CTest starts this file first and runs it beside the rest (label long, tests/CMakeLists.txt).
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { DEFAULT_REQUEST_TIMEOUT_MSEC } from '@modelcontextprotocol/sdk/shared/protocol.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

import { productPorts, running, startProduct, stopProduct } from './demo-products.mjs';
import { startDocsServer, steppingTool } from './docs-server.mjs';
import { IsolatedHome, requireHubBinary, waitForTraceText } from './hub-process.mjs';

describe('long calls kept alive by progress', () => {
  const home = new IsolatedHome();
  let server;
  let client;
  after(async () => {
    await client?.close().catch(() => {});
    await Promise.all([...running].map(stopProduct));
    await server?.close().catch(() => {});
    home.remove();
  });

  test('a 75 s product answer and a 25 s documentation answer reach a client that waits 60 s at most between signs of life',
    async () => {
      assert.equal(DEFAULT_REQUEST_TIMEOUT_MSEC, 60000, "the SDK's default request limit is no longer a minute");
      const ports = await productPorts(home);
      await startProduct('mirrow', ports.mirrow, '--delay-ms', '75000');
      server = await startDocsServer({ extraTools: [steppingTool('long_steps', 5, 5000)] });
      const transport = new StdioClientTransport({
        command: requireHubBinary(), args: [], env: home.environment({ ZELMORAMCPHUB_DOCS_URL: server.url }),
        stderr: 'ignore',
      });
      client = new Client({ name: 'zelmora-long-progress-test', version: '1.0.0' });
      client.setNotificationHandler(ToolListChangedNotificationSchema, () => {});
      await client.connect(transport);
      await waitForTraceText(home.tracePath, 'mirrow: ');

      const productHeard = [];
      const docsHeard = [];
      const started = Date.now();
      const [product, docs] = await Promise.all([
        client.callTool({ name: 'mirrow_list_databases', arguments: {} }, undefined, {
          onprogress: (progress) => productHeard.push(progress), resetTimeoutOnProgress: true,
        }).then((result) => ({ result, after: Date.now() - started })),
        client.callTool({ name: 'docs_long_steps', arguments: {} }, undefined, {
          onprogress: (progress) => docsHeard.push(progress), resetTimeoutOnProgress: true,
        }),
      ]);

      assert.equal(product.result.isError, false, JSON.stringify(product.result));
      assert.match(product.result.content[0].text, /^\[\{"database":/);
      assert.ok(product.after >= 75000, `answered after ${product.after} ms, before the product gave it`);
      // A heartbeat every ten seconds or so, each rising, with no total and a text for a person.
      assert.ok(productHeard.length >= 6, JSON.stringify(productHeard));
      productHeard.forEach((progress, i) => {
        assert.equal(progress.total, undefined);
        assert.match(progress.message, /^Mirrow is working on list_databases on mirrow: \d+ s so far\.$/);
        if (i > 0) assert.ok(progress.progress > productHeard[i - 1].progress, JSON.stringify(productHeard));
      });

      assert.deepEqual(docs, { content: [{ type: 'text', text: 'done in 5 steps' }] });
      assert.deepEqual(docsHeard.map((p) => p.progress), [1, 2, 3, 4, 5]);
    });
});
