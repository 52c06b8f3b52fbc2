// A minimal WebDriver client for WebKitWebDriver, enough to drive the installer window.
import { spawn } from 'node:child_process';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

export async function freePort() {
    const server = net.createServer();
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const { port } = server.address();
    await new Promise((resolve) => server.close(resolve));
    return port;
}

export class Driver {
    static async start(env = {}, { cwd } = {}) {
        const port = await freePort();
        // The accessibility bus is not running here; without NO_AT_BRIDGE every start waits for it.
        const child = spawn('dbus-run-session', ['--', 'WebKitWebDriver', `--port=${port}`], {
            env: { ...process.env, NO_AT_BRIDGE: '1', ...env },
            stdio: ['ignore', 'ignore', 'inherit'],
            detached: true,
            cwd,
        });
        const driver = new Driver(`http://127.0.0.1:${port}`, child);
        for (let attempt = 0; attempt < 100; ++attempt) {
            try {
                const status = await driver.request('GET', '/status');
                if (status.ready) {
                    return driver;
                }
            } catch {
                // not listening yet
            }
            await sleep(100);
        }
        driver.stop();
        throw new Error('WebKitWebDriver did not start');
    }

    constructor(base, child) {
        this.base = base;
        this.child = child;
    }

    async request(method, path, body) {
        const response = await fetch(this.base + path, {
            method,
            headers: body === undefined ? {} : { 'content-type': 'application/json' },
            body: body === undefined ? undefined : JSON.stringify(body),
        });
        const reply = await response.json();
        if (!response.ok) {
            throw new Error(`${method} ${path}: ${reply.value.error}: ${reply.value.message}`);
        }
        return reply.value;
    }

    async newSession(binary, args = []) {
        const value = await this.request('POST', '/session', {
            capabilities: {
                alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] } },
            },
        });
        return new Session(this, value.sessionId);
    }

    stop() {
        try {
            process.kill(-this.child.pid, 'SIGTERM');
        } catch {
            // already gone
        }
    }
}

export class Session {
    constructor(driver, id) {
        this.driver = driver;
        this.id = id;
    }

    request(method, path, body) {
        return this.driver.request(method, `/session/${this.id}${path}`, body);
    }

    // Runs an async function body in the page; `done` is the last argument, as WebDriver defines.
    executeAsync(body, args = []) {
        return this.request('POST', '/execute/async', {
            script: `const done = arguments[arguments.length - 1]; (async () => { ${body} })().then(done, (e) => done({ thrown: String(e) }));`,
            args,
        });
    }

    execute(body, args = []) {
        return this.request('POST', '/execute/sync', { script: body, args });
    }

    async click(selector) {
        const element = await this.request('POST', '/element', { using: 'css selector', value: selector });
        await this.request('POST', `/element/${Object.values(element)[0]}/click`, {});
    }

    // The page as the window shows it, as PNG bytes.
    async screenshot() {
        return Buffer.from(await this.request('GET', '/screenshot'), 'base64');
    }

    async delete() {
        try {
            await this.request('DELETE', '');
        } catch {
            // the browser may already have ended
        }
    }
}
