// The example client against the simulated system: each test has a root of its own, so they run
// side by side, and the two 20 s waits overlap.

import assert from 'node:assert/strict';
import { chmodSync, existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { AnswerError, LostAnswerError, StatusReport } from '../velmoray-bridge.js';
import { SimulatedSystem, eventually } from './simulated-system.js';

const runtimeConfig = { server: 'vpn.example.net', privateKey: 'not for any log' };

async function failureOf(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  return assert.fail('it succeeded');
}

// A fresh simulated system for the body, reset and removed afterwards.
async function withSystem(body) {
  const system = new SimulatedSystem();
  try {
    return await body(system);
  } finally {
    system.close();
  }
}

describe('the example client', { concurrency: true, timeout: 300_000 }, () => {
  it('runs a session and gives typed results', () =>
    withSystem(async ({ bridge }) => {
      const installed = await bridge.installProfile({ configRevision: 3 });
      assert.ok(installed instanceof StatusReport);
      assert.deepEqual([installed.installed, installed.enabled, installed.status], [true, true, 'disconnected']);
      assert.equal(installed.stage, 'reload-preferences');

      const started = await bridge.start(runtimeConfig);
      assert.ok(started.connected);
      assert.equal(started.diagnostics.configRevision, 3);
      assert.ok((await bridge.readLog('tun')).includes('the tunnel is up'));
      assert.equal(await bridge.clearLog('tun'), undefined);
      assert.equal(await bridge.readLog('tun'), '');
      const stopped = await bridge.stop();
      assert.equal(stopped.status, 'disconnected');
    }));

  it('installs with the approval the application gives', () =>
    withSystem(async (system) => {
      system.sim('extension', 'policy', 'approval');
      const asked = [];
      const installed = await system.bridge.installProfile(
        {},
        { onApprovalRequired: (notice) => asked.push(notice.id) && system.sim('extension', 'approve') },
      );
      assert.deepEqual(asked, ['approval-required']);
      assert.equal(installed.installed, true);
      assert.equal(system.sim('extension').activated.length, 1);
    }));

  it('takes a denied approval for the user to act on', () =>
    withSystem(async (system) => {
      system.sim('extension', 'policy', 'approval');
      const error = await failureOf(
        system.bridge.installProfile({}, { onApprovalRequired: () => system.sim('extension', 'deny') }),
      );
      assert.ok(error instanceof AnswerError);
      assert.deepEqual(
        [error.id, error.class, error.stage, error.domain, error.code],
        ['activation-denied', 'user-action', 'activate-system-extension', 'OSSystemExtensionErrorDomain', 13],
      );
    }));

  it('stops waiting for an approval at its own bound, and the request stays waiting', () =>
    withSystem(async (system) => {
      system.sim('extension', 'policy', 'approval');
      const error = await failureOf(system.bridge.installProfile({}, { approvalTimeoutMs: 200, deadlineMs: 5_000 }));
      assert.ok(error instanceof LostAnswerError);
      assert.deepEqual([error.reason, error.id, error.class], ['approval-deadline', 'lost-answer', 'timed-out']);
      assert.equal(system.sim('extension').pending.identifier, 'com.velmoray.network.PacketTunnel');
      // The user approves later: the next install finds the extension activated.
      system.sim('extension', 'approve');
      system.sim('extension', 'policy', 'complete');
      assert.equal((await system.bridge.installProfile()).installed, true);
    }));

  it('reports a start the provider failed, with its account and the system error', () =>
    withSystem(async (system) => {
      await system.bridge.installProfile();
      system.sim('provider', 'fail-start', 'TLS handshake failed');
      const error = await failureOf(system.bridge.start(runtimeConfig));
      assert.ok(error instanceof AnswerError);
      assert.deepEqual([error.id, error.class, error.kind], ['startup-failure', 'tunnel-failed', 'bridge-check']);
      assert.equal(error.groups.statusName, 'disconnected');
      assert.equal(error.groups.phase, 'starting');
      assert.equal(error.groups.providerError, 'TLS handshake failed');
      assert.deepEqual([error.cause.id, error.cause.class], ['provider-start-failed', 'tunnel-failed']);
      const status = await system.bridge.status();
      assert.equal(status.diagnostics.lastError, 'TLS handshake failed');
    }));

  it('takes a start the system refused without a reason for a retry', () =>
    withSystem(async (system) => {
      await system.bridge.installProfile();
      system.sim('fault', 'start-tunnel', 'refuse', '--times', '1');
      const error = await failureOf(system.bridge.start(runtimeConfig));
      assert.ok(error instanceof AnswerError);
      assert.deepEqual([error.id, error.class, error.domain, error.code], ['start-refused', 'retry', 'NEVPNErrorDomain', 1]);
      // As its class says: the next one goes through.
      assert.ok((await system.bridge.start(runtimeConfig)).connected);
    }));

  it('reports a provider that crashed, and one that hangs', () =>
    withSystem(async (system) => {
      await system.bridge.installProfile();
      assert.ok((await system.bridge.start(runtimeConfig)).connected);
      system.sim('provider', 'hang');
      const silent = await failureOf(system.bridge.readLog('tun'));
      assert.deepEqual([silent.id, silent.class], ['log-not-returned', 'retry']);
      system.sim('provider', 'crash');
      assert.equal((await system.bridge.status()).status, 'disconnected');
      system.sim('tunnel', 'script', '1', '2', '1');
      const error = await failureOf(system.bridge.start(runtimeConfig));
      assert.deepEqual([error.id, error.class, error.groups.statusName], ['startup-failure', 'tunnel-failed', 'disconnected']);
      assert.deepEqual([error.cause.id, error.cause.class], ['provider-exited', 'tunnel-failed']);
    }));

  it('tells a start that timed out from one that failed', () =>
    withSystem(async (system) => {
      await system.bridge.installProfile();
      system.sim('tunnel', 'script', '2');
      const error = await failureOf(system.bridge.start(runtimeConfig));
      assert.deepEqual([error.id, error.class], ['startup-failure', 'timed-out']);
      assert.deepEqual([error.groups.statusName, error.groups.statusCode], ['connecting', '2']);
    }));

  it('reports a stop that never disconnects as timed out', () =>
    withSystem(async (system) => {
      await system.bridge.installProfile();
      system.sim('tunnel', 'script', '3');
      const error = await failureOf(system.bridge.stop());
      assert.deepEqual([error.id, error.class, error.message], ['status-timeout', 'timed-out', 'Timed out waiting for VPN status 1; got 3']);
      assert.deepEqual(error.groups, { expected: '1', current: '3' });
    }));

  it('loses an answer when the run is cut off, and the start is carried out all the same', () =>
    withSystem(async (system) => {
      await system.bridge.installProfile();
      const abort = new AbortController();
      const starting = system.bridge.start(runtimeConfig, { signal: abort.signal });
      // Once the provider has its start options, the start is the system's to carry out.
      await eventually(() => existsSync(join(system.root, 'provider-logs', 'tun.log')));
      abort.abort();
      const error = await failureOf(starting);
      assert.ok(error instanceof LostAnswerError);
      assert.deepEqual([error.reason, error.class, error.signal], ['aborted', 'timed-out', 'SIGKILL']);
      // As the catalogue says of a lost answer: ask status.
      await eventually(async () => (await system.bridge.status()).connected);
    }));

  it('tells the three meanings of NEVPNErrorDomain 5 apart', { concurrency: true }, async (t) => {
    const cases = [
      {
        name: 'the store is locked',
        id: 'store-locked',
        class: 'retry',
        async run(system) {
          // A status of a root that does not exist yet makes none; an installation does.
          await system.bridge.installProfile();
          const holder = await system.hold('store', 30);
          try {
            return await failureOf(system.bridge.installProfile());
          } finally {
            await holder.stop();
          }
        },
      },
      {
        name: 'the root is writable by others',
        id: 'root-refused',
        class: 'fix-setup',
        async run(system) {
          await system.bridge.installProfile();
          chmodSync(system.root, 0o777);
          try {
            return await failureOf(system.bridge.status());
          } finally {
            chmodSync(system.root, 0o700);
          }
        },
      },
      {
        name: 'the store cannot be read',
        id: 'store-unreadable',
        class: 'fix-setup',
        async run(system) {
          await system.bridge.installProfile();
          writeFileSync(join(system.root, 'preferences.json'), 'not JSON', { mode: 0o600 });
          return failureOf(system.bridge.status());
        },
      },
    ];
    await Promise.all(
      cases.map((c) =>
        t.test(c.name, { skip: c.skip }, () =>
          withSystem(async (system) => {
            const error = await c.run(system);
            assert.ok(error instanceof AnswerError);
            assert.deepEqual([error.domain, error.code], ['NEVPNErrorDomain', 5]);
            assert.deepEqual([error.id, error.class], [c.id, c.class]);
          }),
        ),
      ),
    );
  });

  it("classifies the bridge's own checks", () =>
    withSystem(async ({ bridge }) => {
      const before = await failureOf(bridge.start(runtimeConfig));
      assert.deepEqual([before.id, before.class, before.stage], ['profile-not-installed', 'fix-setup', 'load-all-preferences']);
      await bridge.installProfile();
      const cases = [
        [() => bridge.run('start', { runtimeConfig: 'not an object' }), 'runtime-config-missing', 'report-bug'],
        [() => bridge.readLog('journal'), 'invalid-log-type', 'report-bug'],
        [() => bridge.run('connect'), 'unknown-command', 'report-bug'],
        [() => bridge.run('status', ['an array']), 'input-not-object', 'report-bug'],
        [() => bridge.readLog('tun'), 'session-not-running', 'tunnel-failed'],
      ];
      for (const [run, id, answerClass] of cases) {
        const error = await failureOf(run());
        assert.ok(error instanceof AnswerError, String(error));
        assert.deepEqual([error.id, error.class], [id, answerClass]);
      }
    }));
});
