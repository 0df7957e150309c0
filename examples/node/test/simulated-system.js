// A fresh simulated system for one test: its own root and an app bundle made by netext-sim.

import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Bridge } from '../velmoray-bridge.js';

const buildDirectory =
  process.env.VELMORAY_BUILD_DIR ?? resolve(fileURLToPath(new URL('../../../build', import.meta.url)));

export class SimulatedSystem {
  constructor() {
    this.directory = mkdtempSync(join(tmpdir(), 'velmoray-node-'));
    chmodSync(this.directory, 0o700);
    this.root = join(this.directory, 'root');
    this.env = { ...process.env, NETEXT_SIM_ROOT: this.root };
    this.bridgePath = this.sim('make-bundle', join(this.directory, 'bundle')).bridge;
    this.bridge = new Bridge({ path: this.bridgePath, env: this.env });
  }

  // netext-sim with these arguments; its one JSON line, parsed.
  sim(...args) {
    return JSON.parse(execFileSync(join(buildDirectory, 'netext-sim'), args, { env: this.env, encoding: 'utf8' }));
  }

  // netext-sim hold LOCK SECONDS beside the test: resolves once the lock is held, with the line
  // the holder printed; stop() lets go at once.
  async hold(lock, seconds) {
    const child = spawn(join(buildDirectory, 'netext-sim'), ['hold', lock, String(seconds)], {
      env: this.env,
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    const ended = new Promise((done) => child.on('close', done));
    const said = await new Promise((done, fail) => {
      let text = '';
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) done(JSON.parse(text.slice(0, text.indexOf('\n'))));
      });
      ended.then(() => fail(new Error('netext-sim hold ' + lock + ' did not take the lock')));
    });
    return {
      said,
      async stop() {
        child.kill('SIGKILL');
        await ended;
      },
    };
  }

  close() {
    try {
      this.sim('reset');
    } finally {
      rmSync(this.directory, { recursive: true, force: true });
    }
  }
}

// Polls until the check holds, for at most the bound.
export async function eventually(check, boundMs = 10_000) {
  const deadline = Date.now() + boundMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('still not so after ' + boundMs + ' ms');
    await new Promise((done) => setTimeout(done, 50));
  }
}
