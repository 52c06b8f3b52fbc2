'use strict';

// The installer window renders the page with WebKitGTK. This file drives the same page in
// WebKitGTK's MiniBrowser through WebKitWebDriver under Xvfb and checks the facts that depend on
// the engine: prefixed backdrop filters and gradient text, the success screen covering the window,
// the ellipsis of long names. Screenshots of Ready, Installing and Success go to
// artifacts/page/webkit-*.png. Time is real here
// (WebDriver has no clock), so the test waits for states, never for durations.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const { after, before, describe, test } = require('node:test');
const { artifactPath, startServer } = require('./harness');
const { freePort } = require('../support/free-port');

const DRIVER = '/usr/bin/WebKitWebDriver';
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const missing = [DRIVER, MINIBROWSER, '/usr/bin/xvfb-run', '/usr/bin/dbus-run-session'].filter(
    (file) => !fs.existsSync(file),
);

const LONG_NAME = `data/${'очень-длинное-имя-ресурса-'.repeat(6)}final.pak`;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

class WebDriver {
    constructor(port) {
        this.base = `http://127.0.0.1:${port}`;
    }

    async call(method, url, body) {
        const response = await fetch(this.base + url, {
            method,
            headers: { 'content-type': 'application/json' },
            body: body === undefined ? undefined : JSON.stringify(body),
        });
        const reply = await response.json();
        if (!response.ok) {
            throw new Error(`${method} ${url}: ${JSON.stringify(reply.value)}`);
        }
        return reply.value;
    }

    async waitReady(deadlineMs) {
        const end = Date.now() + deadlineMs;
        for (;;) {
            try {
                if ((await this.call('GET', '/status')).ready) {
                    return;
                }
            } catch (error) {
                if (Date.now() > end) {
                    throw error;
                }
            }
            await sleep(200);
        }
    }

    async open() {
        const session = await this.call('POST', '/session', {
            capabilities: {
                alwaysMatch: {
                    'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] },
                },
            },
        });
        this.session = `/session/${session.sessionId}`;
        await this.call('POST', `${this.session}/window/rect`, { width: 600, height: 920 });
    }

    close() {
        return this.session ? this.call('DELETE', this.session) : undefined;
    }

    navigate(url) {
        return this.call('POST', `${this.session}/url`, { url });
    }

    // Runs a function body in the page with `args`.
    run(body, ...args) {
        return this.call('POST', `${this.session}/execute/async`, {
            script: `const done = arguments[arguments.length - 1];
                Promise.resolve((async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1)))
                    .then(done, (error) => done({ scriptError: String(error) }));`,
            args,
        });
    }

    async until(condition, what, deadlineMs = 30000) {
        const end = Date.now() + deadlineMs;
        while (!(await this.run(`return Boolean(${condition});`))) {
            if (Date.now() > end) {
                throw new Error(`timed out waiting for ${what}`);
            }
            await sleep(100);
        }
    }

    // Two animation frames first, or the screenshot may show an older frame.
    async screenshot(name) {
        await this.run('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
        const png = await this.call('GET', `${this.session}/screenshot`);
        fs.writeFileSync(artifactPath(name), Buffer.from(png, 'base64'));
    }
}

// Layout facts read in one go: sizes of the window and card, whether the page scrolls.
const WINDOW_FACTS = `
    const card = document.querySelector('main.container').getBoundingClientRect();
    return {
        scrollbar: document.documentElement.clientWidth !== innerWidth ||
            document.documentElement.clientHeight !== innerHeight,
        cardWidth: card.width,
        centreGap: Math.abs(card.left - (innerWidth - card.right)),
        innerWidth,
    };`;

function assertWindowFacts(facts, screen) {
    assert.equal(facts.scrollbar, false, `${screen}: scrollbar`);
    assert.equal(facts.cardWidth, Math.min(480, facts.innerWidth), `${screen}: ${JSON.stringify(facts)}`);
    assert.ok(facts.centreGap <= 1, `${screen}: card not centred: ${JSON.stringify(facts)}`);
}

describe('WebKitGTK', { skip: missing.length > 0 && `not installed: ${missing.join(', ')}` }, () => {
    let server;
    let driverProcess;
    let driver;

    before(async () => {
        server = await startServer();
        const port = await freePort();
        driverProcess = spawn(
            'xvfb-run',
            ['-a', '-s', '-screen 0 1280x1024x24', 'dbus-run-session', '--', DRIVER, `--port=${port}`],
            { detached: true, stdio: 'ignore', env: { ...process.env, NO_AT_BRIDGE: '1' } },
        );
        driver = new WebDriver(port);
        await driver.waitReady(60000);
        await driver.open();
    });

    after(async () => {
        await driver?.close()?.catch(() => {});
        if (driverProcess) {
            process.kill(-driverProcess.pid, 'SIGTERM');
        }
        server?.close();
    });

    test('the four screens render with the engine-specific styles in place', async () => {
        const bridge = encodeURIComponent(JSON.stringify({ platform: 'linux', home: '/home/tester' }));
        await driver.navigate(`http://127.0.0.1:${server.address().port}/with-fake-bridge.html?bridge=${bridge}`);
        await driver.until(
            "document.getElementById('install-path').value === '/home/tester/Vexlora'",
            'the bridge check',
        );
        await driver.screenshot('webkit-ready.png');
        assertWindowFacts(await driver.run(WINDOW_FACTS), 'Ready');

        const engine = await driver.run(`
            const heading = getComputedStyle(document.querySelector('h1'));
            const glass = getComputedStyle(document.querySelector('main.container'), '::before');
            return {
                headingClip: heading.webkitBackgroundClip || heading.backgroundClip,
                headingFill: heading.webkitTextFillColor,
                headingImage: heading.backgroundImage.startsWith('linear-gradient'),
                cardBlur: glass.webkitBackdropFilter || glass.backdropFilter,
            };`);
        assert.deepEqual(engine, {
            headingClip: 'text',
            headingFill: 'rgba(0, 0, 0, 0)',
            headingImage: true,
            cardBlur: 'blur(10px)',
        });

        await driver.run(`
            document.getElementById('install-button').click();
            const entry = (threadId, fileName, percent, status, downloadedMB, totalMB) =>
                ({ threadId, fileName, percent, downloadedMB, totalMB, status });
            window.__bridgeFake.emit('progress-update', {
                percent: 45, message: 'Загрузка файлов...', downloadedMB: 120.4, totalMB: 512,
                downloads: [
                    entry(0, 'Vexlora.exe', 64, 'downloading', 32.1, 50),
                    entry(1, 'lib/core.dll', 100, 'completed', 12, 12),
                    entry(2, args[0], 12, 'downloading', 1.2, 10),
                    entry(3, 'assets/textures.pak', 37, 'error', 74.3, 200.5),
                ],
            });`,
            LONG_NAME,
        );
        await driver.until("!document.getElementById('progress-stats').classList.contains('hidden')", 'statistics');
        await driver.screenshot('webkit-installing.png');
        assertWindowFacts(await driver.run(WINDOW_FACTS), 'Installing');
        const row = await driver.run(`
            const title = [...document.querySelectorAll('.thread-title')].find((t) => t.textContent.length > 100);
            const row = title.closest('.download-thread').getBoundingClientRect();
            const status = title.closest('.thread-header').querySelector('.thread-status').getBoundingClientRect();
            return {
                cut: title.scrollWidth > title.clientWidth,
                overflow: getComputedStyle(title).textOverflow,
                clear: title.getBoundingClientRect().right <= status.left && status.right <= row.right,
            };`);
        assert.deepEqual(row, { cut: true, overflow: 'ellipsis', clear: true });
        assert.equal(
            await driver.run("return getComputedStyle(document.getElementById('install-button')).backgroundImage;"),
            'none',
        );
        // Cancel asks in a modal dialog, which the window's engine must show on top.
        const asked = await driver.run(`
            document.getElementById('cancel-button').click();
            const dialog = document.getElementById('cancel-dialog');
            const box = document.getElementById('cancel-dismiss-button').getBoundingClientRect();
            const onTop = document.getElementById('cancel-dismiss-button')
                .contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2));
            const state = { modal: dialog.matches(':modal'), focus: document.activeElement.id, onTop };
            document.getElementById('cancel-dismiss-button').click();
            return { ...state, closed: !dialog.open };`);
        assert.deepEqual(asked, { modal: true, focus: 'cancel-dismiss-button', onTop: true, closed: true });

        await driver.run(`
            window.__bridgeFake.resolve('install_application', ${JSON.stringify(
                'Приложение успешно установлено!|4|/home/tester/Vexlora/vexlora',
            )});`);
        await driver.until("!document.getElementById('success-container').classList.contains('hidden')", 'success');
        await driver.run(`
            document.getElementById('launch-app-button').click();
            window.__bridgeFake.reject('launch_application',
                'Не удалось запустить приложение: No such file or directory (os error 2)');`);
        await driver.until("document.getElementById('launch-status').textContent !== ''", 'the launch error');
        await driver.until(
            "document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity)",
            'the success card to settle',
        );
        await driver.screenshot('webkit-success.png');
        assertWindowFacts(await driver.run(WINDOW_FACTS), 'Success');
        const cover = await driver.run(`
            const screen = document.getElementById('success-container');
            const box = screen.getBoundingClientRect();
            const centreOf = (id) => {
                const r = document.getElementById(id).getBoundingClientRect();
                return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            };
            return {
                whole: box.left === 0 && box.top === 0 && box.width === innerWidth && box.height === innerHeight,
                statusLineCovered: screen.contains(centreOf('status-message')),
                launchErrorOnTop: document.getElementById('launch-status').contains(centreOf('launch-status')),
            };`);
        assert.deepEqual(cover, { whole: true, statusLineCovered: true, launchErrorOnTop: true });
        assert.deepEqual(await driver.run(`
            return { cardInert: document.querySelector('.form-group').inert, focus: document.activeElement.id };`),
        { cardInert: true, focus: 'launch-app-button' });
    });
});
