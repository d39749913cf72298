// Shows that a real MCP client speaks with norvane-mcp: the official
// TypeScript SDK client starts the binary over stdio, connects (initialize),
// lists the tools, pings and closes. The server must end with status 0.
//
// Usage: node tests/sdk/interop.mjs <path to norvane-mcp>
// Exits 0 on success; 77 (skipped) when the SDK is not installed in
// tests/sdk/node_modules; otherwise prints what failed and exits 1.

import { existsSync, mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const SKIPPED = 77;
const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'sdk', 'package.json'))) {
  console.error(`skipped: the MCP SDK is not installed; run \`npm ci\` in ${here}`);
  process.exit(SKIPPED);
}
// Loaded only once they are known to be there, so that a missing install
// reads as a skip rather than a crash.
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');
const { LATEST_PROTOCOL_VERSION } = await import('@modelcontextprotocol/sdk/types.js');

// Generous: only a hung server should ever reach it.
const STEP_LIMIT_MS = 30000;

function fail(message) {
  throw new Error(message);
}

function within(promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${STEP_LIMIT_MS} ms`)),
                       STEP_LIMIT_MS);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

async function run(binary, root) {
  const home = join(root, 'home');
  mkdirSync(home);
  // The transport adds only a few safe variables (PATH, USER, ...) to these;
  // HOME given here replaces the user's own.
  const env = {
    HOME: home,
    TESSARY_MCP_HOME: join(root, 'state'),
    TESSARY_REVIEW_SYNC: 'off',
    // Unreachable, so that nothing ever talks to a real service.
    TESSARY_API_URL: 'http://127.0.0.1:9/apps/tessary/api',
    PLATFORM_API_URL: 'http://127.0.0.1:9/apps/platform/api',
    HALVORN_API_URL: 'http://127.0.0.1:9/apps/halvorn/api',
    NO_PROXY: '*',
  };
  // Sanitizer settings of the test run reach the server too.
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  const transport = new StdioClientTransport({
    command: binary,
    args: ['serve'],
    env,
    cwd: root,
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  const transportErrors = [];
  transport.onerror = (error) => transportErrors.push(error.message);

  const client = new Client({ name: 'norvane-sdk-interop', version: '1.0.0' });
  try {
    await within(client.connect(transport), 'initialize');

    // The transport keeps the child process to itself; its exit status is
    // part of what this test checks.
    const child = transport._process;
    if (!child) fail('the SDK transport no longer exposes its child process');
    const exited = new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) {
        resolve({ code: child.exitCode, signal: child.signalCode });
      } else {
        child.once('exit', (code, signal) => resolve({ code, signal }));
      }
    });

    const info = client.getServerVersion();
    if (info?.name !== 'norvane-mcp') fail(`serverInfo.name is ${JSON.stringify(info?.name)}`);
    if (!client.getServerCapabilities()?.tools) fail('the server does not announce tools');
    if (typeof client.getInstructions() !== 'string' || client.getInstructions() === '') {
      fail('the server gave no instructions');
    }

    const listed = await within(client.listTools(), 'tools/list');
    if (!Array.isArray(listed.tools)) fail('tools/list gave no tool list');
    const names = listed.tools.map((tool) => tool.name);
    if (new Set(names).size !== names.length) fail(`tool names repeat: ${names.join(', ')}`);

    await within(client.ping(), 'ping');

    await client.close();
    const { code, signal } = await within(exited, 'exit after close');
    if (signal !== null) fail(`the server ended by signal ${signal} after close`);
    if (code !== 0) fail(`the server ended with status ${code} after close`);
    if (transportErrors.length > 0) fail(`transport errors: ${transportErrors.join('; ')}`);

    console.log(`ok: SDK protocol ${LATEST_PROTOCOL_VERSION}, server ${info.name} ${info.version}, ` +
                `${names.length} tools, ping answered, clean exit`);
  } catch (error) {
    await client.close().catch(() => {});
    const tail = stderr.trim() ? `\nserver stderr:\n${stderr.trim()}` : '';
    throw new Error(`${error.message}${tail}`);
  }
}

const binary = process.argv[2] && resolve(process.argv[2]);
if (!binary) {
  console.error('usage: node tests/sdk/interop.mjs <path to norvane-mcp>');
  process.exit(2);
}
const root = mkdtempSync(join(tmpdir(), 'norvane-sdk-'));
try {
  await run(binary, root);
} catch (error) {
  console.error(`SDK interop failed: ${error.message}`);
  process.exitCode = 1;
} finally {
  rmSync(root, { recursive: true, force: true });
}
