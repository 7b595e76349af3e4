// Shared by the interoperability tests: demo products on loopback ports of their own, named in a
// hub's settings, started and stopped by the tests.
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { freePort, toolsDir } from './hub-process.mjs';

export const demoProduct = join(toolsDir, 'zelmora-demo-product');
const PRODUCTS = ['tessavo', 'dovrin', 'felmot', 'garvel', 'hostra', 'jaskor', 'kelvra', 'lormet', 'mirrow', 'pellin',
  'rostel'];
const DISPLAY_NAMES = { tessavo: 'tessavo', dovrin: 'Dovrin', felmot: 'FelmotPane', garvel: 'Garvel', hostra: 'Hostra',
  jaskor: 'Jaskor', kelvra: 'Kelvra', lormet: 'Lormet', mirrow: 'Mirrow', pellin: 'Pellin', rostel: 'Rostel' };

// Every product gets a port of its own in the hub's settings; those not started listen nowhere.
export async function productPorts(home) {
  const ports = {};
  const settings = {};
  for (const id of PRODUCTS) {
    ports[id] = await freePort();
    settings[`SOFTWARE\\Zelmora\\${DISPLAY_NAMES[id]}\\User_Settings`] = { AIListenerPort: String(ports[id]) };
  }
  mkdirSync(join(home.configHome, 'Zelmora'), { recursive: true });
  writeFileSync(join(home.configHome, 'Zelmora', 'settings.json'), JSON.stringify(settings));
  return ports;
}

// Every product started and not yet ended, for a test's cleanup.
export const running = new Set();

export function startProduct(id, port, ...extra) {
  return new Promise((resolveStarted, reject) => {
    const child = spawn(demoProduct, ['--product', id, '--port', String(port), ...extra], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    running.add(child);
    const timer = setTimeout(() => reject(new Error(`${id} did not start`)), 10000);
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      if (line === `ready ${port}`) resolveStarted(child);
      else reject(new Error(`${id} said ${line}`));
    });
    child.once('exit', () => running.delete(child));
  });
}

export function stopProduct(child) {
  return new Promise((resolveStopped) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolveStopped();
    child.once('exit', () => resolveStopped());
    child.kill('SIGTERM');
  });
}
