// The Linux side of the tests' WebView2 runtime (runtime.c): it listens on loopback for the DLL
// that the Windows program loads under Wine and shows the program's page in a headless Debian
// Chromium (playwright-core). Page requests are put to the program's WebResourceRequested
// handler, main-frame navigations to NavigationStarting, new windows to NewWindowRequested, and
// window.chrome.webview carries messages both ways. Everything the program asks of the
// controller (bounds, focus, visibility, moves, settings, Close) is recorded for the tests.
import net from 'node:net';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT by Playwright's resource type.
const RESOURCE_CONTEXT = {
    document: 1, stylesheet: 2, image: 3, media: 4, font: 5, script: 6, xhr: 7, fetch: 8, texttrack: 9,
    eventsource: 10, websocket: 11, manifest: 12, ping: 14, cspreport: 15, other: 16,
};
const OPERATION_CANCELED = 14;  // COREWEBVIEW2_WEB_ERROR_STATUS
export const PROCESS_FAILED = { browserExited: 0, renderExited: 1 };  // COREWEBVIEW2_PROCESS_FAILED_KIND

const hex = (text) => (text === '' ? '-' : Buffer.from(text, 'utf8').toString('hex'));
const unhexBytes = (field) => (field === '-' ? Buffer.alloc(0) : Buffer.from(field, 'hex'));
const unhex = (field) => unhexBytes(field).toString('utf8');

// The page's side of WebView2: window.chrome.webview, and window.open and target=_blank links put
// to the host first (WebView2 asks NewWindowRequested before it opens anything).
const SHIM = `(() => {
    const target = new EventTarget();
    const webview = Object.freeze({
        postMessage(message) {
            const isString = typeof message === 'string';
            window.__vexloraTestWebViewPost(JSON.stringify(message), isString, isString ? message : '');
        },
        addEventListener: (...args) => target.addEventListener(...args),
        removeEventListener: (...args) => target.removeEventListener(...args),
    });
    if (window.chrome === undefined) {
        window.chrome = {};
    }
    window.chrome.webview = webview;
    Object.defineProperty(window, '__vexloraTestWebViewDeliver', {
        value: (json) => target.dispatchEvent(new MessageEvent('message', { data: JSON.parse(json) })),
    });
    window.open = (url) => {
        window.__vexloraTestWebViewOpen(new URL(String(url ?? ''), location.href).href);
        return null;
    };
    document.addEventListener('click', (event) => {
        const link = event.target instanceof Element ? event.target.closest('a[target="_blank"]') : null;
        if (link !== null) {
            event.preventDefault();
            window.__vexloraTestWebViewOpen(link.href);
        }
    }, true);
})();`;

export class ChromiumWebViewRuntime {
    // Listens on a free loopback port; the browser starts when the program makes a controller.
    static async start() {
        const runtime = new ChromiumWebViewRuntime();
        await new Promise((resolve) => runtime.server.listen(0, '127.0.0.1', resolve));
        runtime.port = runtime.server.address().port;
        return runtime;
    }

    constructor() {
        // What the program did to the runtime, in order: { verb, ...fields, at }.
        this.records = [];
        this.page = null;
        this.scripts = [];  // the program's, for every document of its web view
        this.source = 'about:blank';
        // The viewport and scale of the program's last bounds, which a page opened again keeps.
        this.metrics = null;
        this.pending = new Map();
        this.nextId = 1;
        this.commands = Promise.resolve();
        this.server = net.createServer((socket) => this.#connected(socket));
    }

    #connected(socket) {
        socket.setNoDelay(true);
        this.socket = socket;
        const lines = readline.createInterface({ input: socket });
        lines.on('line', (line) => this.#received(line.split(' ')));
        lines.on('error', () => {});  // the program ended: the close below says so
        socket.on('error', () => {});
        socket.on('close', () => this.#record('disconnected', {}));
    }

    #record(verb, fields) {
        this.records.push({ verb, ...fields, at: Date.now() });
    }

    #send(...fields) {
        this.socket?.write(`${fields.join(' ')}\n`);
    }

    // Puts a question to the program's UI thread and waits for the answer's fields.
    #ask(verb, ...fields) {
        const id = this.nextId++;
        return new Promise((resolve) => {
            this.pending.set(id, resolve);
            this.#send(verb, id, ...fields);
        });
    }

    #received([verb, ...fields]) {
        const answer = /^(resource-(response|unfiltered|unanswered)|navigation-decision|new-window-decision|pong)$/;
        if (answer.test(verb)) {
            const id = Number(fields[0]);
            const resolve = this.pending.get(id);
            this.pending.delete(id);
            resolve?.({ verb, fields: fields.slice(1) });
            return;
        }
        // Commands keep their order, as the runtime's own would.
        this.commands = this.commands.then(() => this.#command(verb, fields)).catch((error) => {
            this.#record('driver-error', { verb, message: String(error?.message ?? error) });
        });
    }

    async #command(verb, fields) {
        switch (verb) {
        case 'environment':
            this.#record(verb, { pid: Number(fields[0]), userDataFolder: unhex(fields[1]) });
            return;
        case 'controller':
            this.#record(verb, { window: Number(fields[0]) });
            this.scripts = [];
            await this.#openPage();
            return;
        case 'bounds': {
            const [left, top, right, bottom, dpi] = fields.map(Number);
            const scale = dpi / 96;
            const viewport = { width: Math.round((right - left) / scale), height: Math.round((bottom - top) / scale) };
            this.#record(verb, { left, top, right, bottom, dpi, viewport });
            if (viewport.width > 0 && viewport.height > 0) {
                this.metrics = { ...viewport, deviceScaleFactor: scale, mobile: false };
                await this.cdp?.send('Emulation.setDeviceMetricsOverride', this.metrics);
            }
            return;
        }
        case 'key':
            // A key that reached the web view's window, and whether the page had the focus. It
            // is not pressed in Chromium: the tests' keys for Wine's dialogs, pressed until the
            // dialog is gone, would otherwise reach the page once it is, and act there.
            this.#record(verb, { code: Number(fields[0]), delivered: fields[1] === '1' });
            return;
        case 'dpi-applied': {
            const [dpi, ...edges] = fields.map(Number);
            const rect = ([left, top, right, bottom]) => ({ left, top, right, bottom });
            this.#record(verb, { dpi, frame: rect(edges.slice(0, 4)), work: rect(edges.slice(4, 8)), iconWidth: edges[8] });
            return;
        }
        case 'move-focus-handled':
            this.#record(verb, { reason: Number(fields[0]), handled: fields[1] === '1' });
            return;
        case 'loader-refused':
            this.#record(verb, { first: fields[0] === '1', kind: Number(fields[1]), options: fields[2] === '1' });
            return;
        case 'post-refused':
            this.#record(verb, { kind: fields[0] });
            return;
        case 'wrong-thread':
        case 'reentered':
            // Breaches of WebView2's threading rules by the program.
            this.#record(verb, {});
            return;
        case 'script':
            this.#record(verb, { id: Number(fields[0]), script: unhex(fields[1]) });
            this.scripts.push(unhex(fields[1]));
            await this.page?.addInitScript(unhex(fields[1]));
            this.#send('script-added', fields[0]);
            return;
        case 'navigate':
            this.#record(verb, { uri: unhex(fields[0]) });
            // Not waited for: its requests come back here through the program.
            this.page?.goto(unhex(fields[0])).catch(() => {});
            return;
        case 'reload':
            this.#record(verb, {});
            // A page whose renderer went is shown again by a new one.
            if (this.page === null) {
                await this.#openPage();
                this.page.goto(this.source).catch(() => {});
            } else {
                this.page.reload().catch(() => {});
            }
            return;
        case 'post-json':
        case 'post-string': {
            const text = unhex(fields[0]);
            this.#record(verb, { text });
            const json = verb === 'post-json' ? text : JSON.stringify(text);
            await this.page?.evaluate((message) => window.__vexloraTestWebViewDeliver?.(message), json)
                .catch(() => {});
            return;
        }
        case 'filter':
            this.#record(verb, { uri: unhex(fields[0]), context: Number(fields[1]) });
            return;
        case 'setting':
            this.#record(verb, { name: fields[0], value: fields[1] === '1' });
            return;
        case 'visible':
            this.#record(verb, { value: fields[0] === '1' });
            return;
        case 'focus':
            this.#record(verb, { reason: Number(fields[0]) });
            return;
        case 'moved':
            this.#record(verb, {});
            return;
        case 'closed':
            this.#record(verb, { handlersAlive: Number(fields[0]) });
            await this.#closePage();
            return;
        default:
            this.#record('unknown', { verb, fields });
        }
    }

    async #openPage() {
        await this.#closePage();
        this.browser ??= await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
        const context = await this.browser.newContext({ viewport: null });
        const page = await context.newPage();
        this.page = page;
        this.cdp = await context.newCDPSession(page);
        if (this.metrics !== null) {
            await this.cdp.send('Emulation.setDeviceMetricsOverride', this.metrics);
        }
        await context.exposeBinding('__vexloraTestWebViewPost', ({ frame }, json, isString, text) => {
            this.#send('message', hex(frame.url()), hex(json), isString ? 1 : 0, hex(text));
        });
        await context.exposeBinding('__vexloraTestWebViewOpen', async (source, uri) => {
            const { fields } = await this.#ask('new-window', hex(uri), 1);
            this.#record('new-window', { uri, handled: fields[0] === '1' });
        });
        await page.addInitScript(SHIM);
        for (const script of this.scripts) {
            await page.addInitScript(script);
        }
        await context.route('**/*', (route, request) => this.#route(page, route, request));
        page.on('framenavigated', (frame) => {
            if (frame === page.mainFrame()) {
                this.source = frame.url();
                this.#send('source', hex(frame.url()));
            }
        });
        page.on('load', () => this.#send('navigation-completed', 1, 0));
        page.on('requestfailed', (request) => {
            if (request.isNavigationRequest() && request.frame() === page.mainFrame()) {
                this.#send('navigation-completed', 0, OPERATION_CANCELED);
            }
        });
        page.on('console', (message) => this.#record('console', { type: message.type(), text: message.text() }));
    }

    async #route(page, route, request) {
        const uri = request.url();
        if (request.isNavigationRequest() && request.frame() === page.mainFrame()) {
            const { fields } = await this.#ask('navigation-starting', hex(uri), 0);
            const cancelled = fields[0] === '1';
            this.#record('navigation-starting', { uri, cancelled });
            if (cancelled) {
                await route.abort('aborted').catch(() => {});
                return;
            }
        }
        const context = RESOURCE_CONTEXT[request.resourceType()] ?? RESOURCE_CONTEXT.other;
        const { verb, fields } = await this.#ask('resource', hex(uri), hex(request.method()), context);
        this.#record(verb, { uri });
        if (verb !== 'resource-response') {
            // Nothing answers outside the program's filter: this runtime reaches no network.
            await route.abort('namenotresolved').catch(() => {});
            return;
        }
        const [status, reason, headerText, body] = fields;
        const headers = {};
        for (const line of unhex(headerText).split(/\r?\n/)) {
            const colon = line.indexOf(':');
            if (colon > 0) {
                headers[line.slice(0, colon).trim()] = line.slice(colon + 1).trim();
            }
        }
        this.#record('response', { uri, status: Number(status), reason: unhex(reason), headers });
        await route.fulfill({ status: Number(status), headers, body: unhexBytes(body) }).catch(() => {});
    }

    async #closePage() {
        const page = this.page;
        this.page = null;
        this.cdp = null;
        await page?.context().close().catch(() => {});
    }

    // The program's UI thread has handled everything sent to it so far.
    async settled() {
        await this.#ask('ping');
        await this.commands;
    }

    // Waits for a record that `predicate` accepts, among those made after `since` (an index).
    async waitForRecord(what, predicate, { since = 0, timeout = 30000 } = {}) {
        const deadline = Date.now() + timeout;
        for (;;) {
            const found = this.records.slice(since).find(predicate);
            if (found) {
                return found;
            }
            if (Date.now() > deadline) {
                const verbs = this.records.slice(since).map((record) => record.verb).join(', ');
                throw new Error(`timed out waiting for ${what}; the runtime saw: ${verbs}`);
            }
            await sleep(50);
        }
    }

    recordsOf(verb, since = 0) {
        return this.records.slice(since).filter((record) => record.verb === verb);
    }

    // NavigationStarting for a navigation that never makes a request Chromium's routes see
    // (about:blank, data:, file:), put to the program as the page would: true when cancelled.
    async startNavigation(uri) {
        const { fields } = await this.#ask('navigation-starting', hex(uri), 1);
        return fields[0] === '1';
    }

    // A web message as from a document at `source`; `isString` as postMessage was given a string.
    receiveMessage(source, json, isString) {
        this.#send('message', hex(source), hex(json), isString ? 1 : 0, hex(isString ? JSON.parse(json) : ''));
    }

    // A render process that ends: the page goes (closed, as a crashed renderer cannot be driven
    // further), and the program hears of it as WebView2 tells it.
    async failRenderProcess() {
        await this.#closePage();
        this.#send('process-failed', PROCESS_FAILED.renderExited);
    }

    // The browser process that ends: every page goes with it, every object of its environment
    // is closed at once, and the program hears of it a moment later. `callBefore` is a call the
    // page made just before, whose answer the program can then no longer post.
    async failBrowserProcess({ callBefore } = {}) {
        await this.#closePage();
        const lines = [`process-failed ${PROCESS_FAILED.browserExited}`];
        if (callBefore !== undefined) {
            const json = JSON.stringify(JSON.stringify(callBefore));
            lines.unshift(['message', hex(this.source), hex(json), 1, hex(JSON.parse(json))].join(' '));
        }
        // In one write, so that the runtime reads both before the program answers the call.
        this.socket?.write(`${lines.join('\n')}\n`);
    }

    // Windows moves the window to a monitor of `dpi`, suggesting `rect` (device pixels); resolves
    // with the window's frame and work area after the program handled WM_DPICHANGED.
    async changeDpi(dpi, { left, top, right, bottom }) {
        const since = this.records.length;
        this.#send('dpi-changed', dpi, left, top, right, bottom);
        return this.waitForRecord('WM_DPICHANGED handled', (record) => record.verb === 'dpi-applied', { since });
    }

    // Tab leaves the page (`reason` 1, next) or Shift+Tab does (2, previous): WebView2 asks the
    // host to move the focus on.
    requestMoveFocus(reason) {
        this.#send('move-focus-requested', reason);
    }

    async stop() {
        this.socket?.destroy();
        await this.#closePage();
        await this.browser?.close().catch(() => {});
        this.server.close();
    }
}
