// lumora mcp driven by the official MCP clients (revision 2025-11-25 through
// @modelcontextprotocol/sdk, 2026-07-28 through @modelcontextprotocol/client),
// and by raw protocol lines, against build/lumora-emulator.
//
//   node --test tests/mcp/mcp.test.mjs   (LUMORA_BUILD_DIR names the build tree)

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, existsSync, rmSync, statSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client as LegacyClient } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport as LegacyStdio } from '@modelcontextprotocol/sdk/client/stdio.js';
import { Client as ModernClient } from '@modelcontextprotocol/client';
import { StdioClientTransport as ModernStdio } from '@modelcontextprotocol/client/stdio';

const here = dirname(fileURLToPath(import.meta.url));
const build = resolve(process.env.LUMORA_BUILD_DIR ?? join(here, '../../build'));
const lumora = join(build, 'lumora');
const emulatorBinary = join(build, 'lumora-emulator');
for (const binary of [lumora, emulatorBinary]) {
  if (!existsSync(binary)) throw new Error(`${binary} is missing: build first`);
}

const TOOLS = ['list_models', 'get_model', 'generate', 'wait_task', 'get_task', 'list_tasks',
  'generate_image'];
const MODEL = 'seedance_2_0';

const cleanups = [];
after(async () => {
  for (const clean of cleanups.reverse()) await clean();
});

// An emulator whose tasks take `taskSeconds`, and a logged-in HOME pointed at it.
async function world(taskSeconds, flags = []) {
  const root = mkdtempSync(join(tmpdir(), 'lumora-mcp-'));
  const emulator = spawn(emulatorBinary, ['--port', '0', '--quiet', '--auto-approve',
    '--task-seconds', String(taskSeconds), '--state-dir', join(root, 'emulator'), ...flags],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  const address = await new Promise((done, fail) => {
    let text = '';
    emulator.stdout.on('data', (chunk) => {
      text += chunk;
      const newline = text.indexOf('\n');
      if (newline >= 0) done(text.slice(0, newline).trim());
    });
    emulator.on('exit', () => fail(new Error('the emulator ended before printing its address')));
  });
  cleanups.push(() => {
    emulator.kill('SIGTERM');
    rmSync(root, { recursive: true, force: true });
  });
  const env = {
    PATH: process.env.PATH,
    HOME: join(root, 'home'),
    XDG_STATE_HOME: join(root, 'state'),
    LUMORA_NO_KEYCHAIN: '1',
    LUMORA_BASE_URL: address,
    LUMORA_MODELS_URL: address,
    LUMORA_GENERATION_URL: address,
    LUMORA_VASKIR_PROXY_URL: address,
    LUMORA_VENTARO_URL: address,
    // Anything not routed to the emulator meets a dead proxy.
    http_proxy: 'http://127.0.0.1:1',
    https_proxy: 'http://127.0.0.1:1',
    HTTPS_PROXY: 'http://127.0.0.1:1',
    no_proxy: '127.0.0.1',
    NO_PROXY: '127.0.0.1',
  };
  const login = spawnSync(lumora, ['auth', 'login'], { env, encoding: 'utf8', timeout: 60000 });
  assert.equal(login.status, 0, login.stdout + login.stderr);
  const counts = async () => (await fetch(`${address}/emulator/counts`)).json();
  return { root, address, env, counts };
}

async function legacyClient(w, args = []) {
  const client = new LegacyClient({ name: 'lumora-tests', version: '1.0.0' });
  const transport = new LegacyStdio({ command: lumora, args: ['mcp', ...args], env: w.env, stderr: 'pipe' });
  transport.stderr?.on('data', () => {});
  await client.connect(transport);
  cleanups.push(() => client.close());
  // Listing the tools makes the client check every result against its outputSchema.
  await client.listTools();
  return client;
}

async function modernClient(w, args = []) {
  const client = new ModernClient({ name: 'lumora-tests', version: '1.0.0' },
    { versionNegotiation: { mode: { pin: '2026-07-28' } } });
  const transport = new ModernStdio({ command: lumora, args: ['mcp', ...args], env: w.env, stderr: 'pipe' });
  transport.stderr?.on('data', () => {});
  await client.connect(transport);
  cleanups.push(() => client.close());
  // Listing the tools makes the client check every result against its outputSchema.
  await client.listTools();
  return client;
}

// lumora mcp spoken to line by line: send() writes messages, next() reads
// the next one (its id or method given), and every line must be JSON.
function rawServer(w, args = []) {
  const child = spawn(lumora, ['mcp', ...args], { env: w.env, stdio: ['pipe', 'pipe', 'pipe'] });
  let text = '';
  const messages = [];
  const waiters = [];
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  child.stdout.on('data', (chunk) => {
    text += chunk;
    for (let newline; (newline = text.indexOf('\n')) >= 0;) {
      const line = text.slice(0, newline);
      text = text.slice(newline + 1);
      messages.push(JSON.parse(line));  // a non-JSON byte on stdout fails the test here
      for (const waiter of [...waiters]) waiter();
    }
  });
  const exited = new Promise((done) => child.on('exit', (code, signal) => done({ code, signal })));
  cleanups.push(() => { if (child.exitCode === null) child.kill('SIGKILL'); });
  const server = {
    child,
    messages,
    exited,
    stderr: () => stderr,
    send(message) { child.stdin.write((typeof message === 'string' ? message : JSON.stringify(message)) + '\n'); },
    next(match, timeoutMs = 30000) {
      const find = () => messages.findIndex(match);
      return new Promise((done, fail) => {
        const check = () => {
          const i = find();
          if (i < 0) return false;
          waiters.splice(waiters.indexOf(check), 1);
          clearTimeout(timer);
          done(messages.splice(i, 1)[0]);
          return true;
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(check), 1);
          fail(new Error(`no matching message; got ${JSON.stringify(messages)}; stderr ${stderr}`));
        }, timeoutMs);
        waiters.push(check);
        check();
      });
    },
    answer(id, timeoutMs) { return server.next((m) => m.id === id && !m.method, timeoutMs); },
    initialize() {
      server.send({ jsonrpc: '2.0', id: 'init', method: 'initialize',
        params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
      server.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
      return server.answer('init');
    },
  };
  return server;
}

function callParams(name, args, progressToken) {
  const params = { name, arguments: args };
  if (progressToken !== undefined) params._meta = { progressToken };
  return params;
}

const structured = (result) => {
  assert.ok(!result.isError, JSON.stringify(result.content));
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
};
const errorText = (result) => {
  assert.equal(result.isError, true, JSON.stringify(result));
  return result.content.map((c) => c.text ?? '').join('\n');
};

const fast = world(2);

test('both revisions list the tools in order and describe models', async () => {
  const w = await fast;
  for (const client of [await legacyClient(w), await modernClient(w)]) {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), TOOLS);
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, 'object');
      assert.equal(tool.outputSchema.type, 'object');
      const paid = tool.name === 'generate' || tool.name === 'generate_image';
      assert.equal(tool.annotations.readOnlyHint, !paid, tool.name);
      if (paid) {
        assert.equal(tool.annotations.idempotentHint, false);
        assert.match(tool.description, /costs money/);
      }
    }
    const list = structured(await client.callTool({ name: 'list_models', arguments: {} }));
    assert.ok(list.models.some((m) => m.id === MODEL), JSON.stringify(list.models.map((m) => m.id)));
    const videos = structured(await client.callTool({ name: 'list_models', arguments: { category: 'video' } }));
    assert.ok(videos.models.length > 0 && videos.models.every((m) => /video/i.test(m.type)));

    const model = structured(await client.callTool({ name: 'get_model', arguments: { model_id: MODEL } }));
    const schema = model.params_schema;
    assert.deepEqual(schema.required, ['prompt']);
    assert.deepEqual(schema.properties.duration, {
      type: 'integer', description: 'Length of the video in seconds', default: 5,
      minimum: 2, maximum: 12, examples: [5],
    });
    assert.deepEqual(schema.properties.resolution.enum, ['480p', '720p', '1080p']);
    assert.ok(model.usage_notes.length > 0);
    const missing = await client.callTool({ name: 'get_model', arguments: { model_id: 'no_such_model' } });
    assert.match(errorText(missing), /no_such_model/);
  }
});

test('generate waits with progress and saves the outputs', async () => {
  const w = await fast;
  const client = await legacyClient(w);
  const progress = [];
  const dir = join(w.root, 'saved');
  const result = await client.callTool(
    { name: 'generate', arguments: { model_id: MODEL, params: { prompt: 'a cat', duration: 3 }, save_dir: dir } },
    undefined, { onprogress: (p) => progress.push(p) });
  const task = structured(result);
  assert.equal(task.status, 'completed');
  assert.equal(task.model, MODEL);
  assert.ok(progress.length >= 1);
  for (let i = 1; i < progress.length; ++i) assert.ok(progress[i].progress > progress[i - 1].progress);
  assert.ok(progress.every((p) => p.message.includes(task.task_id)), JSON.stringify(progress));
  assert.ok(task.outputs.length >= 1);
  for (const output of task.outputs) {
    const data = readFileSync(output.path);
    assert.equal(output.bytes, data.length);
    assert.equal(output.sha256, createHash('sha256').update(data).digest('hex'));
    assert.ok(output.path.startsWith(dir));
  }
  // The journal knows it, and get_task reads it back.
  const tasks = structured(await client.callTool({ name: 'list_tasks', arguments: {} })).tasks;
  assert.equal(tasks[0].task_id, task.task_id);
  assert.equal(tasks[0].status, 'completed');
  const again = structured(await client.callTool({ name: 'get_task', arguments: { task_id: task.task_id } }));
  assert.equal(again.status, 'completed');
});

test('a task still running comes back by ID, and wait_task picks it up (2026-07-28)', async () => {
  const w = await world(4);
  const client = await modernClient(w);
  const first = structured(await client.callTool(
    { name: 'generate', arguments: { model_id: MODEL, params: { prompt: 'slow' }, wait_seconds: 1 } }));
  assert.equal(first.status, 'running');
  const done = structured(await client.callTool(
    { name: 'wait_task', arguments: { task_id: first.task_id, wait_seconds: 20 } }));
  assert.equal(done.status, 'completed');
  assert.equal((await w.counts()).created, 1);
});

test('a cancel ends the wait only; the task stays for wait_task', async () => {
  const w = await world(5);
  const server = rawServer(w);
  await server.initialize();
  server.send({ jsonrpc: '2.0', id: 7, method: 'tools/call',
    params: callParams('generate', { model_id: MODEL, params: { prompt: 'cancel me' } }, 'tok') });
  const note = await server.next((m) => m.method === 'notifications/progress');
  assert.equal(note.params.progressToken, 'tok');
  const taskId = note.params.message.match(/task (\S+):/)[1];
  server.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 7, reason: 'test' } });
  server.send({ jsonrpc: '2.0', id: 8, method: 'tools/call',
    params: callParams('wait_task', { task_id: taskId, wait_seconds: 30 }) });
  const waited = await server.answer(8);
  assert.equal(waited.result.structuredContent.status, 'completed');
  await new Promise((r) => setTimeout(r, 1500));
  assert.deepEqual(server.messages.filter((m) => m.id === 7 || m.params?.progressToken === 'tok'), []);
  assert.equal((await w.counts()).created, 1);
  server.child.stdin.end();
  assert.equal((await server.exited).code, 0);
});

test('the same request_id creates one task, across a restart too', async () => {
  const w = await fast;
  const before = (await w.counts()).created;
  const args = { model_id: MODEL, params: { prompt: 'once' }, request_id: 'req-42', wait_seconds: 0 };
  const a = await legacyClient(w);
  const first = structured(await a.callTool({ name: 'generate', arguments: args }));
  assert.equal(first.reused, false);
  const second = structured(await a.callTool({ name: 'generate', arguments: args }));
  assert.equal(second.task_id, first.task_id);
  assert.equal(second.reused, true);
  await a.close();
  const b = await modernClient(w);
  const third = structured(await b.callTool({ name: 'generate', arguments: { ...args, wait_seconds: 20 } }));
  assert.equal(third.task_id, first.task_id);
  assert.equal(third.status, 'completed');
  assert.equal((await w.counts()).created, before + 1);
});

test('ten generate calls at once are all answered', async () => {
  const w = await fast;
  const before = (await w.counts()).created;
  const client = await modernClient(w);
  const started = Date.now();
  const results = await Promise.all(Array.from({ length: 10 }, (_, i) => client.callTool(
    { name: 'generate', arguments: { model_id: MODEL, params: { prompt: `cat ${i}` } } })));
  const tasks = results.map(structured);
  assert.ok(tasks.every((t) => t.status === 'completed'));
  assert.equal(new Set(tasks.map((t) => t.task_id)).size, 10);
  assert.ok(Date.now() - started < 15000, `took ${Date.now() - started} ms`);
  assert.equal((await w.counts()).created, before + 10);
});

test('a long wait does not hold up list_models', async () => {
  const w = await world(20);
  const client = await legacyClient(w);
  const notes = [];
  const wait = client.callTool(
    { name: 'generate', arguments: { model_id: MODEL, params: { prompt: 'long' }, wait_seconds: 12 } },
    undefined, { onprogress: () => notes.push(Date.now()) });
  const started = Date.now();
  structured(await client.callTool({ name: 'list_models', arguments: {} }));
  assert.ok(Date.now() - started < 3000, `list_models took ${Date.now() - started} ms`);
  assert.equal(structured(await wait).status, 'running');
  // Progress goes out at least every 5 s while the wait lasts.
  assert.ok(notes.length >= 3, `${notes.length} progress notifications in 12 s`);
  for (let i = 1; i < notes.length; ++i) assert.ok(notes[i] - notes[i - 1] <= 5500);
});

test('generate_image saves the pictures and links them', async () => {
  const w = await fast;
  const client = await legacyClient(w);
  const dir = join(w.root, 'pictures');
  for (const [args, where] of [[{ prompt: 'a blue cat', save_dir: dir }, dir],
    [{ prompt: 'a red cat' }, join(w.env.XDG_STATE_HOME, 'lumora', 'outputs')]]) {
    const result = await client.callTool({ name: 'generate_image', arguments: args });
    const { images } = structured(result);
    assert.ok(images.length >= 1);
    const links = result.content.filter((c) => c.type === 'resource_link');
    assert.equal(links.length, images.length);
    for (const [i, image] of images.entries()) {
      assert.ok(image.path.startsWith(where + '/'), image.path);
      assert.equal(links[i].uri, image.uri);
      assert.equal(fileURLToPath(image.uri), image.path);
      const data = readFileSync(image.path);
      assert.equal(image.bytes, data.length);
      assert.equal(image.sha256, createHash('sha256').update(data).digest('hex'));
      assert.match(image.mime_type, /^image\//);
    }
    const inline = result.content.filter((c) => c.type === 'image');
    assert.equal(inline.length, images.filter((i) => i.bytes <= 256 * 1024).length);
    for (const picture of inline) assert.ok(Buffer.from(picture.data, 'base64').length <= 256 * 1024);
  }
});

test('invalid params are refused before anything is paid for', async () => {
  const w = await fast;
  const before = (await w.counts()).created;
  const client = await modernClient(w);
  const cases = [
    [{ prompt: 'x', resolution: '4k' }, /480p, 720p, 1080p/],
    [{ prompt: 'x', duratoin: 5 }, /duration/],
    [{ prompt: 'x', duration: 99 }, /duration/],
    [{}, /prompt/],
  ];
  for (const [params, expected] of cases) {
    const result = await client.callTool({ name: 'generate', arguments: { model_id: MODEL, params } });
    assert.match(errorText(result), expected);
  }
  const bad = await client.callTool({ name: 'generate', arguments: { model_id: MODEL, params: 'prompt=x' } });
  assert.match(errorText(bad), /params/);
  const wait = await client.callTool({ name: 'wait_task', arguments: { task_id: 'x', wait_seconds: 51 } });
  assert.match(errorText(wait), /wait_seconds/);
  await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), /-32602|no_such_tool/);
  assert.equal((await w.counts()).created, before);
});

test('--max-tasks refuses paid work past the limit', async () => {
  const w = await fast;
  const before = (await w.counts()).created;
  const client = await legacyClient(w, ['--max-tasks', '1']);
  structured(await client.callTool({ name: 'generate', arguments: { model_id: MODEL, params: { prompt: 'one' }, wait_seconds: 0 } }));
  for (const [name, args] of [['generate', { model_id: MODEL, params: { prompt: 'two' } }], ['generate_image', { prompt: 'three' }]]) {
    assert.match(errorText(await client.callTool({ name, arguments: args })), /--max-tasks 1/);
  }
  assert.equal((await w.counts()).created, before + 1);
});

test('bad lines get errors and the server goes on', async () => {
  const w = await fast;
  const server = rawServer(w);
  server.send('{not json');
  assert.equal((await server.next((m) => m.error?.code === -32700)).id, null);
  server.send('[1,2]');
  await server.next((m) => m.error?.code === -32600);
  server.send({ jsonrpc: '2.0', id: 1, method: 'tools/list' });  // before any handshake
  assert.equal((await server.answer(1)).error.code, -32602);
  await server.initialize();
  server.send({ jsonrpc: '2.0', id: 2, method: 'resources/list' });
  assert.equal((await server.answer(2)).error.code, -32601);
  server.send({ jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'nope' } });
  assert.equal((await server.answer(3)).error.code, -32602);
  server.send({ jsonrpc: '2.0', id: 4, method: 'tools/call', params: { name: 'get_task', arguments: [] } });
  assert.equal((await server.answer(4)).error.code, -32602);
  // A message over 16 MiB is refused; the next one is served.
  const huge = '{"jsonrpc":"2.0","id":5,"method":"ping","params":{"pad":"' + 'x'.repeat(17 << 20) + '"}}';
  server.send(huge);
  server.send({ jsonrpc: '2.0', id: 6, method: 'ping' });
  const refused = await server.next((m) => m.error && m.id === null && /16 MiB/.test(m.error.message));
  assert.equal(refused.error.code, -32600);
  assert.deepEqual((await server.answer(6)).result, {});
  assert.equal(server.messages.filter((m) => m.id === 5).length, 0);
  // The per-request revision: an unknown version is told the supported ones.
  server.send({ jsonrpc: '2.0', id: 7, method: 'server/discover',
    params: { _meta: { 'io.modelcontextprotocol/protocolVersion': '2099-01-01', 'io.modelcontextprotocol/clientCapabilities': {} } } });
  const unsupported = await server.answer(7);
  assert.equal(unsupported.error.code, -32022);
  assert.deepEqual(unsupported.error.data.supported, ['2026-07-28', '2025-11-25']);
  server.child.stdin.end();
  assert.equal((await server.exited).code, 0);
});

test('the end of input mid-wait ends the server; the task stays in the journal', async () => {
  const w = await world(30);
  const server = rawServer(w);
  await server.initialize();
  server.send({ jsonrpc: '2.0', id: 1, method: 'tools/call',
    params: callParams('generate', { model_id: MODEL, params: { prompt: 'left behind' } }, 1) });
  const note = await server.next((m) => m.method === 'notifications/progress');
  const taskId = note.params.message.match(/task (\S+):/)[1];
  const started = Date.now();
  server.child.stdin.end();
  const { code } = await server.exited;
  assert.equal(code, 0);
  assert.ok(Date.now() - started < 3000);
  const journal = readFileSync(join(w.env.XDG_STATE_HOME, 'lumora', 'tasks.jsonl'), 'utf8');
  assert.ok(journal.includes(taskId));
  assert.match(server.stderr(), new RegExp(`lumora task wait ${taskId}`));
});

test('SIGTERM ends the server cleanly', async () => {
  const w = await fast;
  const server = rawServer(w);
  await server.initialize();
  server.child.kill('SIGTERM');
  const { code } = await server.exited;
  assert.equal(code, 0);
});

test('a client that closes its end of the output ends the server cleanly', async () => {
  const w = await fast;
  const child = spawn(lumora, ['mcp'], { env: w.env, stdio: ['pipe', 'pipe', 'ignore'] });
  cleanups.push(() => { if (child.exitCode === null) child.kill('SIGKILL'); });
  const exited = new Promise((done) => child.on('exit', (code, signal) => done({ code, signal })));
  child.stdin.on('error', () => {});  // the server may be gone before the last ping
  child.stdout.destroy();
  for (let i = 0; i < 50; ++i) child.stdin.write('{"jsonrpc":"2.0","id":' + i + ',"method":"ping"}\n');
  assert.deepEqual(await exited, { code: 0, signal: null });
});

test('a submission left unanswered is never sent again under its request_id', async () => {
  const w = await world(2, ['--drop-after-create', '1']);
  const client = await legacyClient(w);
  const args = { model_id: MODEL, params: { prompt: 'dropped' }, request_id: 'drop-1', wait_seconds: 0 };
  assert.match(errorText(await client.callTool({ name: 'generate', arguments: args })), /may have/i);
  assert.match(errorText(await client.callTool({ name: 'generate', arguments: args })), /not sent again/);
  assert.equal((await w.counts()).created, 1);
});
