// A client of VelmorayNetworkBridge, as a desktop application would write it: one run of the
// bridge per call, and every answer classified through docs/answers.json alone.

import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';

const catalogueFile = new URL('../../docs/answers.json', import.meta.url);

// Time for the work beside the bounds the catalogue adds up: starting processes, copying files.
const defaultMarginMs = 5_000;
// The system waits for the user's approval without a bound: this client gives up after it.
const defaultApprovalTimeoutMs = 5 * 60_000;

// The catalogue of answers, with its placeholders filled for the bridge that is run.
export class AnswerCatalogue {
  constructor(document, { placeholders = {} } = {}) {
    this.document = document;
    this.values = new Map(
      Object.entries(document.placeholders).map(([name, placeholder]) => [name, placeholders[name] ?? placeholder.default]),
    );
    this.patterns = new Map();
    for (const entry of document.answers) {
      if (entry.match === 'pattern') this.patterns.set(entry.id, new RegExp(entry.pattern));
    }
  }

  static load({ file = catalogueFile, placeholders } = {}) {
    return new AnswerCatalogue(JSON.parse(readFileSync(file, 'utf8')), { placeholders });
  }

  filled(text) {
    let out = text;
    for (const [name, value] of this.values) out = out.split(`{${name}}`).join(value);
    return out;
  }

  // What an error means: the first entry of its kind that matches, else the fallback.
  classify({ error, errorDomain, errorCode }) {
    const system = errorDomain !== undefined;
    for (const entry of this.document.answers) {
      if (entry.kind !== (system ? 'system-error' : 'bridge-check')) continue;
      if (system && (entry.domain !== errorDomain || (entry.code !== undefined && entry.code !== errorCode))) continue;
      const groups = this.#match(entry, error);
      if (!groups) continue;
      let answerClass = entry.class;
      const by = entry.classByGroup;
      if (by && groups[by.group] !== undefined && by.classes[groups[by.group]]) answerClass = by.classes[groups[by.group]];
      let cause;
      if (entry.cause && groups[entry.cause.domain] !== undefined) {
        cause = this.classify({
          error: groups[entry.cause.description],
          errorDomain: groups[entry.cause.domain],
          errorCode: Number(groups[entry.cause.code]),
        });
      }
      return { id: entry.id, class: answerClass, kind: entry.kind, meaning: entry.meaning, groups, cause };
    }
    const fallback = this.document.fallback[system ? 'systemError' : 'bridgeCheck'];
    return { id: fallback.id, class: fallback.class, kind: system ? 'system-error' : 'bridge-check', meaning: fallback.meaning, groups: {} };
  }

  // The named groups of a pattern, {} for the other matches, null when the entry does not match.
  #match(entry, error) {
    switch (entry.match) {
      case 'exact':
        return error === this.filled(entry.text) ? {} : null;
      case 'prefix':
        return error.startsWith(this.filled(entry.text)) ? {} : null;
      case 'pattern': {
        const found = this.patterns.get(entry.id).exec(error);
        if (!found) return null;
        return Object.fromEntries(Object.entries(found.groups ?? {}).filter(([, value]) => value !== undefined));
      }
      default:
        return {};
    }
  }

  notice(line) {
    return this.document.notices.find((notice) => notice.text === line);
  }

  lostAnswer() {
    return this.document.fallback.lostAnswer;
  }

  // The longest a command can take, not counting a wait for the user's approval.
  boundMs(command) {
    const bound = this.document.commands[command];
    return bound ? bound.longestSeconds * 1000 : 0;
  }
}

// An answer with "ok": false, classified.
export class AnswerError extends Error {
  constructor(command, answer, classified) {
    super(answer.error);
    this.name = 'AnswerError';
    this.command = command;
    this.id = classified.id;
    this.class = classified.class;
    this.kind = classified.kind;
    this.meaning = classified.meaning;
    this.groups = classified.groups;
    this.cause = classified.cause;
    this.stage = answer.stage;
    this.domain = answer.errorDomain;
    this.code = answer.errorCode;
  }
}

// A run that ended without its one answer line. What the bridge did before stays done.
export class LostAnswerError extends Error {
  constructor(command, reason, details, lost) {
    super(`${command}: no answer (${reason})`);
    this.name = 'LostAnswerError';
    this.command = command;
    this.reason = reason; // 'deadline', 'approval-deadline', 'aborted', 'no-answer' or 'malformed'
    this.id = lost.id;
    this.class = lost.class;
    this.meaning = lost.meaning;
    Object.assign(this, details); // exitCode, signal
  }
}

// The status report of install-profile, start, stop and status.
export class StatusReport {
  constructor(result, stage) {
    this.status = result.status;
    this.statusCode = result.statusCode;
    this.installed = result.installed;
    this.enabled = result.enabled;
    this.diagnostics = result.diagnostics;
    this.stage = stage;
  }

  get connected() {
    return this.status === 'connected';
  }
}

export class Bridge {
  // path: the bridge inside the app bundle. env: its environment (the simulated system's root).
  constructor({ path, catalogue = AnswerCatalogue.load(), env = process.env, marginMs = defaultMarginMs } = {}) {
    if (!path) throw new TypeError('the path of the bridge is needed');
    this.path = path;
    this.catalogue = catalogue;
    this.env = env;
    this.marginMs = marginMs;
  }

  async status(options) {
    return this.#report(await this.run('status', {}, options));
  }

  // onApprovalRequired is called once the system waits for the user; the wait ends after
  // approvalTimeoutMs, and the request stays waiting for the user.
  async installProfile(request = {}, options = {}) {
    return this.#report(await this.run('install-profile', request, options));
  }

  async start(runtimeConfig, options) {
    return this.#report(await this.run('start', { runtimeConfig }, options));
  }

  async stop(options) {
    return this.#report(await this.run('stop', {}, options));
  }

  async readLog(type, options) {
    return (await this.run('read-log', { type }, options)).result.log;
  }

  async clearLog(type, options) {
    await this.run('clear-log', { type }, options);
  }

  // One run: the request on standard input, the answer line on standard output. Resolves with the
  // success answer; rejects with AnswerError or LostAnswerError.
  run(command, request = {}, { signal, deadlineMs, onApprovalRequired, approvalTimeoutMs = defaultApprovalTimeoutMs } = {}) {
    const bound = deadlineMs ?? this.catalogue.boundMs(command) + this.marginMs;
    return new Promise((resolve, reject) => {
      const child = spawn(this.path, [command], { env: this.env, stdio: ['pipe', 'pipe', 'pipe'] });
      const out = [];
      let errorText = '';
      let ended = null; // why this client ended the run
      let approvalAsked = false;

      const kill = (reason) => {
        if (ended) return;
        ended = reason;
        child.kill('SIGKILL');
      };
      let timer = setTimeout(() => kill('deadline'), bound);
      const onAbort = () => kill('aborted');
      if (signal?.aborted) onAbort();
      signal?.addEventListener('abort', onAbort, { once: true });

      child.stdout.on('data', (chunk) => out.push(chunk));
      child.stderr.setEncoding('utf8');
      child.stderr.on('data', (chunk) => {
        errorText += chunk;
        let end;
        while ((end = errorText.indexOf('\n')) >= 0) {
          const notice = this.catalogue.notice(errorText.slice(0, end));
          errorText = errorText.slice(end + 1);
          if (notice?.id !== 'approval-required' || approvalAsked) continue;
          approvalAsked = true;
          // From now on the user decides: the application's own bound, then the rest of the command.
          clearTimeout(timer);
          timer = setTimeout(() => kill('approval-deadline'), approvalTimeoutMs + bound);
          onApprovalRequired?.(notice);
        }
      });
      // A bridge that ends before it read its input must not take the caller down.
      child.stdin.on('error', () => {});
      child.stdin.end(JSON.stringify(request));

      child.on('error', (problem) => {
        clearTimeout(timer);
        signal?.removeEventListener('abort', onAbort);
        reject(problem);
      });
      child.on('close', (exitCode, exitSignal) => {
        clearTimeout(timer);
        signal?.removeEventListener('abort', onAbort);
        const lost = (reason) =>
          reject(new LostAnswerError(command, reason, { exitCode, signal: exitSignal }, this.catalogue.lostAnswer()));
        if (ended) return lost(ended);
        const text = Buffer.concat(out).toString('utf8');
        if (text === '') return lost('no-answer');
        if (!text.endsWith('\n') || text.indexOf('\n') !== text.length - 1) return lost('malformed');
        let answer;
        try {
          answer = JSON.parse(text);
        } catch {
          return lost('malformed');
        }
        if (answer.ok === true && exitCode === 0) return resolve(answer);
        if (answer.ok === false && exitCode === 1 && typeof answer.error === 'string') {
          return reject(new AnswerError(command, answer, this.catalogue.classify(answer)));
        }
        return lost('malformed');
      });
    });
  }

  #report(answer) {
    return new StatusReport(answer.result, answer.stage);
  }
}
