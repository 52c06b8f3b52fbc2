'use strict';

// The page's screens as a user meets them, each brought about through the page's own flow with
// the fake bridge: shared by the accessibility checks, which look at every screen alike.

const ERROR_WITH_ADVICE =
    'Ошибка получения списка файлов: dispatch failure\n' +
    'Проверьте подключение к интернету и нажмите «Установить» ещё раз: уже загруженное сохранено';

const LONG_NAME = `data/${'очень-длинное-имя-ресурса-'.repeat(6)}final.pak`;

function entry(threadId, fileName, percent, status, downloadedMB, totalMB) {
    return { threadId, fileName, percent, downloadedMB, totalMB, status };
}

// Transitions and the success card's entry run on real time, not on the paused clock; finish
// them so that what is drawn is where they end.
function finishTransitions(session) {
    return session.page.evaluate(() => {
        for (const animation of document.getAnimations()) {
            if (animation.effect.getTiming().iterations !== Infinity) {
                animation.finish();
            }
        }
    });
}

async function ready(harness) {
    const session = await harness.open();
    await session.ready();
    return session;
}

// Installing after a failed attempt (its error, with the advice line, still in the status line),
// four rows of every status, the statistics, and the store silent with the seconds left.
async function installing(harness, { silent = true } = {}) {
    const session = await ready(harness);
    await session.startInstall();
    await session.reject('install_application', ERROR_WITH_ADVICE);
    await session.settle();
    await session.startInstall();
    const figures = { percent: 45, message: 'Загрузка файлов...', totalMB: 512 };
    const downloads = [
        entry(0, 'Vexlora.exe', 64, 'downloading', 32.1, 50),
        entry(1, 'lib/core.dll', 100, 'completed', 12, 12),
        entry(2, LONG_NAME, 12, 'downloading', 1.2, 10),
        entry(3, 'assets/textures.pak', 37, 'error', 74.3, 200.5),
    ];
    await session.emit({ ...figures, downloadedMB: 120.4, downloads });
    await session.advance(600);
    await session.emit({ ...figures, downloadedMB: 123.4, downloads, ...(silent ? { retrySecondsLeft: 97 } : {}) });
    return session;
}

const SCREENS = {
    async starting(harness) {
        return harness.open();
    },
    async 'bridge missing'(harness) {
        const session = await harness.open({ bridge: false });
        await session.ready();
        return session;
    },
    ready,
    async 'ready after a failure'(harness) {
        const session = await ready(harness);
        await session.startInstall();
        await session.reject('install_application', ERROR_WITH_ADVICE);
        await session.settle();
        return session;
    },
    installing,
    async 'installing, every transfer ended'(harness) {
        const session = await ready(harness);
        await session.startInstall();
        await session.emit({
            percent: 90,
            message: 'Загрузка файлов...',
            downloadedMB: 24,
            totalMB: 24,
            downloads: [entry(0, 'a.dll', 100, 'completed', 12, 12), entry(1, 'b.dll', 100, 'completed', 12, 12)],
        });
        return session;
    },
    async 'cancel asked'(harness) {
        const session = await installing(harness, { silent: false });
        await session.click('#cancel-button');
        return session;
    },
    async success(harness) {
        const session = await ready(harness);
        await session.startInstall();
        await session.emit({ percent: 100, message: 'Установка завершена!', shortcutCreated: true });
        await session.resolve('install_application', 'Приложение успешно установлено!|12|C:\\Vexlora\\Vexlora.exe');
        await session.settle();
        await session.click('#launch-app-button');
        await session.reject('launch_application', 'Не удалось запустить приложение: Access is denied. (os error 5)');
        await session.settle();
        return session;
    },
    async 'success without a shortcut'(harness) {
        const session = await ready(harness);
        await session.startInstall();
        await session.emit({ percent: 100, message: 'Установка завершена!', shortcutCreated: false });
        await session.resolve('install_application', 'Приложение успешно установлено!|0|C:\\Vexlora\\Vexlora.exe');
        await session.settle();
        return session;
    },
};

async function openScreen(harness, name) {
    const session = await SCREENS[name](harness);
    await finishTransitions(session);
    return session;
}

module.exports = { ERROR_WITH_ADVICE, LONG_NAME, SCREENS, entry, finishTransitions, openScreen };
