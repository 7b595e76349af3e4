#!/usr/bin/env node
// The reference of the benchmarks over stdio: the smallest MCP server that the official MCP
// TypeScript SDK makes, on its stdio transport. It answers initialize and ping as the SDK does,
// tools/list with the tools of a JSON file (BENCH_TOOLS_FILE, an array; none without it), and any
// tools/call with a short text, so that the hub and it can be timed on the same requests.
//
// node bench/sdk-stdio-server.mjs   (packages of bench/, installed by bench/report.sh)
import { readFileSync } from 'node:fs';

import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const toolsFile = process.env.BENCH_TOOLS_FILE;
const tools = toolsFile ? JSON.parse(readFileSync(toolsFile, 'utf8')) : [];

const server = new Server({ name: 'bench-sdk-stdio-server', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async (request) => ({
  content: [{ type: 'text', text: `called ${request.params.name}` }],
}));
await server.connect(new StdioServerTransport());
