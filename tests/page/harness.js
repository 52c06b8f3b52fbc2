'use strict';

// Shared fixture of the page tests: serves src/ over HTTP, runs Debian's Chromium through
// playwright-core and replaces the native bridge by a recording fake whose calls the tests settle
// by hand. Time is Playwright's clock, paused, so nothing depends on the speed of the machine.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const PAGE_DIR = path.join(ROOT, 'src');
const ARTIFACTS_DIR = path.join(ROOT, 'artifacts', 'page');

const CHROMIUM_ARGS = [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
];

const WINDOW = { width: 600, height: 920 };
const START = new Date('2026-03-02T10:00:00Z').getTime();
const BRIDGE_CHECK_DELAY_MS = 1000;

const CONTENT_TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
};

function startServer() {
    const server = http.createServer((request, response) => {
        const name = path.basename(new URL(request.url, 'http://localhost').pathname) || 'index.html';
        const file = path.join(PAGE_DIR, name);
        if (name === 'favicon.ico') {
            response.writeHead(204).end();
            return;
        }
        // For browsers without init scripts: the page with the fake bridge loaded ahead of its
        // own scripts.
        if (name === 'fake-bridge.js') {
            response.writeHead(200, { 'content-type': CONTENT_TYPES['.js'] });
            response.end(`(${installFakeBridge})();`);
            return;
        }
        if (name === 'with-fake-bridge.html') {
            const html = fs.readFileSync(path.join(PAGE_DIR, 'index.html'), 'utf8');
            response.writeHead(200, { 'content-type': CONTENT_TYPES['.html'] });
            response.end(html.replace('<head>', '<head>\n    <script src="fake-bridge.js"></script>'));
            return;
        }
        const type = CONTENT_TYPES[path.extname(name)];
        if (!type || !fs.existsSync(file)) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, { 'content-type': type });
        fs.createReadStream(file).pipe(response);
    });
    return new Promise((resolve) => {
        server.listen(0, '127.0.0.1', () => resolve(server));
    });
}

// Runs inside the page before its own scripts. Every bridge call is recorded and left pending
// until the test resolves or rejects it; `path.homeDir` answers at once as configured.
function installFakeBridge() {
    const options = JSON.parse(new URLSearchParams(location.search).get('bridge') || 'null');
    if (!options) {
        return;
    }
    const calls = [];
    const pending = [];
    const listeners = {};

    function record(command, args) {
        calls.push({ command, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
        return new Promise((resolve, reject) => pending.push({ command, resolve, reject }));
    }

    function settle(command, outcome, value) {
        const index = pending.findIndex((call) => call.command === command);
        if (index < 0) {
            throw new Error(`no pending call of ${command}`);
        }
        const [call] = pending.splice(index, 1);
        call[outcome](value);
    }

    const bridge = {
        core: {
            invoke(command, args) {
                // Checks that the page keeps the member bound to its object.
                if (this !== bridge.core) {
                    throw new TypeError('invoke called without its object');
                }
                // The window's installations answer at once: none, unless the test says so.
                if (command === 'installation_status' && !options.statusDeferred) {
                    calls.push({ command, args });
                    return Promise.resolve(options.installationStatus ?? null);
                }
                return record(command, args);
            },
        },
        event: {
            listen(name, handler) {
                (listeners[name] = listeners[name] || []).push(handler);
                calls.push({ command: 'listen', args: name });
                return Promise.resolve(() => {});
            },
        },
        dialog: {
            open(dialogOptions) {
                return record('dialog.open', dialogOptions);
            },
        },
        path: {
            homeDir() {
                if (options.homeDeferred) {
                    return record('path.homeDir');
                }
                calls.push({ command: 'path.homeDir' });
                return 'homeError' in options
                    ? Promise.reject(options.homeError)
                    : Promise.resolve(options.home);
            },
        },
    };
    if (options.platform !== undefined) {
        bridge.os = { platform: options.platform };
    }
    window.__VEXLORA__ = bridge;
    window.__bridgeFake = {
        calls,
        pendingCommands: () => pending.map((call) => call.command),
        resolve: (command, value) => settle(command, 'resolve', value),
        reject: (command, error) => settle(command, 'reject', error),
        emit(name, payload) {
            for (const handler of listeners[name] || []) {
                handler({ event: name, payload });
            }
        },
    };
}

class PageSession {
    constructor(page, consoleLines) {
        this.page = page;
        this.consoleLines = consoleLines;
    }

    // Lets the bridge check run and the start-up promises settle.
    async ready() {
        await this.page.clock.runFor(BRIDGE_CHECK_DELAY_MS);
        await this.settle();
    }

    // Lets promise reactions queued by the last step run.
    async settle() {
        // A message-channel task: timers are faked and paused.
        await this.page.evaluate(
            () =>
                new Promise((resolve) => {
                    const channel = new MessageChannel();
                    channel.port1.onmessage = () => resolve();
                    channel.port2.postMessage(null);
                }),
        );
    }

    calls() {
        return this.page.evaluate(() => window.__bridgeFake.calls);
    }

    async callsOf(command) {
        return (await this.calls()).filter((call) => call.command === command);
    }

    pendingCommands() {
        return this.page.evaluate(() => window.__bridgeFake.pendingCommands());
    }

    resolve(command, value) {
        return this.page.evaluate(([c, v]) => window.__bridgeFake.resolve(c, v), [command, value]);
    }

    reject(command, error) {
        return this.page.evaluate(([c, e]) => window.__bridgeFake.reject(c, e), [command, error]);
    }

    emit(payload) {
        return this.page.evaluate((p) => window.__bridgeFake.emit('progress-update', p), payload);
    }

    advance(ms) {
        return this.page.clock.runFor(ms);
    }

    text(selector) {
        return this.page.$eval(selector, (element) => element.textContent);
    }

    isHidden(selector) {
        return this.page.$eval(selector, (element) => element.classList.contains('hidden'));
    }

    // A real mouse click at the element's centre, so whatever lies on top of it gets the click.
    // Playwright's wait for a steady element is skipped: it counts animation frames, which the
    // paused clock holds back, and the entry animations run on real time.
    click(selector) {
        return this.page.click(selector, { force: true });
    }

    // Clicks Install and leaves the page in the installing state with the command pending.
    async startInstall() {
        await this.click('#install-button');
        const pending = await this.pendingCommands();
        if (!pending.includes('install_application')) {
            throw new Error(`Install did not call the installer; pending: ${pending}`);
        }
    }
}

// One browser page per test file: a new context costs seconds on a loaded machine, a navigation
// does not. Each test navigates afresh, so the page's state starts over; the clock stays paused
// across navigations.
class PageHarness {
    // Options: clock (default true) installs Playwright's clock, paused.
    static async start({ clock = true } = {}) {
        const harness = new PageHarness();
        harness.server = await startServer();
        // A launched browser gets a fresh temporary profile of its own.
        harness.browser = await chromium.launch({
            executablePath: '/usr/bin/chromium',
            args: CHROMIUM_ARGS,
            // Scrollbars stay visible so that a page that scrolls shows it in its client size.
            ignoreDefaultArgs: ['--hide-scrollbars'],
        });
        const context = await harness.browser.newContext({ viewport: WINDOW, locale: 'ru-RU' });
        harness.page = await context.newPage();
        harness.consoleLines = [];
        harness.page.on('console', (message) =>
            harness.consoleLines.push({ type: message.type(), text: message.text() }),
        );
        harness.page.on('pageerror', (error) =>
            harness.consoleLines.push({ type: 'pageerror', text: String(error) }),
        );
        if (clock) {
            await harness.page.clock.install({ time: START });
            // The installed clock runs until paused; the pause point leaves room for a slow start,
            // and no timer of the page exists yet that the jump could fire.
            await harness.page.clock.pauseAt(START + 60_000);
        }
        await harness.page.addInitScript(installFakeBridge);
        // Endless animations (orbs, shimmer, spinning icons) are held still: under a software
        // renderer they cost most of the CPU, and no test looks at them moving.
        await harness.page.addInitScript(() => {
            document.addEventListener('DOMContentLoaded', () => {
                const style = document.createElement('style');
                style.textContent =
                    '.orb, .progress-fill::after, .thread-icon { animation-play-state: paused !important; }';
                document.head.appendChild(style);
            });
        });
        harness.url = `http://127.0.0.1:${harness.server.address().port}/index.html`;
        return harness;
    }

    // Loads the page afresh. Options: bridge (default true), platform, home, homeError,
    // homeDeferred (the home folder lookup stays pending until the test settles it),
    // installationStatus (what installation_status answers; null by default), statusDeferred
    // (installation_status stays pending until the test settles it).
    async open(options = {}) {
        const { bridge = true, ...settings } = options;
        const query = bridge ? `?bridge=${encodeURIComponent(JSON.stringify({ home: '/home/tester', ...settings }))}` : '';
        this.consoleLines.length = 0;
        await this.page.goto(this.url + query);
        return new PageSession(this.page, this.consoleLines);
    }

    async stop() {
        await this.browser.close();
        this.server.close();
    }
}

function artifactPath(name) {
    fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
    return path.join(ARTIFACTS_DIR, name);
}

module.exports = { PageHarness, artifactPath, startServer, WINDOW };
