// The catalog as a real MCP client meets it: demo products on loopback ports of their own, the
// SDK's Client over stdio, the cache file across restarts, and tools/list_changed picked up by the
// client's own list-changed handler.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { demoProduct, productPorts, running, startProduct, stopProduct } from './demo-products.mjs';
import { IsolatedHome, requireHubBinary } from './hub-process.mjs';

async function connect(home, handlers = {}) {
  const transport = new StdioClientTransport({
    command: requireHubBinary(), args: [], env: home.environment(), stderr: 'ignore',
  });
  const client = new Client({ name: 'zelmora-catalog-test', version: '1.0.0' }, handlers);
  await client.connect(transport);
  return client;
}

function text(result) {
  return result.content[0].text;
}

describe('the catalog through the official SDK client', { skip: existsSync(demoProduct) ? false : 'no demo product' },
  () => {
    const homes = [];
    after(async () => {
      await Promise.all([...running].map(stopProduct));
      for (const home of homes) home.remove();
    });

    test('product tools are listed, routed by instance, and outlive their products in the cache', async () => {
      const home = new IsolatedHome();
      homes.push(home);
      const ports = await productPorts(home);
      const mirrow = await startProduct('mirrow', ports.mirrow, '--slot', '1', '--slot', '2', '--label', '2=Archive db');
      const tessavo = await startProduct('tessavo', ports.tessavo);

      let client = await connect(home);
      const { tools } = await client.listTools();
      const names = tools.map((t) => t.name);
      assert.deepEqual(names.slice(0, 2), ['zelmora_get_started', 'list_instances']);
      assert.ok(names.includes('mirrow_list_grids'), names.join(' '));
      assert.ok(names.includes('tessavo_get_started'), names.join(' '));
      const listGrids = tools.find((t) => t.name === 'mirrow_list_grids');
      assert.equal(listGrids.inputSchema.properties.instance.type, 'string');
      assert.match(listGrids.description, /^Mirrow: /);

      const ambiguous = await client.callTool({ name: 'mirrow_get_started', arguments: {} });
      assert.equal(ambiguous.isError, true);
      assert.equal(text(ambiguous),
        'Several Mirrow instances run: pass instance, one of mirrow; mirrow-2 (Archive db).');
      const chosen = await client.callTool({ name: 'mirrow_get_started', arguments: { instance: 'mirrow-2' } });
      assert.equal(chosen.isError, false);
      assert.match(text(chosen), /mirrow-2/);

      const listed = JSON.parse(text(await client.callTool({ name: 'list_instances', arguments: {} })));
      assert.deepEqual(listed.instances.map((i) => i.instance), ['tessavo', 'mirrow', 'mirrow-2']);
      await client.close();

      await stopProduct(mirrow);
      await stopProduct(tessavo);
      client = await connect(home);
      const cached = (await client.listTools()).tools.map((t) => t.name);
      assert.ok(cached.includes('mirrow_list_grids'), 'the cache file did not bring the tools back');
      const notRunning = await client.callTool({ name: 'mirrow_list_grids', arguments: {} });
      assert.equal(notRunning.isError, true);
      assert.equal(text(notRunning), 'Mirrow is not running on this computer: ask the user to start it, with its AI '
        + 'listener on (AI Settings), then call the tool again.');
      await client.close();
    });

    test('a product started after the first tools/list reaches the client through list_changed', async () => {
      const home = new IsolatedHome();
      homes.push(home);
      const ports = await productPorts(home);
      let resolveChanged;
      const changed = new Promise((r) => { resolveChanged = r; });
      const client = await connect(home, {
        listChanged: { tools: { debounceMs: 0, onChanged: (error, tools) => resolveChanged({ error, tools }) } },
      });
      assert.deepEqual((await client.listTools()).tools.map((t) => t.name), ['zelmora_get_started', 'list_instances']);

      await startProduct('dovrin', ports.dovrin);
      const listed = JSON.parse(text(await client.callTool({ name: 'list_instances', arguments: {} })));
      assert.deepEqual(listed.instances.map((i) => i.instance), ['dovrin']);

      let timer;
      const { error, tools } = await Promise.race([changed,
        new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('no tools/list_changed')), 10000); })])
        .finally(() => clearTimeout(timer));
      assert.equal(error, null);
      assert.ok(tools.some((t) => t.name === 'dovrin_get_started'), tools.map((t) => t.name).join(' '));
      await client.close();
    });
  });
