// The demo session script against the real hub: it shows the session and, when the demo product
// program is there, starts the demo products first on one port and stops them all at the end,
// also when one of them fails to come up. A stand-in product program records what it was given.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';

import { hubVersion, repoRoot, requireHubBinary, toolsDir } from './hub-process.mjs';

const demoScript = join(repoRoot, 'tools', 'demo', 'demo-session.mjs');

// Speaks the demo product's command line: writes its arguments and pid, says `ready <port>`
// (or fails at once when told to), and on SIGTERM notes that it was stopped.
const STAND_IN_PRODUCT = `#!/usr/bin/env node
const fs = require('fs');
const path = require('path');
const args = process.argv.slice(2);
const valueOf = (flag) => args[args.indexOf(flag) + 1];
const product = valueOf('--product');
const log = process.env.STAND_IN_LOG;
fs.writeFileSync(path.join(log, product + '.json'), JSON.stringify({ pid: process.pid, args }));
if (process.env.STAND_IN_FAIL === product) {
  process.stderr.write('cannot listen\\n');
  process.exit(3);
}
process.on('SIGTERM', () => {
  fs.writeFileSync(path.join(log, product + '.stopped'), 'SIGTERM');
  process.exit(0);
});
process.stdout.write('ready ' + valueOf('--port') + '\\n');
setInterval(() => {}, 1000);
`;

// The demo's temporary folder goes into a folder of its own run, so what it leaves there is seen.
function demoTemporaryFolder() {
  return mkdtempSync(join(tmpdir(), 'zelmora-demo-tmp-'));
}

// What the demo left in its temporary folder (nothing, when it cleaned up); the folder is removed.
function leftBehind(temporary) {
  const names = readdirSync(temporary);
  rmSync(temporary, { recursive: true, force: true });
  return names;
}

function runDemo(env, limitMs = 60000) {
  if (!existsSync(join(repoRoot, 'tools', 'demo', 'node_modules'))) {
    throw new Error('tools/demo/node_modules is missing: run npm ci in tools/demo (scripts/setup.sh does)');
  }
  const temporary = demoTemporaryFolder();
  return new Promise((resolveRun, reject) => {
    const child = spawn(process.execPath, [demoScript], {
      env: { ...process.env, HUB_BINARY: requireHubBinary(), TMPDIR: temporary, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the demo did not end within ${limitMs} ms:\n${stdout}\n${stderr}`));
    }, limitMs);
    child.on('close', (code) => {
      clearTimeout(timer);
      resolveRun({ code, stdout, stderr, left: leftBehind(temporary) });
    });
  });
}

function isRunning(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code !== 'ESRCH';
  }
}

describe('the demo session', () => {
  const root = mkdtempSync(join(tmpdir(), 'zelmora-demo-test-'));
  after(() => rmSync(root, { recursive: true, force: true }));

  function toolsDirWithStandIn(name) {
    const dir = join(root, name);
    const log = join(dir, 'log');
    mkdirSync(log, { recursive: true });
    const program = join(dir, 'zelmora-demo-product');
    writeFileSync(program, STAND_IN_PRODUCT);
    chmodSync(program, 0o755);
    const started = (product) => JSON.parse(readFileSync(join(log, `${product}.json`), 'utf8'));
    const stopped = (product) => existsSync(join(log, `${product}.stopped`));
    return { dir, log, started, stopped };
  }

  test('without the demo product program it shows the handshake, the tool list and the results', async () => {
    const emptyTools = join(root, 'no-products');
    mkdirSync(emptyTools);
    const { code, stdout, stderr, left } = await runDemo({ TOOLS_DIR: emptyTools });
    assert.equal(code, 0, stderr);
    assert.deepEqual(left, [], 'the demo left its temporary folder behind');
    for (const expected of [
      'zelmora-demo-product is not built',
      `server:           ZelmoraMCPHub ${hubVersion} ("Zelmora MCP hub")`,
      'Zelmora hub: one MCP server for every Zelmora product',
      'tools/list: ',
      '  zelmora_get_started  Call this FIRST',
      '  list_instances       Lists the Zelmora product instances',
      '=== tools/call zelmora_get_started',
      '=== tools/call list_instances',
      'the hub ended: exit code 0',
      'Hub::Client --\tstarted by zelmora-demo',
      'demo session finished',
    ]) {
      assert.ok(stdout.includes(expected), `missing ${JSON.stringify(expected)} in:\n${stdout}`);
    }
  });

  test('its local documentation server is started, its docs_ tools are shown and called, and it is stopped',
    async () => {
      const emptyTools = join(root, 'docs-only');
      mkdirSync(emptyTools);
      const env = { TOOLS_DIR: emptyTools };
      if (process.env.ZELMORAMCPHUB_DOCS_URL !== undefined) env.ZELMORAMCPHUB_DOCS_URL = '';
      const { code, stdout, stderr, left } = await runDemo(env);
      assert.equal(code, 0, stderr);
      assert.deepEqual(left, [], 'the demo left its temporary folder behind');
      const url = stdout.match(/the demo's local documentation server: (http:\/\/127\.0\.0\.1:\d+\/mcp\/)/)?.[1];
      assert.ok(url, stdout);
      for (const expected of [
        `"status": "reachable at ${url}"`,
        '"instructions": "Local Zelmora documentation of the hub.',
        '=== docs_ tools: 3',
        '  docs_search ',
        '=== tools/call docs_get_started',
        '  hub-overview: What the Zelmora MCP hub is',
        '=== tools/call docs_search',
        '  instances: Product instances',
        'Docs::Call --\tsearch: answered, ',
        'the local documentation server stopped',
        'demo session finished',
      ]) {
        assert.ok(stdout.includes(expected), `missing ${JSON.stringify(expected)} in:\n${stdout}`);
      }
      assert.ok(stdout.indexOf('=== docs_ tools') > stdout.indexOf('=== tools/call list_instances'),
        'the docs_ tools are not shown at the end');
    });

  test('demo products start on ports of their own before the hub and are all stopped at the end', async () => {
    const standIn = toolsDirWithStandIn('products');
    const { code, stdout, stderr, left } = await runDemo({ TOOLS_DIR: standIn.dir, STAND_IN_LOG: standIn.log });
    assert.equal(code, 0, `${stdout}\n${stderr}`);
    assert.deepEqual(left, [], 'the demo left its temporary folder behind');

    const mirrow = standIn.started('mirrow');
    const tessavo = standIn.started('tessavo');
    const port = mirrow.args[mirrow.args.indexOf('--port') + 1];
    const tessavoPort = tessavo.args[tessavo.args.indexOf('--port') + 1];
    assert.match(port, /^[1-9][0-9]*$/);
    assert.notEqual(port, tessavoPort);
    assert.deepEqual(mirrow.args, ['--product', 'mirrow', '--port', port, '--slot', '1', '--slot', '2',
      '--label', '1=Sales db', '--label', '2=Archive db']);
    assert.deepEqual(tessavo.args, ['--product', 'tessavo', '--port', tessavoPort, '--slot', '1']);
    assert.ok(stdout.includes(`Mirrow ${port}, tessavo ${tessavoPort}`), stdout);
    assert.ok(stdout.includes('the hub ended: exit code 0'), stdout);

    for (const [name, record] of [['mirrow', mirrow], ['tessavo', tessavo]]) {
      assert.ok(standIn.stopped(name), `${name} got no SIGTERM`);
      assert.equal(isRunning(record.pid), false, `${name} still runs`);
    }
  });

  test('a demo product that fails to come up fails the demo, and the others are stopped', async () => {
    const standIn = toolsDirWithStandIn('failing');
    const { code, stdout, stderr, left } = await runDemo({
      TOOLS_DIR: standIn.dir, STAND_IN_LOG: standIn.log, STAND_IN_FAIL: 'tessavo',
    });
    assert.equal(code, 1, stdout);
    assert.deepEqual(left, [], 'the demo left its temporary folder behind');
    assert.match(stderr, /demo product tessavo ended before it was ready \(exit code 3\)/);
    assert.match(stderr, /cannot listen/);
    assert.ok(!stdout.includes('=== initialize'), 'the hub was started although a product failed');
    assert.ok(standIn.stopped('mirrow'), 'mirrow was left running');
    assert.equal(isRunning(standIn.started('mirrow').pid), false);
  });

  const realProduct = join(toolsDir, 'zelmora-demo-product');
  test('with the built demo product program the demo runs its products and stops them', {
    skip: existsSync(realProduct) ? false : `${realProduct} is not built`,
  }, async () => {
    const { code, stdout, stderr, left } = await runDemo({ TOOLS_DIR: toolsDir }, 120000);
    assert.equal(code, 0, `${stdout}\n${stderr}`);
    assert.deepEqual(left, [], 'the demo left its temporary folder behind');
    assert.match(stdout, /product ports in .*: Mirrow \d+, tessavo \d+/);
    assert.ok(stdout.includes('mirrow_'), 'no mirrow tool was listed');
    assert.match(stdout, /  mirrow: stopped \(/);
    assert.match(stdout, /  tessavo: stopped \(/);
    assert.ok(stdout.includes('=== tools/call list_instances'), stdout);
  });

  // `scripts/demo.sh | head`: the reader goes away in the middle of the session.
  test('with its output cut short the demo still stops its products and the hub, and leaves no folder', {
    skip: existsSync(realProduct) ? false : `${realProduct} is not built`,
  }, async () => {
    const temporary = demoTemporaryFolder();
    const child = spawn(process.execPath, [demoScript], {
      env: { ...process.env, HUB_BINARY: requireHubBinary(), TOOLS_DIR: toolsDir, TMPDIR: temporary },
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    const ended = new Promise((resolveEnded) => child.once('close', resolveEnded));
    let stdout = '';
    const ports = await new Promise((resolvePorts, reject) => {
      const timer = setTimeout(() => reject(new Error(`no product ports shown:\n${stdout}`)), 60000);
      child.stdout.on('data', (chunk) => {
        stdout += chunk;
        const shown = /: Mirrow (\d+), tessavo (\d+)/.exec(stdout);
        if (!shown) return;
        clearTimeout(timer);
        child.stdout.destroy();
        resolvePorts([Number(shown[1]), Number(shown[2])]);
      });
    });
    await ended;
    const refused = (port) => new Promise((resolveRefused) => {
      const socket = connect(port, '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolveRefused(false); });
      socket.once('error', () => resolveRefused(true));
    });
    for (const port of ports) {
      let gone = false;
      for (let attempt = 0; attempt < 100 && !gone; ++attempt) {
        gone = await refused(port);
        if (!gone) await new Promise((r) => setTimeout(r, 50));
      }
      assert.ok(gone, `a demo product still listens on port ${port}`);
    }
    assert.deepEqual(leftBehind(temporary), [], 'the demo left its temporary folder behind');
  });
});
