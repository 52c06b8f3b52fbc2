// The installer end to end on Linux: the real program in its WebKitGTK window, driven through
// WebKitWebDriver as a user would, installs a release from the S3 test server into a folder of a
// temporary profile. The scenario both window systems share is in scenario.mjs; cancelling during
// the downloads is this system's own, as it then starts the old program from the folder. Needs an
// X display (run under xvfb-run), xdotool, and VEXLORA_INSTALLER naming the built program.
// Screenshots of every screen go to artifacts/e2e/.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { askToCancel, cancelQuestion, expectedBytes, MARKER_NAME, PREFIX, RELEASE, waitFor } from './fixture.mjs';
import { LinuxDriver } from './linux.mjs';
import { installationScenario } from './scenario.mjs';

const driver = new LinuxDriver();
const { scratch } = driver;

before(() => driver.setUp());
after(() => driver.tearDown());

function sizeOf(file) {
    return existsSync(file) ? statSync(file).size : -1;
}

installationScenario(driver);

test('cancel during the downloads asks once, then ends the installer; nothing of the new release is in place and the old program runs',
    { timeout: 120000 }, async () => {
        const folder = path.join(scratch, 'cancelled');
        mkdirSync(path.join(folder, 'bin'), { recursive: true });
        const profile = path.join(scratch, 'profile-cancelled');
        // An older version of the program, which the update is about to replace.
        const program = path.join(folder, 'bin', 'Vexlora.exe');
        writeFileSync(program, `#!/bin/sh\necho old > ${MARKER_NAME}\n`, { mode: 0o755 });
        const held = ['data/assets.pak', 'bin/Vexlora.exe'];
        const heldAfter = 1048576;
        // The held transfers would only finish long after the suite's own time limit.
        await driver.s3.faults(held.map((file, index) =>
            ({ match: `${PREFIX}${file}`, action: 'stall', after: index === 0 ? heldAfter : 0, ms: 600000 })));
        const run = await driver.start(folder, { profile });
        try {
            await run.ready();
            await run.chooseFolder(folder);
            await run.click('#install-button');
            const others = [...RELEASE.keys()].filter((file) => !held.includes(file));
            const partialOf = (file) => readdirSync(path.join(folder, path.dirname(file)))
                .filter((name) => name.startsWith(`${path.basename(file)}.`) && name.endsWith('.vexlora-tmp'))
                .map((name) => path.join(folder, path.dirname(file), name));
            const received = (file) =>
                partialOf(file).some((partial) => sizeOf(partial) === expectedBytes(file).length);
            await waitFor('every file but the held ones received, and the large held one part-way', () =>
                partialOf(held[0]).some((partial) => sizeOf(partial) === heldAfter) &&
                others.every(received),
            { timeout: 60000, interval: 250 });
            await run.screenshot('06-cancelling');

            // Cancel asks first, in the page; going on leaves the installation running.
            assert.equal(await askToCancel(run), 'Прервать установку? Уже загруженное сохранится');
            await run.screenshot('06a-cancel-asked');
            await run.click('#cancel-dismiss-button');
            assert.equal(await cancelQuestion(run), null);
            assert.equal((await run.pageState()).progress, true);
            await askToCancel(run);
            await run.clickEndingInstaller('#cancel-confirm-button');
            assert.equal(await run.exitStatus(10000), 0);

            // No file is moved into place before every file has arrived: the files received wait
            // beside their targets for the next run, and the one being fetched waits unfinished.
            for (const file of others) {
                assert.equal(existsSync(path.join(folder, file)), false, file);
                assert.ok(received(file), file);
            }
            assert.equal(existsSync(path.join(folder, held[0])), false);
            const [partial] = partialOf(held[0]);
            assert.ok(readFileSync(partial).equals(expectedBytes(held[0]).subarray(0, heldAfter)));
            assert.equal(existsSync(path.join(profile, 'Desktop', 'Vexlora.lnk')), false);

            // Launched as the shortcut would, the program is the old one and runs.
            const started = spawnSync(program, [], { cwd: folder, timeout: 10000 });
            assert.equal(started.status, 0);
            assert.equal(readFileSync(path.join(folder, MARKER_NAME), 'utf8'), 'old\n');
        } finally {
            await run.end();
            await driver.s3.faults([]);
        }
    });
