// End-to-end tests of the installer window through WebKitWebDriver. Needs an X display (run under
// xvfb-run) and VEXLORA_INSTALLER naming the built program.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { Driver } from './webdriver.mjs';

const installer = path.resolve(process.env.VEXLORA_INSTALLER ?? 'build/vexlora-installer');
const wrapper = path.join(path.dirname(fileURLToPath(import.meta.url)), 'record-exit.sh');
const exitFile = path.join(mkdtempSync(path.join(tmpdir(), 'vexlora-shell-')), 'exit-status');

let driver;

before(async () => {
    driver = await Driver.start({ VEXLORA_INSTALLER: installer, VEXLORA_EXIT_FILE: exitFile });
});

after(() => driver?.stop());

async function exitStatus() {
    for (let attempt = 0; attempt < 100; ++attempt) {
        if (existsSync(exitFile)) {
            const text = readFileSync(exitFile, 'utf8').trim();
            if (text !== '') {
                return Number(text);
            }
        }
        await sleep(100);
    }
    throw new Error('the installer did not exit');
}

// Calls a command through the page's bridge and reports how the promise settled.
const invokeScript = `
    const [command, args] = arguments;
    try {
        return { value: await window.__VEXLORA__.core.invoke(command, args) };
    } catch (error) {
        return { error };
    }`;

describe('installer window', () => {
    let session;
    before(async () => {
        session = await driver.newSession(installer);
    });
    after(() => session?.delete());

    const invoke = (command, args) => session.executeAsync(invokeScript, [command, args]);

    test('the bridge is there with its members', async () => {
        const members = await session.executeAsync(`
            const bridge = window.__VEXLORA__;
            return {
                invoke: typeof bridge.core.invoke, listen: typeof bridge.event.listen,
                open: typeof bridge.dialog.open, platform: bridge.os.platform,
                home: await bridge.path.homeDir(), url: location.href,
            };`);
        assert.deepEqual(members, {
            invoke: 'function', listen: 'function', open: 'function', platform: 'linux',
            home: process.env.HOME, url: 'vexlora://localhost/index.html',
        });
    });

    test('argument errors and unknown names reach the page as the router words them', async () => {
        const cases = [
            ['launch_application', {}, 'invalid args `appPath` for command `launch_application`: command launch_application missing required key appPath'],
            ['install_application', { installPath: 5 }, 'invalid args `installPath` for command `install_application`: type must be string, but is number'],
            ['Close_installer', undefined, 'Command Close_installer not found'],
            ['plugin:dialog|save', {}, 'Command plugin:dialog|save not found'],
        ];
        for (const [command, args, error] of cases) {
            assert.deepEqual(await invoke(command, args), { error }, command);
        }
    });

    test('a failing launch rejects with the launch error', async () => {
        const result = await invoke('launch_application', { appPath: '/nonexistent/Vexlora' });
        assert.match(result.error, /^Не удалось запустить приложение: .*\(os error 2\)$/);
    });

    test('window changes, HTTP and other URL schemes are refused by the permission check', async () => {
        for (const [command, args] of [
            ['plugin:window|set_size', { value: { width: 10, height: 10 } }],
            ['plugin:window|close', {}],
            ['plugin:http|fetch', { url: 'https://example.com/' }],
            ['plugin:opener|open_url', { url: 'file:///etc/passwd' }],
            ['plugin:fs|read_text_file', { path: '/etc/passwd' }],
        ]) {
            const result = await invoke(command, args);
            assert.ok(typeof result.error === 'string' && result.error.includes(command), command);
            assert.match(result.error, /not allowed|refused/, command);
        }
        const rect = await session.request('GET', '/window/rect');
        assert.deepEqual([rect.width, rect.height], [600, 920]);
    });

    test('a remote style sheet is refused by the content security policy', async () => {
        let requests = 0;
        const server = http.createServer((request, response) => {
            requests += 1;
            response.writeHead(200, { 'content-type': 'text/css' }).end('body { color: red }');
        });
        await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
        try {
            const url = `http://127.0.0.1:${server.address().port}/remote.css`;
            const outcome = await session.executeAsync(`
                const [url] = arguments;
                const violation = new Promise((resolve) => document.addEventListener(
                    'securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true }));
                const link = Object.assign(document.createElement('link'), { rel: 'stylesheet', href: url });
                const loaded = new Promise((resolve) => {
                    link.onload = () => resolve('loaded');
                    link.onerror = () => resolve('error');
                });
                document.head.append(link);
                return { load: await loaded, directive: await violation };`, [url]);
            assert.equal(outcome.load, 'error');
            assert.match(outcome.directive, /^style-src/);
            assert.equal(requests, 0);
        } finally {
            server.close();
        }
    });

    test('page files are served from memory with the policy; anything else is 404', async () => {
        const responses = await session.executeAsync(`
            const answer = async (url) => {
                const response = await fetch(url);
                return [response.status, response.headers.get('content-security-policy')?.split(';')[0]];
            };
            return [await answer('/main.js'), await answer('/missing.txt')];`);
        assert.deepEqual(responses, [
            [200, "default-src 'self' 'unsafe-inline' vexlora:"],
            [404, "default-src 'self' 'unsafe-inline' vexlora:"],
        ]);
    });

    test('events reach every listener in the order they were sent, none lost', async () => {
        const received = await session.executeAsync(`
            const bridge = window.__VEXLORA__;
            const total = 3000;
            const seen = { a: [], b: [] };
            const unlisten = await bridge.event.listen('shell-test', (e) => seen.a.push(e.payload.n));
            await bridge.event.listen('shell-test', (e) => seen.b.push(e.payload.n));
            const sends = [];
            for (let n = 0; n < total; ++n) {
                sends.push(bridge.core.invoke('plugin:event|emit', { event: 'shell-test', payload: { n } }));
            }
            await Promise.all(sends);
            while (seen.b.length < total) {
                await new Promise((resolve) => setTimeout(resolve, 10));
            }
            unlisten();
            await bridge.core.invoke('plugin:event|emit', { event: 'shell-test', payload: { n: -1 } });
            while (seen.b.length < total + 1) {
                await new Promise((resolve) => setTimeout(resolve, 10));
            }
            const inOrder = (list) => list.every((n, i) => n === i);
            return { a: seen.a.length, aOrdered: inOrder(seen.a), b: seen.b.length, last: seen.b.at(-1) };`);
        assert.deepEqual(received, { a: 3000, aOrdered: true, b: 3001, last: -1 });
    });
});

describe('ending', () => {
    test('close_installer, called twice, ends the process with status 0', async () => {
        const session = await driver.newSession(wrapper);
        try {
            // The process may end before the driver hears back from the script.
            await session
                .executeAsync(`
                    window.__VEXLORA__.core.invoke('close_installer');
                    window.__VEXLORA__.core.invoke('close_installer');
                    return null;`)
                .catch(() => {});
            assert.equal(await exitStatus(), 0);
        } finally {
            await session.delete();
        }
    });

    test('without a display the installer ends with status 101 and one line on stderr', () => {
        const env = { ...process.env };
        delete env.DISPLAY;
        delete env.WAYLAND_DISPLAY;
        const run = spawnSync(installer, [], { env, encoding: 'utf8', timeout: 20000 });
        assert.equal(run.status, 101);
        assert.match(run.stderr, /^[^\n]*display[^\n]*\n$/);
    });
});
