// The official TypeScript client 2.x with its tasks extension (TasksClientExtension) against the
// real hub, in the stateless revision: a product call slower than the hub's grace comes back as a
// task, which polling follows to completed with the product's result, the same a direct call of
// the tool gets; another such task is cancelled and reads cancelled, its product exchange closed.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/client';
import { TasksClientExtension } from '@modelcontextprotocol/client/ext/tasks';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';

import { demoProduct, productPorts, running, startProduct, stopProduct } from './demo-products.mjs';
import { IsolatedHome, readTrace, requireHubBinary, waitForTraceText } from './hub-process.mjs';

const MODERN = '2026-07-28';
// Longer than the hub's grace of about a second, short enough for a test.
const PRODUCT_DELAY_MS = 3000;

describe('the official client 2.x with its tasks extension', {
  skip: existsSync(demoProduct) ? false : 'no demo product',
}, () => {
  let home;
  let client;
  let tasks;
  // A client without the extension, on a hub of its own: what a direct answer carries.
  let plain;

  function hubTransport() {
    return new StdioClientTransport({
      command: requireHubBinary(), args: [], env: home.environment(), stderr: 'ignore',
    });
  }

  before(async () => {
    home = new IsolatedHome();
    const ports = await productPorts(home);
    await startProduct('mirrow', ports.mirrow, '--delay-ms', String(PRODUCT_DELAY_MS));
    tasks = new TasksClientExtension();
    client = new Client({ name: 'claude-code', version: '2.1.0' }, {
      extensions: [tasks],
      versionNegotiation: { mode: { pin: MODERN } },
    });
    await client.connect(hubTransport());
    plain = new Client({ name: 'claude-code', version: '2.1.0' }, { versionNegotiation: { mode: { pin: MODERN } } });
    await plain.connect(hubTransport());
    await waitForTraceText(home.tracePath, 'mirrow: ');
  });

  after(async () => {
    await client?.close().catch(() => {});
    await plain?.close().catch(() => {});
    await Promise.all([...running].map(stopProduct));
    home?.remove();
  });

  test('the hub declares the extension and the session is of the stateless revision', () => {
    assert.equal(client.getProtocolEra(), 'modern');
    assert.deepEqual(client.getServerCapabilities().extensions, { 'io.modelcontextprotocol/tasks': {} });
  });

  test('a slow product call is a task that polling follows to completed with the product\'s result', async () => {
    const outcome = await tasks.callTool({ name: 'mirrow_list_databases', arguments: {} });
    assert.equal(outcome.kind, 'task', JSON.stringify(outcome));
    assert.equal(outcome.task.status, 'working');
    assert.match(outcome.task.statusMessage, /^Mirrow is working on list_databases on mirrow: \d+ s so far\.$/);
    const seen = [];
    const done = await tasks.waitFor(outcome.task.taskId, { onUpdate: (task) => { seen.push(task.status); } });
    assert.equal(done.status, 'completed', JSON.stringify(done));
    assert.equal(seen.at(-1), 'completed');
    assert.equal(done.result.isError, false);
    // What a client that does not follow tasks gets from the same call: the hub's grace is no
    // limit of a call.
    const direct = await plain.callTool({ name: 'mirrow_list_databases', arguments: {} });
    assert.deepEqual(done.result.content, direct.content);
    assert.equal(done.result.isError, direct.isError);
    assert.match(done.result.content[0].text, /^\[\{"database":/);
  });

  test('a cancelled task reads cancelled and its product exchange is closed', async () => {
    const outcome = await tasks.callTool({ name: 'mirrow_list_grids', arguments: { database: 'names.nsf' } });
    assert.equal(outcome.kind, 'task', JSON.stringify(outcome));
    await tasks.cancel(outcome.task.taskId);
    const read = await tasks.get(outcome.task.taskId);
    assert.equal(read.status, 'cancelled');
    await waitForTraceText(home.tracePath, 'list_grids on mirrow: cancelled by the client', 5000);
    // Polling a finished task ends at once with what it ended as.
    const settled = await tasks.waitFor(outcome.task.taskId);
    assert.equal(settled.status, 'cancelled');
  });

  test('an unknown task is the extension\'s error', async () => {
    await assert.rejects(tasks.get('no-such-task'), (error) => {
      assert.equal(error.code, -32602);
      assert.match(error.message, /Task not found/);
      return true;
    });
    assert.doesNotMatch(readTrace(home.tracePath).text, /Hub::Request --\ttasks\/get refused/);
  });
});
