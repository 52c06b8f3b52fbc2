// Pieces of the end-to-end suite: the S3 test server, the release it serves, what a driver of
// either window system keeps for one test file, and waiting for conditions.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// Polls `check` until it returns something truthy and returns that; a test waits for a state
// instead of sleeping, so a slow machine only makes it slower.
export async function waitFor(what, check, { timeout = 30000, interval = 100 } = {}) {
    const deadline = Date.now() + timeout;
    let last;
    for (;;) {
        try {
            const value = await check();
            if (value) {
                return value;
            }
            last = value;
        } catch (error) {
            last = error;
        }
        if (Date.now() > deadline) {
            throw new Error(`timed out after ${timeout} ms waiting for ${what} (last: ${last})`);
        }
        await sleep(interval);
    }
}

// Byte i of a generated object with seed s, as tests/s3/server.js writes it.
function patternBytes(seed, size) {
    const bytes = Buffer.alloc(size);
    for (let i = 0; i < size; i++) {
        bytes[i] = (seed * 131 + i * 7 + (i >>> 8)) & 0xff;
    }
    return bytes;
}

// The installed program: a shell script that records the folder it was started in, in that
// folder, so a test sees both that it ran and where.
export const MARKER_NAME = 'vexlora-started';
const PROGRAM = `#!/bin/sh\npwd > ${MARKER_NAME}\n`;

const HELP = 'Справка по установке и запуску Vexlora.\nЕсли программа не запускается, обратитесь в поддержку.\n';

// Relative path -> object description. Sizes span empty to a few MiB; folders nest six deep.
export const RELEASE = new Map([
    ['bin/Vexlora.exe', { text: PROGRAM }],
    ['README.txt', { text: 'Vexlora\n\nRun bin/Vexlora.exe to start.\n' }],
    ['LICENSE.txt', { text: 'Licensed for testing only.\n'.repeat(40) }],
    ['bin/engine.dll', { size: 1200000, seed: 1 }],
    ['bin/renderer.dll', { size: 600000, seed: 2 }],
    ['bin/physics.dll', { size: 300000, seed: 3 }],
    ['bin/plugins/audio/codec-ogg.dll', { size: 150000, seed: 4 }],
    ['bin/plugins/audio/codec-flac.dll', { size: 90000, seed: 5 }],
    ['bin/plugins/video/decoder.dll', { size: 250000, seed: 6 }],
    ['data/assets.pak', { size: 3 * 1048576, seed: 7 }],
    ['data/config/settings.json', { text: '{"language":"ru","fullscreen":false}\n' }],
    ['data/config/keys.cfg', { size: 0, seed: 8 }],
    ...Array.from({ length: 10 }, (_, n) => [
        `data/levels/level-${String(n + 1).padStart(2, '0')}.dat`,
        { size: 2000 + n * 3777, seed: 20 + n },
    ]),
    ['data/shaders/basic.vert', { size: 1500, seed: 31 }],
    ['data/shaders/basic.frag', { size: 2500, seed: 32 }],
    ['data/shaders/post/bloom.frag', { size: 3100, seed: 33 }],
    ['документы/Справка.txt', { text: HELP.repeat(300) }],
    ['locales/ru/messages.po', { text: 'msgid "Start"\nmsgstr "Старт"\n' }],
    ['locales/en/messages.po', { text: 'msgid "Start"\nmsgstr "Start"\n' }],
    ['fonts/NotoSans-Regular.ttf', { size: 200000, seed: 41 }],
    ['fonts/NotoSans-Bold.ttf', { size: 210000, seed: 42 }],
    ['updates/patch-notes.md', { text: '# 1.0.0\n\n- First release\n' }],
    ['deep/a/b/c/d/e/leaf.bin', { size: 12345, seed: 43 }],
]);

export function expectedBytes(relativePath) {
    const object = RELEASE.get(relativePath);
    return object.text !== undefined ? Buffer.from(object.text, 'utf8') : patternBytes(object.seed, object.size);
}

// The S3 test server with its counting and fault-injecting proxy, driven over its standard input.
export class S3Server {
    static async start(credentials) {
        const child = spawn(process.execPath, ['--openssl-legacy-provider', path.join(ROOT, 'tests/s3/server.js')], {
            env: {
                ...process.env,
                NODE_NO_WARNINGS: '1',
                S3_TEST_ACCESS_KEY_ID: credentials.accessKeyId,
                S3_TEST_SECRET_ACCESS_KEY: credentials.secretAccessKey,
            },
            stdio: ['pipe', 'pipe', 'inherit'],
        });
        const server = new S3Server(child);
        const ready = await server.reply();
        if (!ready.ready) {
            throw new Error(`S3 test server did not start: ${JSON.stringify(ready)}`);
        }
        server.endpoint = ready.proxyEndpoint;
        return server;
    }

    constructor(child) {
        this.child = child;
        this.lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    }

    async reply() {
        const { value, done } = await this.lines.next();
        if (done) {
            throw new Error('S3 test server ended');
        }
        return JSON.parse(value);
    }

    async command(command) {
        this.child.stdin.write(`${JSON.stringify(command)}\n`);
        const answer = await this.reply();
        if (!answer.ok) {
            throw new Error(`S3 test server refused ${command.op}: ${answer.error}`);
        }
        return answer;
    }

    put(prefix, release) {
        const objects = [...release].map(([relativePath, object]) => ({ key: prefix + relativePath, ...object }));
        return this.command({ op: 'put', objects });
    }

    faults(rules) {
        return this.command({ op: 'faults', rules });
    }

    // Counters since the last call.
    async stats() {
        return (await this.command({ op: 'stats' })).stats;
    }

    stop() {
        this.child.kill('SIGTERM');
    }
}

export const PREFIX = 'APP_RELEASES/latest/';
const CREDENTIALS = { accessKeyId: 'e2e-access-key', secretAccessKey: 'e2e-secret-key' };

export const DIALOG_TITLE = 'Выберите папку для установки';

// What a driver of either window system keeps for one test file: a scratch folder, the S3 test
// server serving `release` under PREFIX (started by setUp, from a `before` hook), the folder its
// screenshots go to, and the variables that point the program at that store.
export class InstallerDriver {
    constructor({ artifactsName, release }) {
        this.artifacts = path.join(ROOT, 'artifacts', artifactsName);
        this.release = release;
        this.scratch = realpathSync(mkdtempSync(path.join(tmpdir(), `vexlora-${artifactsName}-`)));
    }

    async setUp() {
        mkdirSync(this.artifacts, { recursive: true });
        this.s3 = await S3Server.start(CREDENTIALS);
        await this.s3.put(PREFIX, this.release);
    }

    tearDown() {
        this.s3?.stop();
        rmSync(this.scratch, { recursive: true, force: true });
    }

    storeEnvironment() {
        return {
            VEXLORA_S3_ENDPOINT: this.s3.endpoint,
            VEXLORA_S3_REGION: 'ru-1',
            VEXLORA_S3_BUCKET: 'vexlorapp',
            VEXLORA_S3_PREFIX: PREFIX,
            VEXLORA_S3_ACCESS_KEY_ID: CREDENTIALS.accessKeyId,
            VEXLORA_S3_SECRET_ACCESS_KEY: CREDENTIALS.secretAccessKey,
        };
    }
}

// What the installer page shows, as a script body that returns it (a run's evaluate takes bodies).
export const PAGE_STATE = `
    const shown = (id) => !document.getElementById(id).classList.contains('hidden');
    const install = document.getElementById('install-button');
    return {
        folder: document.getElementById('install-path').value,
        loading: shown('loading-indicator'),
        progress: shown('progress-container'),
        success: shown('success-container'),
        filesInfo: document.getElementById('files-downloaded-info').textContent,
        shortcut: shown('shortcut-created') ? 'created' : shown('shortcut-failed') ? 'failed' : null,
        status: document.getElementById('status-message').textContent,
        install: { enabled: !install.disabled, text: install.textContent },
    };`;

// The question Cancel asks during an installation, or null while none shows.
export function cancelQuestion(run) {
    return run.evaluate(`
        const dialog = document.getElementById('cancel-dialog');
        return dialog.open ? document.getElementById('cancel-question').textContent : null;`);
}

// Presses Cancel during an installation and waits for its question, which it returns.
export async function askToCancel(run) {
    await run.click('#cancel-button');
    return waitFor('the question Cancel asks', () => cancelQuestion(run));
}
