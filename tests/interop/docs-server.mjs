// The tests' documentation server: a remote MCP server built with the official SDK's Streamable
// HTTP server transport, stateful (one session id per initialize), answering as event streams, or
// as plain JSON with jsonResponse. It listens on 127.0.0.1 only and records every HTTP request it
// gets (method, JSON-RPC method, session header), so a test can check what the hub sent.
//
// As a program: node docs-server.mjs [--port N] [--json]; prints "ready <port>" once it listens
// and serves until SIGTERM or SIGINT.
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

export const DOCS_INSTRUCTIONS = 'Zelmora test documentation: search first, then read a page by its id.';

const PAGES = {
  'hub-overview': 'The hub presents one MCP server for every Zelmora product running on this computer.',
  'docs-tools': 'docs_ tools read the documentation and need no product.',
};

export const DOCS_TOOLS = [
  {
    name: 'get_started',
    description: 'What this documentation holds and how to search it.',
    inputSchema: { type: 'object', properties: {} },
  },
  {
    name: 'search',
    description: 'Finds documentation pages whose text holds the query.',
    inputSchema: { type: 'object', properties: { query: { type: 'string' } }, required: ['query'] },
  },
  {
    name: 'slow',
    description: 'Answers after the milliseconds given (8000 unless told).',
    inputSchema: { type: 'object', properties: { ms: { type: 'number' } } },
  },
  {
    name: 'until_cancelled',
    description: 'Works until the call is cancelled (at most a minute), and records the cancellation.',
    inputSchema: { type: 'object', properties: {} },
  },
  {
    name: 'with_meta',
    description: 'Answers with a result that carries _meta and a member of its own.',
    inputSchema: { type: 'object', properties: {} },
  },
  {
    name: 'failing',
    description: 'Answers with a tool result whose isError is true.',
    inputSchema: { type: 'object', properties: {} },
  },
  {
    name: 'refusing',
    description: 'Answers with a JSON-RPC error.',
    inputSchema: { type: 'object', properties: {} },
  },
];

function text(t, isError = false) {
  return isError ? { content: [{ type: 'text', text: t }], isError: true } : { content: [{ type: 'text', text: t }] };
}

function callTool(name, args) {
  switch (name) {
    case 'get_started':
      return text(`Pages: ${Object.keys(PAGES).join(', ')}. Arguments seen: ${JSON.stringify(args ?? {})}`);
    case 'search': {
      const query = String(args?.query ?? '').toLowerCase();
      const hits = Object.entries(PAGES).filter(([, body]) => body.toLowerCase().includes(query)).map(([id]) => id);
      return text(hits.length ? `Found: ${hits.join(', ')}` : 'Nothing found.');
    }
    case 'with_meta':
      return { ...text('with meta'), _meta: { 'io.zelmora/trace': 'abc' }, structuredContent: { kept: true } };
    case 'failing':
      return text('the page is being rewritten', true);
    case 'refusing':
      throw new McpError(ErrorCode.InvalidParams, 'refusing asks for nothing');
    default:
      throw new McpError(ErrorCode.InvalidParams, `Tool ${name} not found`);
  }
}

// A tool that works in steps and tells its progress with the SDK's own notification of the
// request it serves, when the call asked for progress: step after step (each stepMs long), then
// the answer "done in N steps".
export function steppingTool(name, steps, stepMs) {
  return {
    definition: {
      name,
      description: `Works in ${steps} steps and reports its progress.`,
      inputSchema: { type: 'object', properties: {} },
    },
    async handler(args, extra) {
      const progressToken = extra._meta?.progressToken;
      for (let step = 1; step <= steps; ++step) {
        await new Promise((resolveStep) => setTimeout(resolveStep, stepMs));
        if (progressToken !== undefined) {
          await extra.sendNotification({
            method: 'notifications/progress',
            params: { progressToken, progress: step, total: steps, message: `step ${step} of ${steps}` },
          });
        }
      }
      // A pause before the answer as well: the SDK client hands a progress notification to its
      // handler a moment later than a response read with it, so a last report that reached the
      // client in one read with the answer would find the call already answered.
      await new Promise((resolveStep) => setTimeout(resolveStep, Math.min(stepMs, 200)));
      return text(`done in ${steps} steps`);
    },
  };
}

// The tools that take time: they answer later, or when the call's abort signal fires (the SDK
// fires it for notifications/cancelled of that request), which is recorded in cancellations.
function callLongTool(name, args, signal, cancellations) {
  return new Promise((resolveCall) => {
    const limit = name === 'slow' ? Number(args?.ms ?? 8000) : 60000;
    const timer = setTimeout(() => resolveCall(text(name === 'slow' ? `answered after ${limit} ms` : 'never cancelled')),
      limit);
    signal.addEventListener('abort', () => {
      clearTimeout(timer);
      cancellations.push({ tool: name, reason: signal.reason });
      resolveCall(text('cancelled'));
    }, { once: true });
  });
}

// The tools at once, or with a page size the page its cursor (the index of its first tool) names
// and the cursor of the next while one follows.
function listTools(params, allTools, toolsPageSize) {
  if (!toolsPageSize) return { tools: allTools };
  const first = Number(params?.cursor ?? 0);
  const next = first + toolsPageSize;
  const tools = allTools.slice(first, next);
  return next < allTools.length ? { tools, nextCursor: String(next) } : { tools };
}

function makeMcpServer(instructions, extraTools, cancellations, toolsPageSize) {
  const server = new Server({ name: 'zelmora-test-docs', version: '1.0.0' },
    { capabilities: { tools: {} }, instructions });
  const allTools = [...DOCS_TOOLS, ...extraTools.map((tool) => tool.definition)];
  server.setRequestHandler(ListToolsRequestSchema, async (request) => listTools(request.params, allTools, toolsPageSize));
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const { name, arguments: args } = request.params;
    const extraTool = extraTools.find((tool) => tool.definition.name === name);
    if (extraTool) return extraTool.handler(args, extra);
    if (name === 'slow' || name === 'until_cancelled') return callLongTool(name, args, extra.signal, cancellations);
    return callTool(name, args);
  });
  return server;
}

async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const raw = Buffer.concat(chunks).toString('utf8');
  try {
    return raw ? JSON.parse(raw) : undefined;
  } catch {
    return undefined;
  }
}

// Starts a server; port 0 picks a free one. extraTools ({ definition, handler(args, extra) }, as
// steppingTool makes) are served after DOCS_TOOLS. toolsPageSize: tools/list answers that many
// tools a page (0: all at once). Resolves with { port, url, requests, cancellations, sessions(),
// close() }; each request records the progressToken its params' _meta carried, if any, and
// cancellations holds { tool, reason } for each long tool call aborted.
export async function startDocsServer({
  port = 0, jsonResponse = false, instructions = DOCS_INSTRUCTIONS, extraTools = [], toolsPageSize = 0,
} = {}) {
  const transports = new Map();  // session id -> transport
  const requests = [];
  const cancellations = [];
  const httpServer = createServer(async (req, res) => {
    const body = req.method === 'POST' ? await readBody(req) : undefined;
    const sessionId = req.headers['mcp-session-id'];
    requests.push({
      httpMethod: req.method,
      method: body?.method,
      id: body?.id,
      cursor: body?.params?.cursor,
      sessionId,
      protocolVersion: req.headers['mcp-protocol-version'],
      accept: req.headers.accept,
      progressToken: body?.params?._meta?.progressToken,
    });
    try {
      if (sessionId && transports.has(sessionId)) {
        await transports.get(sessionId).handleRequest(req, res, body);
        return;
      }
      if (!sessionId && req.method === 'POST' && isInitializeRequest(body)) {
        const transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          enableJsonResponse: jsonResponse,
          onsessioninitialized: (id) => { transports.set(id, transport); },
        });
        transport.onclose = () => { if (transport.sessionId) transports.delete(transport.sessionId); };
        await makeMcpServer(instructions, extraTools, cancellations, toolsPageSize).connect(transport);
        await transport.handleRequest(req, res, body);
        return;
      }
      // A session this server does not know (it was restarted, or never gave it): 404, as the
      // transport's own rule for an unknown session says; no session and no initialize: 400.
      res.writeHead(sessionId ? 404 : 400, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({
        jsonrpc: '2.0', id: null,
        error: { code: -32000, message: sessionId ? 'Session not found' : 'Bad Request: no session' },
      }));
    } catch (error) {
      if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end(String(error));
    }
  });
  await new Promise((resolveListen, reject) => {
    httpServer.once('error', reject);
    httpServer.listen(port, '127.0.0.1', resolveListen);
  });
  const actualPort = httpServer.address().port;
  return {
    port: actualPort,
    url: `http://127.0.0.1:${actualPort}/mcp/`,
    requests,
    cancellations,
    sessions: () => [...transports.keys()],
    async close() {
      await Promise.all([...transports.values()].map((t) => t.close().catch(() => {})));
      transports.clear();
      httpServer.closeAllConnections?.();
      await new Promise((resolveClose) => httpServer.close(() => resolveClose()));
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const portAt = args.indexOf('--port');
  const server = await startDocsServer({
    port: portAt >= 0 ? Number(args[portAt + 1]) : 0,
    jsonResponse: args.includes('--json'),
  });
  console.log(`ready ${server.port}`);
  const stop = () => server.close().finally(() => process.exit(0));
  process.once('SIGTERM', stop);
  process.once('SIGINT', stop);
}
