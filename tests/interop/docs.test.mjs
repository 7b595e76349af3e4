// The documentation client end to end, both ways with the official SDK: the SDK's stdio client
// talks to the real hub, and the hub talks to a documentation server made with the SDK's
// Streamable HTTP server transport (docs-server.mjs), as event streams and as plain JSON.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

import { DOCS_INSTRUCTIONS, DOCS_TOOLS, startDocsServer } from './docs-server.mjs';
import { IsolatedHome, readTrace, requireHubBinary } from './hub-process.mjs';

async function connect(home, docsUrl) {
  const transport = new StdioClientTransport({
    command: requireHubBinary(), args: [], env: home.environment({ ZELMORAMCPHUB_DOCS_URL: docsUrl }),
    stderr: 'ignore',
  });
  const client = new Client({ name: 'zelmora-docs-test', version: '1.0.0' });
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => {});
  await client.connect(transport);
  return client;
}

function text(result) {
  return result.content[0].text;
}

// The messages of the trace lines of component Docs and the area given.
function docsTraceMessages(home, area) {
  const marker = `\tDocs::${area} --\t`;
  return readTrace(home.tracePath).text.split('\r\n')
    .filter((line) => line.includes(marker))
    .map((line) => line.slice(line.indexOf(marker) + marker.length));
}

// Request ids are counted on through the process: each request's id is the one before it plus one.
function assertCountedIds(posts) {
  const ids = posts.filter((r) => r.id !== undefined).map((r) => r.id);
  assert.deepEqual(ids, ids.map((_, i) => ids[0] + i), `ids ${ids.join(', ')}`);
}

for (const jsonResponse of [false, true]) {
  const answersAs = jsonResponse ? 'plain JSON' : 'event streams';

  describe(`the documentation server answering as ${answersAs}`, () => {
    const homes = [];
    const servers = [];
    after(async () => {
      await Promise.all(servers.map((s) => s.close().catch(() => {})));
      for (const home of homes) home.remove();
    });

    test('docs_ tools are learned, listed, called, and get-started reports the documentation', async () => {
      const home = new IsolatedHome();
      homes.push(home);
      const server = await startDocsServer({ jsonResponse });
      servers.push(server);
      const client = await connect(home, server.url);

      const report = JSON.parse(text(await client.callTool({ name: 'zelmora_get_started', arguments: {} })));
      assert.deepEqual(report.documentation, { status: `reachable at ${server.url}`, instructions: DOCS_INSTRUCTIONS });

      const { tools } = await client.listTools();
      const docsTools = tools.filter((t) => t.name.startsWith('docs_'));
      assert.deepEqual(docsTools.map((t) => t.name), DOCS_TOOLS.map((t) => `docs_${t.name}`));
      const search = docsTools.find((t) => t.name === 'docs_search');
      assert.equal(search.description, 'Zelmora docs: Finds documentation pages whose text holds the query.');
      assert.deepEqual(search.inputSchema, DOCS_TOOLS.find((t) => t.name === 'search').inputSchema);

      const found = await client.callTool({ name: 'docs_search', arguments: { query: 'MCP server' } });
      assert.deepEqual(found, { content: [{ type: 'text', text: 'Found: hub-overview' }] });
      const started = await client.callTool({ name: 'docs_get_started', arguments: { any: [1, 'two'] } });
      assert.equal(text(started), 'Pages: hub-overview, docs-tools. Arguments seen: {"any":[1,"two"]}');

      // _meta is removed; everything else of the server's result is passed on as it came.
      const withMeta = await client.callTool({ name: 'docs_with_meta', arguments: {} });
      assert.deepEqual(withMeta, { content: [{ type: 'text', text: 'with meta' }], structuredContent: { kept: true } });
      const failing = await client.callTool({ name: 'docs_failing', arguments: {} });
      assert.deepEqual(failing, { content: [{ type: 'text', text: 'the page is being rewritten' }], isError: true });
      const refusing = await client.callTool({ name: 'docs_refusing', arguments: {} });
      assert.equal(refusing.isError, true);
      assert.equal(text(refusing), 'Zelmora docs: MCP error -32602: refusing asks for nothing');
      await client.close();

      // One session for the whole run: initialize (id 1, without session headers), the
      // notification, then every request with ids counted on, each with the session's headers.
      const posts = server.requests.filter((r) => r.httpMethod === 'POST');
      assert.ok(server.requests.every((r) => r.httpMethod === 'POST'), 'the hub sent something other than POST');
      // (The startup scan and get-started may both have asked for tools/list before either learned.)
      assert.deepEqual(posts.slice(0, 3).map((r) => [r.method, r.id]),
        [['initialize', 1], ['notifications/initialized', undefined], ['tools/list', 2]]);
      const rest = posts.slice(3).map((r) => r.method);
      assert.ok(rest.length >= 5 && rest.length <= 6, rest.join(' '));
      assert.deepEqual(rest.slice(-5), ['tools/call', 'tools/call', 'tools/call', 'tools/call', 'tools/call']);
      assert.ok(rest.slice(0, -5).every((m) => m === 'tools/list'), rest.join(' '));
      assertCountedIds(posts);
      assert.equal(posts[0].sessionId, undefined);
      assert.equal(posts[0].protocolVersion, undefined);
      const session = server.sessions()[0];
      for (const post of posts) assert.equal(post.accept, 'application/json, text/event-stream');
      for (const post of posts.slice(1)) {
        assert.equal(post.sessionId, session);
        assert.equal(post.protocolVersion, '2025-06-18');
      }

      const calls = docsTraceMessages(home, 'Call');
      assert.equal(calls.length, 5, calls.join('\n'));
      assert.match(calls[0], /^search: answered, \d+ ms$/);
      assert.match(calls[4], /^refusing: MCP error -32602: refusing asks for nothing, \d+ ms$/);
    });

    test('a docs_ tool called first of all is routed once the startup scan has learned it', async () => {
      const home = new IsolatedHome();
      homes.push(home);
      const server = await startDocsServer({ jsonResponse });
      servers.push(server);
      const client = await connect(home, server.url);
      const found = await client.callTool({ name: 'docs_search', arguments: { query: 'need no' } });
      assert.deepEqual(found, { content: [{ type: 'text', text: 'Found: docs-tools' }] });
      await client.close();
    });

    test('a tool list in pages is read page after page and every docs_ tool is offered', async () => {
      const home = new IsolatedHome();
      homes.push(home);
      const server = await startDocsServer({ jsonResponse, toolsPageSize: 2 });
      servers.push(server);
      const client = await connect(home, server.url);
      await client.callTool({ name: 'zelmora_get_started', arguments: {} });
      const { tools } = await client.listTools();
      assert.deepEqual(tools.filter((t) => t.name.startsWith('docs_')).map((t) => t.name),
        DOCS_TOOLS.map((t) => `docs_${t.name}`));
      // The tool on the last page only is called like any other.
      const refusing = await client.callTool({ name: 'docs_refusing', arguments: {} });
      assert.equal(text(refusing), 'Zelmora docs: MCP error -32602: refusing asks for nothing');
      await client.close();
      const lists = server.requests.filter((r) => r.method === 'tools/list');
      assert.deepEqual(lists.slice(0, 3).map((r) => r.cursor), [undefined, '2', '4']);
    });

    test('a restarted server forgets the session, and the next call is still answered', async () => {
      const home = new IsolatedHome();
      homes.push(home);
      let server = await startDocsServer({ jsonResponse });
      const { port } = server;
      servers.push(server);
      const client = await connect(home, server.url);
      await client.callTool({ name: 'zelmora_get_started', arguments: {} });
      const before = await client.callTool({ name: 'docs_search', arguments: { query: 'need no' } });
      assert.equal(text(before), 'Found: docs-tools');

      await server.close();
      server = await startDocsServer({ jsonResponse, port });
      servers.push(server);
      const afterRestart = await client.callTool({ name: 'docs_search', arguments: { query: 'hub' } });
      assert.deepEqual(afterRestart, { content: [{ type: 'text', text: 'Found: hub-overview' }] });
      await client.close();

      // The old session met 404, and a new one was opened with the next id before the call ran again.
      const posts = server.requests.filter((r) => r.httpMethod === 'POST');
      assert.deepEqual(posts.map((r) => r.method),
        ['tools/call', 'initialize', 'notifications/initialized', 'tools/call']);
      assertCountedIds(posts);
      assert.ok(posts[0].id >= 4, `the first call after the restart had id ${posts[0].id}`);
      assert.ok(posts[0].sessionId, 'the first call after the restart carried no session');
      assert.equal(posts[1].sessionId, undefined);
      assert.equal(posts[3].sessionId, server.sessions()[0]);
    });
  });
}

describe('the documentation server gone', () => {
  const home = new IsolatedHome();
  after(() => home.remove());

  test('get-started says unreachable, and no docs_ tool is offered', async () => {
    const server = await startDocsServer();
    const url = server.url;
    await server.close();
    const client = await connect(home, url);
    const report = JSON.parse(text(await client.callTool({ name: 'zelmora_get_started', arguments: {} })));
    assert.match(report.documentation.status, new RegExp(`^unreachable at ${url.replace(/[./]/g, '\\$&')}: .+`));
    // Said in words, with the number in brackets.
    assert.match(report.documentation.status, / the connection to 127\.0\.0\.1:\d+ was refused \[\d+\]$/);
    assert.equal(report.documentation.instructions, undefined);
    const { tools } = await client.listTools();
    assert.deepEqual(tools.filter((t) => t.name.startsWith('docs_')), []);
    await client.close();
    const learned = docsTraceMessages(home, 'Learn');
    assert.ok(learned.length >= 1 && learned.every((m) => m.startsWith(`unreachable at ${url}: `)), learned.join('\n'));
  });
});
