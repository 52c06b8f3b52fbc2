'use strict';

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { PageHarness } = require('./harness');

let harness;
before(async () => {
    harness = await PageHarness.start();
});
after(() => harness.stop());

describe('start-up', () => {
    test('before the bridge check the page shows the loading line and ignores clicks', async () => {
        const session = await harness.open();
        await session.advance(999);
        assert.equal(await session.text('#loading-indicator'), '🔄 Загрузка приложения...');
        assert.equal(await session.isHidden('#loading-indicator'), false);
        assert.equal(await session.page.inputValue('#install-path'), '');
        assert.equal(
            await session.page.getAttribute('#install-path', 'placeholder'),
            'C:\\TARNIQ Vexlora',
        );
        await session.click('#install-button');
        await session.click('#cancel-button');
        assert.deepEqual(await session.calls(), []);
        assert.equal(await session.isHidden('#progress-container'), true);
        assert.equal(await session.text('#status-message'), '');

        await session.advance(1);
        assert.equal(await session.isHidden('#loading-indicator'), true);
        const texts = session.consoleLines.map((line) => line.text);
        assert.ok(texts.includes('Все события привязаны!'), texts.join('\n'));
        assert.deepEqual(
            session.consoleLines.filter((line) => ['error', 'pageerror'].includes(line.type)),
            [],
        );
    });

    test('without a bridge the loading line turns into an error and nothing responds', async () => {
        const session = await harness.open({ bridge: false });
        await session.ready();
        const loading = session.page.locator('#loading-indicator');
        assert.match(await loading.textContent(), /^❌ \S/);
        assert.equal(await loading.getAttribute('class'), 'loading-indicator error');
        assert.equal(await session.isHidden('#loading-indicator'), false);
        assert.equal(await session.page.inputValue('#install-path'), '');

        await session.click('#install-button');
        await session.click('#browse-button');
        assert.equal(await session.isHidden('#progress-container'), true);
        assert.equal(await session.page.isEnabled('#install-button'), true);
        assert.equal(await session.text('#install-button'), 'Установить');
        assert.equal(await session.text('#status-message'), '');
        assert.ok(session.consoleLines.some((line) => line.type === 'error'));
        assert.ok(!session.consoleLines.some((line) => line.type === 'pageerror'));
    });

    test('the listener for progress events is registered once', async () => {
        const session = await harness.open();
        await session.ready();
        assert.deepEqual(await session.callsOf('listen'), [{ command: 'listen', args: 'progress-update' }]);
    });
});

describe('default folder', () => {
    const cases = [
        { name: 'bridge without a platform', options: {}, expected: 'C:\\Vexlora', asksHome: false },
        { name: 'Windows', options: { platform: 'windows' }, expected: 'C:\\Vexlora', asksHome: false },
        {
            name: 'Linux',
            options: { platform: 'linux', home: '/home/olga' },
            expected: '/home/olga/Vexlora',
            asksHome: true,
        },
        {
            name: 'Linux, home folder given with a trailing slash',
            options: { platform: 'linux', home: '/root/' },
            expected: '/root/Vexlora',
            asksHome: true,
        },
        {
            name: 'Linux, home folder lookup fails',
            options: { platform: 'linux', homeError: 'path service refused' },
            expected: 'C:\\Vexlora',
            asksHome: true,
        },
    ];

    for (const { name, options, expected, asksHome } of cases) {
        test(name, async () => {
            const session = await harness.open(options);
            await session.ready();
            assert.equal(await session.page.inputValue('#install-path'), expected);
            assert.equal((await session.callsOf('path.homeDir')).length, asksHome ? 1 : 0);
        });
    }

    test('a folder picked while the home folder is looked up is not overwritten', async () => {
        const session = await harness.open({ platform: 'linux', homeDeferred: true });
        await session.ready();
        assert.equal(await session.page.inputValue('#install-path'), '');
        await session.click('#browse-button');
        await session.resolve('dialog.open', '/srv/apps');
        await session.settle();
        assert.equal(await session.page.inputValue('#install-path'), '/srv/apps');
        await session.resolve('path.homeDir', '/home/olga');
        await session.settle();
        assert.equal(await session.page.inputValue('#install-path'), '/srv/apps');
    });
});
