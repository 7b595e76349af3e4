// The official TypeScript client 2.x against the real hub in each of its ways of choosing the
// protocol revision: the default handshake, 'auto' (a server/discover probe on a second process,
// then the stateless revision on the real one), pinned to 2026-07-28, and a remembered verdict
// of that revision (no probe at all). Each session lists the tools, calls a tool of the demo
// product and list_instances, and hears of the tools of a second product started meanwhile.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';

import { demoProduct, productPorts, running, startProduct, stopProduct } from './demo-products.mjs';
import { hubVersion, IsolatedHome, readTrace, requireHubBinary } from './hub-process.mjs';

const MODERN = '2026-07-28';
const SERVER_INFO = { name: 'ZelmoraMCPHub', title: 'Zelmora MCP hub', version: hubVersion };

function text(result) {
  return result.content[0].text;
}

function withinLimit(promise, limitMs, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} within ${limitMs} ms`)), limitMs);
  })]).finally(() => clearTimeout(timer));
}

// One session: the client built with its options, and a wait for a tool list that its
// list-changed handler received. A client of the stateless revision listens from its connect
// on, so it may also hear of the changes the startup scan learns.
async function openSession(home, clientOptions, connectOptions) {
  const heard = [];
  let wake = () => {};
  const client = new Client({ name: 'claude-code', version: '2.1.0' }, {
    ...clientOptions,
    listChanged: {
      tools: { debounceMs: 0, onChanged: (error, tools) => { heard.push({ error, tools }); wake(); } },
    },
  });
  const changed = (wanted) => new Promise((resolveChanged) => {
    const look = () => {
      const found = heard.find(({ error, tools }) => error !== null || tools.some((tool) => tool.name === wanted));
      if (found) resolveChanged(found);
    };
    wake = look;
    look();
  });
  const transport = new StdioClientTransport({
    command: requireHubBinary(), args: [], env: home.environment(), stderr: 'ignore',
  });
  await client.connect(transport, connectOptions);
  return { client, changed };
}

// What every mode must do the same way once connected.
async function useTheHub(session, ports) {
  const { client, changed } = session;
  const { tools } = await client.listTools();
  const names = tools.map((tool) => tool.name);
  assert.deepEqual(names.slice(0, 2), ['zelmora_get_started', 'list_instances']);
  assert.ok(names.includes('mirrow_list_grids'), names.join(' '));

  const grids = await client.callTool({ name: 'mirrow_list_grids', arguments: { database: 'names.nsf' } });
  assert.equal(grids.isError, false, text(grids));
  assert.equal(grids.content[0].type, 'text');

  const before = JSON.parse(text(await client.callTool({ name: 'list_instances', arguments: {} })));
  assert.deepEqual(before.instances.map((instance) => instance.instance), ['mirrow']);

  // A second product starts: list_instances learns its tools, and the client hears of them.
  await startProduct('dovrin', ports.dovrin);
  const after = JSON.parse(text(await client.callTool({ name: 'list_instances', arguments: {} })));
  assert.deepEqual(after.instances.map((instance) => instance.instance), ['dovrin', 'mirrow']);
  const { error, tools: changedTools } = await withinLimit(changed('dovrin_get_started'), 10000,
    'no tools/list_changed with the tools of dovrin');
  assert.equal(error, null);
  assert.ok(changedTools.some((tool) => tool.name === 'dovrin_get_started'), changedTools.map((t) => t.name).join(' '));
  return { tools, grids };
}

// What a session of the stateless revision is given must be what the handshake gave.
let handshakeSaw;
function sameAsTheHandshake(saw) {
  assert.ok(handshakeSaw, 'the handshake session left nothing to compare with');
  assert.deepEqual(saw.tools, handshakeSaw.tools);
  assert.deepEqual(saw.grids.content, handshakeSaw.grids.content);
  assert.equal(saw.grids.isError, handshakeSaw.grids.isError);
}

function traceOf(home) {
  return readTrace(home.tracePath).text;
}

describe('the official client 2.x in each of its modes', {
  skip: existsSync(demoProduct) ? false : 'no demo product',
}, () => {
  const homes = [];
  const clients = [];
  // A DiscoverResult as a client remembers it from an earlier session.
  let remembered;

  async function freshHub() {
    const home = new IsolatedHome();
    homes.push(home);
    const ports = await productPorts(home);
    await startProduct('mirrow', ports.mirrow);
    return { home, ports };
  }

  after(async () => {
    await Promise.all(clients.map((client) => client.close().catch(() => {})));
    await Promise.all([...running].map(stopProduct));
    for (const home of homes) home.remove();
  });

  test('by default it opens with the handshake and keeps it', async () => {
    const { home, ports } = await freshHub();
    const session = await openSession(home, {});
    clients.push(session.client);
    assert.equal(session.client.getProtocolEra(), 'legacy');
    assert.deepEqual(session.client.getServerVersion(), SERVER_INFO);
    handshakeSaw = await useTheHub(session, ports);
    const trace = traceOf(home);
    assert.match(trace, /Hub::Initialize --\tprotocol 2025-11-25, asked for 2025-11-25/);
    assert.doesNotMatch(trace, /Hub::Discover/);
    assert.match(trace, /Catalog::Notify --\ttools\/list_changed sent\r?\n/);
    assert.doesNotMatch(trace, /sent on subscription/);
  });

  test("in 'auto' it probes on a second process, then talks the stateless revision to the first", async () => {
    const { home, ports } = await freshHub();
    const session = await openSession(home, { versionNegotiation: { mode: 'auto' } });
    clients.push(session.client);
    const { client } = session;
    assert.equal(client.getProtocolEra(), 'modern');
    assert.equal(client.getNegotiatedProtocolVersion(), MODERN);
    assert.deepEqual(client.getServerVersion(), SERVER_INFO);
    assert.deepEqual(client.getServerCapabilities(), {
      extensions: { 'io.modelcontextprotocol/tasks': {} }, tools: { listChanged: true },
    });
    assert.match(client.getInstructions(), /^Zelmora hub: one MCP server for every Zelmora product/);
    remembered = client.getDiscoverResult();
    assert.deepEqual(remembered.supportedVersions, [MODERN]);
    assert.deepEqual(client.autoOpenedSubscription?.honoredFilter, { toolsListChanged: true });
    sameAsTheHandshake(await useTheHub(session, ports));
    const trace = traceOf(home);
    assert.match(trace, /Hub::Discover --\tprotocol 2026-07-28/);
    assert.doesNotMatch(trace, /Hub::Initialize/);
    // The client's own identity, from each request, names the hub.
    assert.match(trace, /Hub::Client --\tstarted by Claude Code/);
    // A modern client hears of changes only on its listen.
    assert.match(trace, /Catalog::Notify --\ttools\/list_changed sent on subscription "listen:\d+"/);
    assert.doesNotMatch(trace, /Catalog::Notify --\ttools\/list_changed sent\r?\n/);
  });

  test('pinned to 2026-07-28 it finds the version offered by server/discover', async () => {
    const { home, ports } = await freshHub();
    const session = await openSession(home, { versionNegotiation: { mode: { pin: MODERN } } });
    clients.push(session.client);
    assert.equal(session.client.getProtocolEra(), 'modern');
    assert.equal(session.client.getNegotiatedProtocolVersion(), MODERN);
    sameAsTheHandshake(await useTheHub(session, ports));
    assert.doesNotMatch(traceOf(home), /Hub::Initialize/);
  });

  test('with a remembered verdict it sends its first tools/list with no probe before it', async () => {
    assert.ok(remembered, "the 'auto' session left no DiscoverResult to remember");
    const { home, ports } = await freshHub();
    const session = await openSession(home, {}, { prior: { kind: 'modern', discover: remembered } });
    clients.push(session.client);
    assert.equal(session.client.getProtocolEra(), 'modern');
    // A client that connects from a verdict opens its listen itself.
    const listen = await session.client.listen({ toolsListChanged: true });
    assert.deepEqual(listen.honoredFilter, { toolsListChanged: true });
    sameAsTheHandshake(await useTheHub(session, ports));
    const trace = traceOf(home);
    assert.doesNotMatch(trace, /Hub::Discover/);
    assert.doesNotMatch(trace, /Hub::Initialize/);
    await listen.close();
  });
});
