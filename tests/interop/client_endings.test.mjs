// How AI clients built on the official SDK end the hub and call it early: SIGTERM with standard
// input still open (as the AI SDK's close does), standard input closed and SIGTERM a millisecond
// later (as Codex does), SIGINT (as Claude Code does), each with a product call in flight; and a
// product tool called right after connecting, before any tools/list, on a fresh state folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { IsolatedHome, freePort, readTrace, requireHubBinary, toolsDir, waitForTraceText } from './hub-process.mjs';

const demoProduct = join(toolsDir, 'zelmora-demo-product');


function writeMirrowPort(home, port) {
  mkdirSync(join(home.configHome, 'Zelmora'), { recursive: true });
  writeFileSync(join(home.configHome, 'Zelmora', 'settings.json'),
    JSON.stringify({ 'SOFTWARE\\Zelmora\\Mirrow\\User_Settings': { AIListenerPort: String(port) } }));
}

const running = new Set();

// A demo Mirrow on the port; its standard input is a pipe, so it also ends with this process.
function startMirrow(port, ...extra) {
  return new Promise((resolveStarted, reject) => {
    const child = spawn(demoProduct, ['--product', 'mirrow', '--port', String(port), ...extra],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    running.add(child);
    child.once('exit', () => running.delete(child));
    const timer = setTimeout(() => reject(new Error('mirrow did not start')), 10000);
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      if (line === `ready ${port}`) resolveStarted(child);
      else reject(new Error(`mirrow said ${line}`));
    });
  });
}

function withLimit(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(what)), ms); })])
    .finally(() => clearTimeout(timer));
}

async function connect(home) {
  const transport = new StdioClientTransport({
    command: requireHubBinary(), args: [], env: home.environment(), stderr: 'pipe',
  });
  const client = new Client({ name: 'zelmora-endings-test', version: '1.0.0' });
  await client.connect(transport);
  const hub = transport._process;  // the SDK keeps the child; its ending is what these tests watch
  const ended = new Promise((resolveEnded) => hub.once('exit', (code, signal) => resolveEnded({ code, signal })));
  return { client, hub, ended };
}

function traceLines(home) {
  return readTrace(home.tracePath).text.split('\r\n');
}

describe('AI clients ending the hub and calling it early', { skip: existsSync(demoProduct) ? false : 'no demo product' },
  () => {
    const homes = [];
    after(async () => {
      for (const child of running) child.kill('SIGTERM');
      for (const home of homes) home.remove();
    });

    const endings = [
      { name: 'SIGTERM with standard input open', signal: 'SIGTERM', closeInputFirst: false },
      { name: 'standard input closed, then SIGTERM', signal: 'SIGTERM', closeInputFirst: true },
      { name: 'SIGINT', signal: 'SIGINT', closeInputFirst: false },
    ];
    for (const ending of endings) {
      test(`${ending.name}: the hub exits with code 0 through its exit path`, async () => {
        const home = new IsolatedHome();
        homes.push(home);
        const port = await freePort();
        writeMirrowPort(home, port);
        await startMirrow(port, '--delay-ms', '60000');
        const { client, hub, ended } = await connect(home);
        let stderr = '';
        hub.stderr.on('data', (chunk) => { stderr += chunk; });
        const inFlight = client.callTool({ name: 'mirrow_list_grids', arguments: {} }).catch((error) => error);
        await withLimit(new Promise((resolveSent) => {
          const check = () => (stderr.includes('list_grids on mirrow: sent') ? resolveSent() : setTimeout(check, 10));
          check();
        }), 10000, 'the call was never sent');
        await waitForTraceText(home.tracePath, 'Docs::Learn --\t');

        if (ending.closeInputFirst) {
          hub.stdin.end();
          setTimeout(() => hub.kill(ending.signal), 1);
        } else {
          hub.kill(ending.signal);
        }
        const { code, signal } = await withLimit(ended, 10000, 'the hub did not exit');
        assert.equal(signal, null, `the hub died of ${signal}`);
        assert.equal(code, 0);
        await inFlight;

        const lines = traceLines(home);
        const exits = lines.filter((line) => line.includes('Hub::Exit --\t'));
        assert.equal(exits.length, 1, exits.join('\n'));
        const reasons = ending.closeInputFirst ? ['stdin closed', `${ending.signal} received`] : [`${ending.signal} received`];
        assert.ok(reasons.some((r) => exits[0].endsWith(`\t${r}, exiting`)), exits[0]);
        const last = lines.filter((line) => line !== '').at(-1);
        assert.match(last, /^ \*\*\* END AT /);
        await client.close();
      });
    }

    test('a product tool called before any tools/list is routed once the startup scan has learned it', async () => {
      const home = new IsolatedHome();
      homes.push(home);
      const port = await freePort();
      writeMirrowPort(home, port);
      // Discovery answers come a second late, so the call surely arrives while the scan still runs.
      await startMirrow(port, '--discover-delay-ms', '1000');
      const { client } = await connect(home);
      const result = await client.callTool({ name: 'mirrow_list_databases', arguments: {} });
      assert.equal(result.isError, false, result.content[0].text);
      assert.ok(Array.isArray(JSON.parse(result.content[0].text)), result.content[0].text);
      const unknown = await client.callTool({ name: 'mirrow_no_such_tool', arguments: {} });
      assert.equal(unknown.isError, true);
      assert.equal(unknown.content[0].text,
        "Unknown tool 'mirrow_no_such_tool': call zelmora_get_started for the tools this hub reaches.");
      await client.close();
    });
  });
