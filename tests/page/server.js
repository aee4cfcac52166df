// Test server for the page: serves src/, answers the page's shell messages over
// HTTP, and runs every command through one `tessaline-dispatch --serve` process.
// The dialogs have no window here, so the test scripts their answers.
'use strict';

const http = require('node:http');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const readline = require('node:readline');

const ROOT = path.resolve(__dirname, '..', '..');
const SRC_DIR = path.join(ROOT, 'src');
const DEFAULT_DISPATCH = path.join(ROOT, 'build', 'tessaline-dispatch');

// The page files and the picture types the program serves, from its configuration.
const APP_CONFIG = JSON.parse(fs.readFileSync(path.join(ROOT, 'config', 'app.json'), 'utf8'));
const TEXT_TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const PAGE_FILES = Object.fromEntries(
  APP_CONFIG.pageFiles.map((name) => ['/' + name, TEXT_TYPES[path.extname(name)] + '; charset=utf-8']),
);
const PICTURE_TYPES = Object.fromEntries(
  APP_CONFIG.security.localFileScope.map((ext) => ['.' + ext, 'image/' + (ext === 'jpg' ? 'jpeg' : ext)]),
);
// Answered here instead of by the harness, which has no window for their dialogs.
const DIALOG_COMMANDS = new Set(['open_image', 'save_project', 'load_project']);

// One harness process; requests go to it one at a time.
class Harness {
  constructor(executable) {
    this.executable = executable;
    this.child = null;
    this.queue = Promise.resolve();
    this.stderr = '';
  }

  start() {
    if (!fs.existsSync(this.executable)) {
      throw new Error('command harness not found: ' + this.executable);
    }
    const child = spawn(this.executable, ['--serve'], { stdio: ['pipe', 'pipe', 'pipe'] });
    child.stderr.on('data', (chunk) => {
      // Diagnostics only; keep the tail for failure reports.
      this.stderr = (this.stderr + chunk.toString()).slice(-20000);
    });
    child.on('exit', () => {
      if (this.child === child) this.child = null;
    });
    const lines = readline.createInterface({ input: child.stdout });
    this.lineWaiters = [];
    this.lineBuffer = [];
    lines.on('line', (line) => {
      const waiter = this.lineWaiters.shift();
      if (waiter) waiter.resolve(line);
      else this.lineBuffer.push(line);
    });
    lines.on('close', () => {
      for (const waiter of this.lineWaiters.splice(0)) waiter.reject(new Error('command harness exited'));
    });
    this.child = child;
  }

  nextLine() {
    if (this.lineBuffer.length) return Promise.resolve(this.lineBuffer.shift());
    if (!this.child) return Promise.reject(new Error('command harness exited'));
    return new Promise((resolve, reject) => this.lineWaiters.push({ resolve, reject }));
  }

  // Resolves to {events: [{event, payload}], ok, value | error}.
  request(command, args) {
    const run = async () => {
      if (!this.child) this.start();
      this.child.stdin.write(command + ' ' + JSON.stringify(args === undefined ? {} : args) + '\n');
      const events = [];
      for (;;) {
        const line = await this.nextLine();
        const space = line.indexOf(' ');
        const kind = space < 0 ? line : line.slice(0, space);
        const rest = space < 0 ? '' : line.slice(space + 1);
        if (kind === 'event') {
          const nameEnd = rest.indexOf(' ');
          events.push({ event: rest.slice(0, nameEnd), payload: JSON.parse(rest.slice(nameEnd + 1)) });
        } else if (kind === 'ok') {
          return { events, ok: true, value: JSON.parse(rest) };
        } else if (kind === 'err') {
          return { events, ok: false, error: JSON.parse(rest) };
        } else {
          throw new Error('unexpected harness line: ' + line.slice(0, 200));
        }
      }
    };
    const result = this.queue.then(run, run);
    this.queue = result.catch(() => {});
    return result;
  }

  stop() {
    if (this.child) {
      this.child.stdin.end();
      this.child = null;
    }
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function errorText(prefix, err) {
  return prefix + (err && err.message ? err.message : String(err));
}

class PageServer {
  constructor({ dispatchPath, srcDir } = {}) {
    // TESSALINE_PAGE_SRC serves another copy of the page, e.g. one with a fault put in.
    this.srcDir = srcDir || process.env.TESSALINE_PAGE_SRC || SRC_DIR;
    this.harness = new Harness(dispatchPath || process.env.TESSALINE_DISPATCH || DEFAULT_DISPATCH);
    this.tmpDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaline-page-'));
    this.reset();
  }

  // Forgets what one test scripted and saw.
  reset() {
    this.dialogAnswers = [];
    this.dialogRequests = [];
    this.invocations = [];
    this.openedUrls = [];
    this.writtenFiles = [];
    this.refusedWrites = [];
    this.admittedPaths = new Set();
    this.unknownRequests = [];
  }

  // Queues the answers of the next dialogs: a path, or null for a cancelled one.
  answerDialogs(...answers) {
    this.dialogAnswers.push(...answers);
  }

  nextDialogAnswer(request) {
    this.dialogRequests.push(request);
    return this.dialogAnswers.length ? this.dialogAnswers.shift() : null;
  }

  invocationsOf(command) {
    return this.invocations.filter((i) => i.command === command);
  }

  async start() {
    this.http = http.createServer((req, res) => {
      this.route(req, res).catch((err) => {
        res.writeHead(500, { 'content-type': 'text/plain' });
        res.end(String(err && err.stack ? err.stack : err));
      });
    });
    await new Promise((resolve) => this.http.listen(0, '127.0.0.1', resolve));
    this.url = 'http://127.0.0.1:' + this.http.address().port;
    return this;
  }

  async close() {
    this.harness.stop();
    if (this.http) {
      this.http.closeAllConnections();
      await new Promise((resolve) => this.http.close(resolve));
    }
    fs.rmSync(this.tmpDir, { recursive: true, force: true });
  }

  async route(req, res) {
    const url = new URL(req.url, 'http://localhost');
    if (req.method === 'POST' && url.pathname === '/__shell/message') {
      const message = JSON.parse(await readBody(req));
      const replies = await this.handleMessage(message);
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(replies));
      return;
    }
    if (req.method === 'GET' && url.pathname === '/__shell/file') {
      this.serveLocalFile(url.searchParams.get('path') || '', res);
      return;
    }
    if (req.method === 'GET' && url.pathname === '/__blank') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>blank</title>');
      return;
    }
    const pagePath = url.pathname === '/' ? '/index.html' : url.pathname;
    if (req.method === 'GET' && PAGE_FILES[pagePath]) {
      res.writeHead(200, { 'content-type': PAGE_FILES[pagePath], 'cache-control': 'no-store' });
      res.end(fs.readFileSync(path.join(this.srcDir, pagePath.slice(1))));
      return;
    }
    if (url.pathname === '/favicon.ico') {
      // Asked by the browser itself, never by the page.
      res.writeHead(204);
      res.end();
      return;
    }
    // The page loads nothing else; tests check that this list stays empty.
    this.unknownRequests.push(req.method + ' ' + req.url);
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('not found');
  }

  serveLocalFile(filePath, res) {
    const type = PICTURE_TYPES[path.extname(filePath).toLowerCase()];
    if (!type || !path.isAbsolute(filePath)) {
      res.writeHead(403, { 'content-type': 'text/plain' });
      res.end('refused');
      return;
    }
    fs.readFile(filePath, (err, data) => {
      if (err) {
        res.writeHead(404, { 'content-type': 'text/plain' });
        res.end('not found');
        return;
      }
      res.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' });
      res.end(data);
    });
  }

  async handleMessage(message) {
    const reply = (value) => [{ type: 'reply', id: message.id, ok: true, value: value === undefined ? null : value }];
    const fail = (error) => [{ type: 'reply', id: message.id, ok: false, error }];
    switch (message.type) {
      case 'invoke': {
        const record = { command: message.command, args: message.args, at: Date.now() };
        this.invocations.push(record);
        let outcome;
        if (DIALOG_COMMANDS.has(message.command)) {
          outcome = this.dialogCommand(message.command, message.args || {});
        } else {
          try {
            outcome = await this.harness.request(message.command, message.args);
          } catch (err) {
            outcome = { events: [], ok: false, error: errorText('harness failure: ', err) };
          }
        }
        record.outcome = outcome;
        record.answeredAt = Date.now();
        const events = (outcome.events || []).map((e) => ({ type: 'event', event: e.event, payload: e.payload }));
        return events.concat(outcome.ok ? reply(outcome.value) : fail(outcome.error));
      }
      case 'dialog.save': {
        const answer = this.nextDialogAnswer({ kind: 'save', options: message.options });
        if (typeof answer === 'string') this.admittedPaths.add(answer);
        return reply(answer);
      }
      case 'fs.writeTextFile': {
        if (!this.admittedPaths.has(message.path)) {
          this.refusedWrites.push(message.path);
          return fail('forbidden path: ' + message.path);
        }
        try {
          fs.writeFileSync(message.path, message.contents);
        } catch (err) {
          return fail(errorText('failed to write file: ', err));
        }
        this.writtenFiles.push(message.path);
        return reply(null);
      }
      case 'opener.openUrl':
        this.openedUrls.push(message.url);
        return reply(null);
      default:
        return fail('unknown message type: ' + message.type);
    }
  }

  // The three dialog commands as the program runs them, with the scripted answer
  // standing in for the dialog. Project files are written and read unchanged.
  dialogCommand(command, args) {
    const answer = this.nextDialogAnswer({ kind: command === 'save_project' ? 'save' : 'open', command, args });
    const chosen = typeof answer === 'string' ? answer : null;
    if (command === 'open_image') return { ok: true, value: chosen };
    if (chosen === null) return { ok: true, value: null };
    if (command === 'save_project') {
      try {
        fs.writeFileSync(chosen, String(args.content));
      } catch (err) {
        return { ok: false, error: errorText('Failed to write project file: ', err) };
      }
      return { ok: true, value: chosen };
    }
    try {
      return { ok: true, value: [chosen, fs.readFileSync(chosen, 'utf8')] };
    } catch (err) {
      return { ok: false, error: errorText('Failed to read project file: ', err) };
    }
  }
}

module.exports = { PageServer, ROOT };
