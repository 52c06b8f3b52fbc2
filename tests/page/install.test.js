'use strict';

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { PageHarness } = require('./harness');

let harness;
before(async () => {
    harness = await PageHarness.start();
});
after(() => harness.stop());

async function withReadyPage(options, body) {
    const session = await harness.open(options);
    await session.ready();
    await body(session);
}

function row(threadId, fileName, percent) {
    return { threadId, fileName, percent, downloadedMB: 1, totalMB: 2, status: 'downloading' };
}

describe('folder selection', () => {
    test('the chosen folder replaces the field; the dialog asks for a directory', async () => {
        await withReadyPage({}, async (session) => {
            await session.click('#browse-button');
            await session.resolve('dialog.open', 'D:\\Programs\\Vexlora');
            await session.settle();
            assert.equal(await session.page.inputValue('#install-path'), 'D:\\Programs\\Vexlora');
            assert.deepEqual((await session.callsOf('dialog.open'))[0].args, {
                directory: true,
                title: 'Выберите папку для установки',
            });
        });
    });

    test('a cancelled dialog leaves the field and the status line alone', async () => {
        await withReadyPage({}, async (session) => {
            await session.click('#browse-button');
            await session.resolve('dialog.open', null);
            await session.settle();
            assert.equal(await session.page.inputValue('#install-path'), 'C:\\Vexlora');
            assert.equal(await session.text('#status-message'), '');
        });
    });

    test('a failing dialog is reported in the status line', async () => {
        await withReadyPage({}, async (session) => {
            await session.click('#browse-button');
            await session.reject('dialog.open', 'dialog refused');
            await session.settle();
            assert.equal(await session.page.inputValue('#install-path'), 'C:\\Vexlora');
            assert.equal(await session.text('#status-message'), 'Ошибка при выборе папки установки');
            assert.equal(
                await session.page.getAttribute('#status-message', 'class'),
                'status-message error',
            );
            assert.ok(
                session.consoleLines.some(
                    (line) => line.type === 'error' && line.text.startsWith('Ошибка выбора папки:'),
                ),
            );
        });
    });
});

describe('installation', () => {
    test('a field of spaces is refused without calling the installer', async () => {
        await withReadyPage({}, async (session) => {
            await session.page.$eval('#install-path', (input) => {
                input.value = '   \t ';
            });
            await session.click('#install-button');
            assert.equal(await session.text('#status-message'), 'Пожалуйста, выберите путь установки');
            assert.equal(await session.isHidden('#progress-container'), true);
            assert.deepEqual(await session.callsOf('install_application'), []);
        });
    });

    test('Install sends the trimmed folder once and shows the progress area', async () => {
        await withReadyPage({}, async (session) => {
            await session.page.$eval('#install-path', (input) => {
                input.value = '  D:\\Apps\\Vexlora  ';
            });
            await session.startInstall();
            await session.click('#install-button');
            assert.deepEqual(await session.callsOf('install_application'), [
                { command: 'install_application', args: { installPath: 'D:\\Apps\\Vexlora' } },
            ]);
            assert.equal(await session.isHidden('#progress-container'), false);
            assert.equal(await session.page.isDisabled('#install-button'), true);
            assert.equal(await session.text('#install-button'), 'Устанавливаем...');
            assert.equal(await session.text('#overall-percentage'), '5%');
            assert.equal(await session.text('#progress-text'), 'Начинаем установку...');
            assert.equal(await session.isHidden('#download-threads'), true);
            assert.equal(await session.isHidden('#progress-stats'), true);
            assert.equal(await session.page.isEnabled('#browse-button'), true);
            assert.equal(await session.page.isEnabled('#cancel-button'), true);
        });
    });

    test('a failed installation returns to Ready, and a retry keeps the old rows until refreshed', async () => {
        await withReadyPage({}, async (session) => {
            await session.startInstall();
            await session.emit({ percent: 30, message: 'Загрузка файлов...', downloads: [row(0, 'a.dll', 40)] });
            await session.reject('install_application', 'Не удалось создать папку установки: Permission denied (os error 13)');
            await session.settle();

            assert.equal(
                await session.text('#status-message'),
                'Ошибка установки: Не удалось создать папку установки: Permission denied (os error 13)',
            );
            assert.equal(await session.isHidden('#progress-container'), true);
            assert.equal(await session.page.isEnabled('#install-button'), true);
            assert.equal(await session.text('#install-button'), 'Установить');
            assert.equal(await session.page.inputValue('#install-path'), 'C:\\Vexlora');
            assert.ok(
                session.consoleLines.some(
                    (line) => line.type === 'error' && line.text.startsWith('Ошибка установки:'),
                ),
            );

            await session.startInstall();
            assert.equal(
                await session.text('#status-message'),
                'Ошибка установки: Не удалось создать папку установки: Permission denied (os error 13)',
            );
            assert.deepEqual(await session.page.$$eval('.thread-title', (titles) => titles.map((t) => t.textContent)), [
                'a.dll',
            ]);
            await session.advance(300);
            await session.emit({ percent: 30, message: 'Загрузка файлов...', downloads: [row(0, 'b.dll', 10)] });
            assert.deepEqual(await session.page.$$eval('.thread-title', (titles) => titles.map((t) => t.textContent)), [
                'b.dll',
            ]);
            assert.equal((await session.callsOf('install_application')).length, 2);
        });
    });
});

describe('Cancel', () => {
    const QUESTION = 'Прервать установку? Уже загруженное сохранится';
    const dialogState = (session) => session.page.evaluate(() => {
        const dialog = document.getElementById('cancel-dialog');
        return {
            open: dialog.open,
            modal: dialog.matches(':modal'),
            question: dialog.open ? document.getElementById('cancel-question').textContent : null,
            focus: document.activeElement.id,
        };
    });

    // Outside an installation Cancel closes at once, as nothing is lost.
    const atOnce = [
        { name: 'before any installation', prepare: async () => {} },
        {
            name: 'after a failed installation',
            prepare: async (session) => {
                await session.startInstall();
                await session.reject('install_application', 'Ошибка получения списка файлов: dispatch failure');
                await session.settle();
            },
        },
    ];
    for (const { name, prepare } of atOnce) {
        test(`${name} closes the installer without asking`, async () => {
            await withReadyPage({}, async (session) => {
                await prepare(session);
                await session.click('#cancel-button');
                assert.equal((await dialogState(session)).open, false);
                assert.equal((await session.callsOf('close_installer')).length, 1);
            });
        });
    }

    // During an installation Cancel asks once, in the page; `answer` is how the user replies and
    // `closes` whether the installer is then asked to close.
    const answers = [
        { name: 'Продолжить установку clicked', answer: (session) => session.click('#cancel-dismiss-button'), closes: false },
        { name: 'Escape', answer: (session) => session.page.keyboard.press('Escape'), closes: false },
        { name: 'Enter on the focused answer', answer: (session) => session.page.keyboard.press('Enter'), closes: false },
        {
            name: 'Tab to Прервать, then Enter',
            answer: async (session) => {
                await session.page.keyboard.press('Shift+Tab');
                assert.equal(await session.page.evaluate(() => document.activeElement.id), 'cancel-confirm-button');
                await session.page.keyboard.press('Enter');
            },
            closes: true,
        },
        { name: 'Прервать clicked', answer: (session) => session.click('#cancel-confirm-button'), closes: true },
    ];
    for (const { name, answer, closes } of answers) {
        test(`during an installation it asks first: ${name}`, async () => {
            await withReadyPage({}, async (session) => {
                await session.startInstall();
                await session.page.focus('#cancel-button');
                await session.page.keyboard.press('Enter');
                assert.deepEqual(await dialogState(session), {
                    open: true,
                    modal: true,
                    question: QUESTION,
                    focus: 'cancel-dismiss-button',
                });
                assert.deepEqual(await session.callsOf('close_installer'), []);

                await answer(session);
                await session.settle();
                assert.equal((await session.callsOf('close_installer')).length, closes ? 1 : 0);
                if (!closes) {
                    assert.deepEqual(await dialogState(session), { open: false, modal: false, question: null, focus: 'cancel-button' });
                    assert.deepEqual(await session.pendingCommands(), ['install_application']);
                    assert.equal(await session.isHidden('#progress-container'), false);
                }
            });
        });
    }

    test('an installation that ends while the question shows takes the question away', async () => {
        await withReadyPage({}, async (session) => {
            await session.startInstall();
            await session.click('#cancel-button');
            await session.resolve('install_application', 'Приложение успешно установлено!|1|C:\\Vexlora\\Vexlora.exe');
            await session.settle();
            const state = await dialogState(session);
            assert.deepEqual({ open: state.open, focus: state.focus }, { open: false, focus: 'launch-app-button' });
            assert.deepEqual(await session.callsOf('close_installer'), []);
        });
    });

    test('a page that joined a running installation asks too', async () => {
        await withReadyPage({ installationStatus: { installPath: 'D:\\Vexlora', running: true } }, async (session) => {
            await session.click('#cancel-button');
            assert.equal((await dialogState(session)).open, true);
            assert.deepEqual(await session.callsOf('close_installer'), []);
        });
    });
});

describe('the shortcut line of the success screen', () => {
    // The final event's shortcut members: made, failed, not attempted (no program in the release),
    // and false alone, as documented before shortcutAttempted, which reads as a failure.
    const made = { shortcutCreated: true, shortcutAttempted: true };
    const failedToMake = { shortcutCreated: false, shortcutAttempted: true };
    const notAttempted = { shortcutCreated: false, shortcutAttempted: false };
    const final = (members) => ({ percent: 100, message: 'Установка завершена!', ...members });
    // before/after: the final event's shortcut members around the command's answer (undefined: no
    // such event); the shell may deliver the event after the answer.
    const cases = [
        { name: 'made, told before the answer', before: made, created: true, failed: false },
        { name: 'not made, told before the answer', before: failedToMake, created: false, failed: true },
        { name: 'made, told after the answer', after: made, created: true, failed: false },
        { name: 'not made, told after the answer', after: failedToMake, created: false, failed: true },
        { name: 'not attempted, told before the answer', before: notAttempted, created: false, failed: false },
        { name: 'not attempted, told after the answer', after: notAttempted, created: false, failed: false },
        { name: 'not made, without shortcutAttempted', before: { shortcutCreated: false }, created: false, failed: true },
        { name: 'never told', created: false, failed: false },
    ];
    for (const { name, before, after, created, failed } of cases) {
        test(name, async () => {
            await withReadyPage({}, async (session) => {
                await session.startInstall();
                if (before !== undefined) {
                    await session.emit(final(before));
                }
                await session.resolve('install_application', 'Приложение успешно установлено!|1|C:\\Vexlora\\Vexlora.exe');
                await session.settle();
                if (after !== undefined) {
                    await session.emit(final(after));
                }
                assert.equal(await session.page.isVisible('#success-container'), true);
                assert.equal(await session.page.isVisible('#shortcut-created'), created);
                assert.equal(await session.page.isVisible('#shortcut-failed'), failed);
                if (created) {
                    assert.equal(await session.text('#shortcut-created'), '✅ Ярлык приложения создан на рабочем столе');
                }
                if (failed) {
                    assert.equal(await session.text('#shortcut-failed'), '⚠️ Ярлык на рабочем столе создать не удалось');
                }
            });
        });
    }
});

describe('success screen', () => {
    // filesInfo: the count line; appPath: what the launch button sends, null when it sends nothing.
    const results = [
        {
            name: 'count and path',
            result: 'Приложение успешно установлено!|3|C:\\Vexlora\\Vexlora.exe',
            filesInfo: 'Загружено файлов: 3',
            appPath: 'C:\\Vexlora\\Vexlora.exe',
        },
        {
            name: 'nothing fetched and no executable',
            result: 'Приложение успешно установлено!|0|',
            filesInfo: 'Загружено файлов: 0',
            appPath: null,
        },
        { name: 'no separator', result: 'Приложение успешно установлено!', filesInfo: '', appPath: null },
        {
            name: 'empty count',
            result: 'Приложение успешно установлено!||/opt/Vexlora/vexlora',
            filesInfo: '',
            appPath: '/opt/Vexlora/vexlora',
        },
        {
            name: 'path with a vertical bar, allowed in POSIX file names',
            result: 'Приложение успешно установлено!|2|/home/olga/a|b/Vexlora/vexlora',
            filesInfo: 'Загружено файлов: 2',
            appPath: '/home/olga/a|b/Vexlora/vexlora',
        },
    ];

    for (const { name, result, filesInfo, appPath } of results) {
        test(`result with ${name}`, async () => {
            await withReadyPage({}, async (session) => {
                await session.startInstall();
                await session.emit({ percent: 100, message: 'Установка завершена!', shortcutCreated: true });
                await session.resolve('install_application', result);
                await session.settle();

                assert.equal(await session.isHidden('#success-container'), false);
                assert.equal(await session.isHidden('#progress-container'), true);
                assert.equal(await session.text('#files-downloaded-info'), filesInfo);
                assert.equal(await session.page.isDisabled('#install-button'), true);

                await session.click('#launch-app-button');
                await session.settle();
                const launches = await session.callsOf('launch_application');
                if (appPath === null) {
                    assert.deepEqual(launches, []);
                    return;
                }
                assert.deepEqual(launches, [{ command: 'launch_application', args: { appPath } }]);
                assert.deepEqual(await session.callsOf('close_installer'), []);
                await session.resolve('launch_application', null);
                await session.settle();
                assert.equal((await session.callsOf('close_installer')).length, 1);
            });
        });
    }

    test('a failed launch is readable on the success screen and the installer stays', async () => {
        await withReadyPage({}, async (session) => {
            await session.startInstall();
            await session.resolve('install_application', 'Приложение успешно установлено!|1|C:\\Vexlora\\Vexlora.exe');
            await session.settle();
            await session.click('#launch-app-button');
            const error = 'Не удалось запустить приложение: The system cannot find the file specified. (os error 2)';
            await session.reject('launch_application', error);
            await session.settle();

            const message = session.page.locator('#launch-status');
            assert.equal(await message.textContent(), `Ошибка запуска: ${error}`);
            assert.equal(await message.getAttribute('class'), 'status-message error');
            const onTop = await message.evaluate((element) => {
                const box = element.getBoundingClientRect();
                const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
                return element.contains(hit) && box.bottom <= window.innerHeight && box.top >= 0;
            });
            assert.equal(onTop, true, 'the launch error must be visible above everything else');
            assert.equal(await session.isHidden('#success-container'), false);
            assert.deepEqual(await session.callsOf('close_installer'), []);
            assert.ok(
                session.consoleLines.some(
                    (line) => line.type === 'error' && line.text.startsWith('Ошибка запуска приложения:'),
                ),
            );

            // The button stays usable for another attempt.
            await session.click('#launch-app-button');
            assert.equal((await session.callsOf('launch_application')).length, 2);
        });
    });

    test('the close button asks the installer to close', async () => {
        await withReadyPage({}, async (session) => {
            await session.startInstall();
            await session.resolve('install_application', 'Приложение успешно установлено!|1|C:\\Vexlora\\Vexlora.exe');
            await session.settle();
            await session.click('#close-button');
            assert.deepEqual(await session.callsOf('close_installer'), [{ command: 'close_installer', args: undefined }]);
            assert.deepEqual(await session.callsOf('launch_application'), []);
        });
    });

    test('a failed close leaves no trace on the page', async () => {
        await withReadyPage({}, async (session) => {
            await session.click('#cancel-button');
            await session.reject('close_installer', 'event loop gone');
            await session.settle();
            assert.equal(await session.text('#status-message'), '');
            assert.ok(!session.consoleLines.some((line) => line.type === 'pageerror' || line.type === 'error'));
        });
    });
});

// A page loaded again while the window installs (after its render process ended) learns of the
// installation from the window: it shows it and joins it, or shows how it ended meanwhile.
describe('a page loaded again during an installation', () => {
    const path = 'D:\\Apps\\Vexlora';
    const result = `Приложение успешно установлено!|7|${path}\\Vexlora.exe`;
    const rows = [row(0, 'bin/core.dll', 40), row(1, 'Vexlora.exe', 75)];
    const cases = [
        {
            name: 'still running: its progress, rows and folder show, and its answer ends in success',
            status: { installPath: path, running: true, progress: { percent: 52, message: 'Загрузка файлов', downloads: rows } },
            joins: true,
            answer: (session) => session.resolve('install_application', result),
            success: true,
        },
        {
            name: 'still running, then failing: the error shows and Install can be pressed again',
            status: { installPath: path, running: true, progress: { percent: 18, message: 'Найдено файлов: 9' } },
            joins: true,
            answer: (session) => session.reject('install_application', 'Не удалось получить список файлов'),
            error: 'Ошибка установки: Не удалось получить список файлов',
        },
        {
            name: 'ended meanwhile: the success screen with the shortcut line of its final event',
            status: {
                installPath: path,
                running: false,
                progress: { percent: 100, message: 'Установка завершена!', shortcutCreated: true },
                result,
            },
            success: true,
        },
        {
            name: 'failed meanwhile: the error shows and nothing is called',
            status: { installPath: path, running: false, error: 'Нет места на диске' },
            error: 'Ошибка установки: Нет места на диске',
        },
    ];
    for (const c of cases) {
        test(c.name, async () => {
            await withReadyPage({ installationStatus: c.status }, async (session) => {
                assert.equal(await session.page.inputValue('#install-path'), path);
                const joined = await session.callsOf('install_application');
                assert.deepEqual(joined, c.joins ? [{ command: 'install_application', args: { installPath: path } }] : []);
                if (c.joins) {
                    assert.equal(await session.isHidden('#progress-container'), false);
                    assert.equal(await session.page.isDisabled('#install-button'), true);
                    assert.equal(await session.text('#overall-percentage'), `${c.status.progress.percent}%`);
                    assert.equal(await session.text('#progress-text'), c.status.progress.message);
                    const titles = await session.page.$$eval('#threads-container .thread-title', (elements) =>
                        elements.map((element) => element.textContent));
                    assert.deepEqual(titles, (c.status.progress.downloads ?? []).map((entry) => entry.fileName));
                    await c.answer(session);
                    await session.settle();
                }
                assert.equal(await session.page.isVisible('#success-container'), Boolean(c.success));
                if (c.success) {
                    assert.equal(await session.text('#files-downloaded-info'), 'Загружено файлов: 7');
                    assert.equal(await session.page.getAttribute('#success-container', 'data-app-path'), `${path}\\Vexlora.exe`);
                    assert.equal(await session.page.isVisible('#shortcut-created'), !c.joins);
                } else {
                    assert.equal(await session.text('#status-message'), c.error);
                    assert.equal(await session.isHidden('#progress-container'), true);
                    assert.equal(await session.page.isDisabled('#install-button'), false);
                }
            });
        });
    }

    test('a folder the user picks before the window answers is replaced by the running installation\'s', async () => {
        const session = await harness.open({ statusDeferred: true });
        await session.ready();
        await session.click('#browse-button');
        await session.resolve('dialog.open', 'E:\\Elsewhere');
        await session.resolve('installation_status', { installPath: path, running: true });
        await session.settle();
        assert.equal(await session.page.inputValue('#install-path'), path);
        assert.deepEqual(await session.pendingCommands(), ['install_application']);
    });
});
