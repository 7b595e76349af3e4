#!/usr/bin/env node
// The local documentation server of the demo: a remote MCP server over Streamable HTTP, built with
// the official TypeScript SDK, that holds a few searchable pages about the hub itself. The demo
// points the hub at it (ZELMORAMCPHUB_DOCS_URL), so the docs_ tools can be shown without the
// online documentation.
//
// node docs-server.mjs [--port N]: listens on 127.0.0.1 (port 0 or none: a free one), prints
// "ready <port>" and serves under /mcp/ until SIGTERM or SIGINT. Sessions are kept in memory.
import { randomUUID, webcrypto } from 'node:crypto';
import { createServer } from 'node:http';
import { fileURLToPath } from 'node:url';

import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ErrorCode, ListToolsRequestSchema, McpError, isInitializeRequest } from
  '@modelcontextprotocol/sdk/types.js';

// The SDK's server transport calls the Web Crypto global, which Node has from version 19 on (and
// 18 only behind a flag): where it is missing, Node's own implementation stands in.
if (globalThis.crypto === undefined) globalThis.crypto = webcrypto;

const INSTRUCTIONS =
  'Local Zelmora documentation of the hub. Call get_started for the list of pages, search to find pages by words, ' +
  'and read_page to read one page by its id.';

export const PAGES = [
  {
    id: 'hub-overview',
    title: 'What the Zelmora MCP hub is',
    text: 'The hub presents one MCP server to an AI client on behalf of every Zelmora product running on the same ' +
      'computer, tessavo and the ten products of the Ombrel Suite, and of the documentation. The AI client starts ' +
      'it with standard input and output redirected; it is never started by hand.',
  },
  {
    id: 'tool-names',
    title: 'How the tools are named',
    text: "Each product's tools carry the product's id in front: mirrow_list_grids is Mirrow's list_grids. The " +
      "documentation's tools carry docs_ in front. The hub's own tools are zelmora_get_started and list_instances.",
  },
  {
    id: 'instances',
    title: 'Product instances',
    text: 'A product may run several times. Each instance has a name: the product id, or the id, a hyphen and a ' +
      'number from 2 to 20 (mirrow-2). A product tool takes an instance argument, needed only when several ' +
      'instances of that product run; list_instances tells them apart by label and window title.',
  },
  {
    id: 'documentation-server',
    title: 'The documentation server',
    text: 'The hub reaches the documentation as a remote MCP server over Streamable HTTP. ZELMORAMCPHUB_DOCS_URL ' +
      'names another endpoint; a non-empty CRMSandbox setting chooses the sandbox server. zelmora_get_started ' +
      'reports whether the documentation is reachable.',
  },
  {
    id: 'trace',
    title: 'The trace file',
    text: 'Everything the hub does is written to a rotating trace file, on Linux under ' +
      '$XDG_STATE_HOME/Zelmora/ZelmoraMCPHubTrace.log, and echoed on standard error.',
  },
];

const TOOLS = [
  {
    name: 'get_started',
    description: 'Lists the pages of the local hub documentation with their ids and titles. Call it first.',
    inputSchema: { type: 'object', properties: {} },
  },
  {
    name: 'search',
    description: 'Finds the pages whose title or text holds every word of the query (ignoring case).',
    inputSchema: {
      type: 'object',
      properties: { query: { type: 'string', description: 'Words to look for' } },
      required: ['query'],
    },
  },
  {
    name: 'read_page',
    description: 'Reads one page by its id, as get_started or search name it.',
    inputSchema: {
      type: 'object',
      properties: { id: { type: 'string', description: 'The page id, such as hub-overview' } },
      required: ['id'],
    },
  },
];

function textResult(text, isError = false) {
  const result = { content: [{ type: 'text', text }] };
  if (isError) result.isError = true;
  return result;
}

export function searchPages(query) {
  const words = String(query ?? '').toLowerCase().split(/\s+/).filter(Boolean);
  return PAGES.filter((page) => {
    const haystack = `${page.title} ${page.text}`.toLowerCase();
    return words.every((word) => haystack.includes(word));
  });
}

function callTool(name, args) {
  switch (name) {
    case 'get_started':
      return textResult(PAGES.map((page) => `${page.id}: ${page.title}`).join('\n'));
    case 'search': {
      const hits = searchPages(args?.query);
      if (!hits.length) return textResult(`No page holds "${args?.query ?? ''}". Call get_started for the pages.`);
      return textResult(hits.map((page) => `${page.id}: ${page.title}`).join('\n'));
    }
    case 'read_page': {
      const page = PAGES.find((p) => p.id === args?.id);
      if (!page) return textResult(`No page has the id "${args?.id ?? ''}". Call get_started for the pages.`, true);
      return textResult(`${page.title}\n\n${page.text}`);
    }
    default:
      throw new McpError(ErrorCode.InvalidParams, `Unknown tool ${name}`);
  }
}

function makeMcpServer() {
  const server = new Server({ name: 'zelmora-local-docs', version: '1.0.0' },
    { capabilities: { tools: {} }, instructions: INSTRUCTIONS });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: TOOLS }));
  server.setRequestHandler(CallToolRequestSchema, async (request) =>
    callTool(request.params.name, request.params.arguments));
  return server;
}

async function readJsonBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  try {
    return JSON.parse(Buffer.concat(chunks).toString('utf8'));
  } catch {
    return undefined;
  }
}

// Resolves with { port, close() } once the server listens on 127.0.0.1.
export async function startLocalDocsServer(port = 0) {
  const sessions = new Map();
  const httpServer = createServer(async (req, res) => {
    const body = req.method === 'POST' ? await readJsonBody(req) : undefined;
    const sessionId = req.headers['mcp-session-id'];
    try {
      if (sessionId && sessions.has(sessionId)) {
        await sessions.get(sessionId).handleRequest(req, res, body);
      } else if (!sessionId && req.method === 'POST' && isInitializeRequest(body)) {
        const transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          onsessioninitialized: (id) => { sessions.set(id, transport); },
        });
        transport.onclose = () => { if (transport.sessionId) sessions.delete(transport.sessionId); };
        await makeMcpServer().connect(transport);
        await transport.handleRequest(req, res, body);
      } else {
        res.writeHead(sessionId ? 404 : 400, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ jsonrpc: '2.0', id: null,
          error: { code: -32000, message: sessionId ? 'Session not found' : 'Bad Request: no session' } }));
      }
    } catch (error) {
      if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end(String(error));
    }
  });
  await new Promise((resolveListen, reject) => {
    httpServer.once('error', reject);
    httpServer.listen(port, '127.0.0.1', resolveListen);
  });
  return {
    port: httpServer.address().port,
    async close() {
      await Promise.all([...sessions.values()].map((t) => t.close().catch(() => {})));
      httpServer.closeAllConnections?.();
      await new Promise((r) => httpServer.close(() => r()));
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const at = process.argv.indexOf('--port');
  const server = await startLocalDocsServer(at >= 0 ? Number(process.argv[at + 1]) : 0);
  console.log(`ready ${server.port}`);
  const stop = () => server.close().finally(() => process.exit(0));
  process.once('SIGTERM', stop);
  process.once('SIGINT', stop);
}
