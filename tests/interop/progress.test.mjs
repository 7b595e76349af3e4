// Progress of a docs_ call with the official SDK at both ends: the documentation server's tool
// reports its steps with the SDK's own progress notification, and the SDK client that asked for
// progress hears each one under its own token, before the answer; a call that did not ask hears
// none.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

import { startDocsServer, steppingTool } from './docs-server.mjs';
import { IsolatedHome, requireHubBinary } from './hub-process.mjs';

// A client that keeps every notification it was not otherwise told how to handle, and every error.
async function connect(home, docsUrl) {
  const transport = new StdioClientTransport({
    command: requireHubBinary(), args: [], env: home.environment({ ZELMORAMCPHUB_DOCS_URL: docsUrl }),
    stderr: 'ignore',
  });
  const client = new Client({ name: 'zelmora-progress-test', version: '1.0.0' });
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => {});
  const unhandled = [];
  const errors = [];
  client.fallbackNotificationHandler = async (notification) => { unhandled.push(notification); };
  client.onerror = (error) => { errors.push(error); };
  await client.connect(transport);
  return { client, unhandled, errors };
}

describe('progress of a documentation tool', () => {
  const home = new IsolatedHome();
  let server;
  let connected;
  after(async () => {
    // A failed check leaves the hub running: closing the client ends it, so the file ends too.
    await connected?.client.close().catch(() => {});
    await server?.close().catch(() => {});
    home.remove();
  });

  test("the server's progress reaches the client under the client's token, in order, before the answer",
    async () => {
      server = await startDocsServer({ extraTools: [steppingTool('steps', 3, 20)] });
      connected = await connect(home, server.url);
      const { client, unhandled, errors } = connected;

      const heard = [];
      const result = await client.callTool({ name: 'docs_steps', arguments: {} }, undefined, {
        onprogress: (progress) => heard.push(progress),
      });
      assert.deepEqual(result, { content: [{ type: 'text', text: 'done in 3 steps' }] });
      // The SDK takes its token off before it hands the progress over: what is left is the server's.
      assert.deepEqual(heard, [
        { progress: 1, total: 3, message: 'step 1 of 3' },
        { progress: 2, total: 3, message: 'step 2 of 3' },
        { progress: 3, total: 3, message: 'step 3 of 3' },
      ]);
      // The server was given a token of the hub's, not nothing.
      const call = server.requests.find((r) => r.method === 'tools/call');
      assert.notEqual(call.progressToken, undefined);

      // Without a token the server is asked for no progress and the client hears none.
      const quiet = await client.callTool({ name: 'docs_steps', arguments: {} });
      assert.deepEqual(quiet, { content: [{ type: 'text', text: 'done in 3 steps' }] });
      const calls = server.requests.filter((r) => r.method === 'tools/call');
      assert.equal(calls.length, 2);
      assert.equal(calls[1].progressToken, undefined);
      assert.deepEqual(unhandled.filter((n) => n.method === 'notifications/progress'), []);
      // A progress notification after its answer would have been an error of an unknown token.
      assert.deepEqual(errors.map(String), []);
      await client.close();
    });
});
