'use strict';

const DEFAULT_INSTALL_PATH = 'C:\\Vexlora';
const HOME_INSTALL_FOLDER = 'Vexlora';
const BRIDGE_CHECK_DELAY_MS = 1000;
const THREADS_REFRESH_INTERVAL_MS = 200;
const SPEED_SAMPLE_INTERVAL_MS = 500;
const REMAINING_TIME_LIMIT_S = 3600;

const THREAD_ICONS = {
    downloading: '⟳',
    completed: '✓',
    error: '✗',
};

let invoke;
let open;

let installPathInput;
let installButton;
let cancelButton;
let browseButton;
let launchAppButton;
let closeButton;
let progressContainer;
let progressFill;
let progressText;
let overallPercentage;
let downloadThreads;
let threadsContainer;
let threadsCount;
let progressStats;
let downloadSpeed;
let timeRemaining;
let downloadedSize;
let statusMessage;
let successContainer;

const activeThreads = new Map();
let lastThreadsUpdate = 0;
let lastThreadsCount = 0;
let startTime;
let lastUpdateTime;
let lastDownloaded = 0;
// What became of this installation's desktop shortcut: null until its final event says so, then
// 'created', 'failed', or 'none' when the release has no program to point one at.
let shortcutOutcome = null;

console.info('Инициализация моста Vexlora...');

document.addEventListener('DOMContentLoaded', () => {
    console.log('Страница загружена, ожидание моста Vexlora...');
    setTimeout(initializeInstaller, BRIDGE_CHECK_DELAY_MS);
});

function initializeInstaller() {
    const bridge = window.__VEXLORA__;
    if (!bridge) {
        console.error('Мост Vexlora не найден');
        const loadingIndicator = document.getElementById('loading-indicator');
        loadingIndicator.textContent = '❌ Не удалось загрузить мост приложения';
        loadingIndicator.style.color = 'red';
        return;
    }

    invoke = bridge.core.invoke.bind(bridge.core);
    open = bridge.dialog.open.bind(bridge.dialog);
    const listen = bridge.event.listen.bind(bridge.event);
    console.log('Мост Vexlora загружен');

    listen('progress-update', (event) => showProgressEvent(event.payload)).catch((error) =>
        console.error('Не удалось подписаться на ход установки:', error),
    );

    document.getElementById('loading-indicator').classList.add('hidden');

    installPathInput = document.getElementById('install-path');
    installButton = document.getElementById('install-button');
    cancelButton = document.getElementById('cancel-button');
    browseButton = document.getElementById('browse-button');
    launchAppButton = document.getElementById('launch-app-button');
    closeButton = document.getElementById('close-button');
    progressContainer = document.getElementById('progress-container');
    progressFill = document.getElementById('progress-fill');
    progressText = document.getElementById('progress-text');
    overallPercentage = document.getElementById('overall-percentage');
    downloadThreads = document.getElementById('download-threads');
    threadsContainer = document.getElementById('threads-container');
    threadsCount = document.getElementById('threads-count');
    progressStats = document.getElementById('progress-stats');
    downloadSpeed = document.getElementById('download-speed');
    timeRemaining = document.getElementById('time-remaining');
    downloadedSize = document.getElementById('downloaded-size');
    statusMessage = document.getElementById('status-message');
    successContainer = document.getElementById('success-container');

    fillDefaultInstallPath(bridge);

    browseButton.addEventListener('click', selectInstallPath);
    installButton.addEventListener('click', startInstallation);
    cancelButton.addEventListener('click', cancelInstallation);
    launchAppButton.addEventListener('click', launchApplication);
    closeButton.addEventListener('click', closeInstaller);
    console.log('Все события привязаны!');

    resumeInstallation();
}

function showProgressEvent(payload) {
    const { percent, message, downloadedMB, totalMB, downloads } = payload;
    updateProgress(percent, message, downloadedMB, totalMB, downloads);
    // Events may come after the command's answer, so the line is set whenever this one does.
    const { shortcutCreated, shortcutAttempted } = payload;
    if (typeof shortcutCreated === 'boolean') {
        shortcutOutcome = shortcutCreated ? 'created' : shortcutAttempted === false ? 'none' : 'failed';
        showShortcutLine();
    }
}

// A page loaded again while this window installs (after its render process ended, say) shows
// that installation and waits for it; one that ended meanwhile shows how it ended. The answer of
// the call that started it went with the page before, so only the window can tell.
async function resumeInstallation() {
    let status;
    try {
        status = await invoke('installation_status');
    } catch (error) {
        console.error('Не удалось узнать, идёт ли установка:', error);
        return;
    }
    if (!status) {
        return;
    }
    installPathInput.value = status.installPath;
    if (status.running) {
        showProgress();
    }
    if (status.progress) {
        showProgressEvent(status.progress);
    }
    if (status.running) {
        await runInstallation(status.installPath);
    } else if (status.result !== undefined) {
        showInstallResult(status.result);
    } else {
        showStatus(`Ошибка установки: ${status.error}`, 'error');
    }
}

// Windows builds (and a bridge that names no platform) use the fixed drive folder; elsewhere
// "C:\Vexlora" would be a relative folder with a backslash in its name, so the home folder is
// used instead.
async function fillDefaultInstallPath(bridge) {
    const platform = bridge.os && bridge.os.platform;
    let defaultPath = DEFAULT_INSTALL_PATH;
    if (platform !== undefined && platform !== 'windows') {
        try {
            const home = await bridge.path.homeDir();
            if (typeof home === 'string' && home !== '') {
                defaultPath = `${home.replace(/\/+$/, '')}/${HOME_INSTALL_FOLDER}`;
            }
        } catch (error) {
            console.error('Не удалось определить домашнюю папку:', error);
        }
    }
    // The user may have picked a folder while the home folder was being looked up.
    if (installPathInput.value === '') {
        installPathInput.value = defaultPath;
    }
}

async function selectInstallPath() {
    try {
        const selected = await open({ directory: true, title: 'Выберите папку для установки' });
        if (selected) {
            installPathInput.value = selected;
        }
    } catch (error) {
        console.error('Ошибка выбора папки:', error);
        showStatus('Ошибка при выборе папки установки', 'error');
    }
}

function showStatus(message, type = 'info', element = statusMessage) {
    element.textContent = message;
    element.className = `status-message ${type}`;
}

function updateProgress(percent, text, downloadedMB, totalMB, downloads) {
    progressFill.style.width = `${percent}%`;
    progressText.textContent = text;
    overallPercentage.textContent = `${percent}%`;

    if (downloads && downloads.length > 0) {
        const now = Date.now();
        const immediate =
            downloads.length !== lastThreadsCount ||
            downloads.some((entry) => entry.percent === 100 || entry.status === 'error');
        if (immediate || now - lastThreadsUpdate > THREADS_REFRESH_INTERVAL_MS) {
            updateDownloadThreads(downloads);
            lastThreadsUpdate = now;
            lastThreadsCount = downloads.length;
        }
    }

    if (downloadedMB !== undefined && totalMB !== undefined) {
        updateDownloadStats(downloadedMB, totalMB);
    }
}

function updateDownloadThreads(downloads) {
    downloadThreads.classList.remove('hidden');

    const active = downloads.filter((entry) => entry.status === 'downloading').length;
    const completed = downloads.filter((entry) => entry.status === 'completed').length;
    if (active > 0) {
        setThreadsCount(`${active} активных`, 'rgba(0, 123, 255, 0.1)', 'var(--accent-primary)');
    } else if (completed === downloads.length) {
        setThreadsCount(`${completed} завершено`, 'rgba(40, 167, 69, 0.1)', 'var(--success-color)');
    } else {
        setThreadsCount(
            `${downloads.length} потоков`,
            'rgba(108, 117, 125, 0.1)',
            'var(--text-secondary)',
        );
    }

    const listed = new Set();
    for (const entry of downloads) {
        updateOrCreateThread(entry);
        listed.add(entry.threadId);
    }
    for (const [threadId, element] of activeThreads) {
        if (!listed.has(threadId)) {
            element.remove();
            activeThreads.delete(threadId);
        }
    }
}

function setThreadsCount(text, background, color) {
    threadsCount.textContent = text;
    threadsCount.style.background = background;
    threadsCount.style.color = color;
}

function updateOrCreateThread(entry) {
    let element = activeThreads.get(entry.threadId);
    if (!element) {
        element = createThreadElement(entry);
        threadsContainer.appendChild(element);
        activeThreads.set(entry.threadId, element);
    }
    updateThreadElement(element, entry);
}

function createThreadElement(entry) {
    const element = document.createElement('div');
    element.className = 'download-thread';

    const header = appendElement(element, 'div', 'thread-header');
    const info = appendElement(header, 'div', 'thread-info');
    appendElement(info, 'div', 'thread-title', entry.fileName);
    appendElement(info, 'div', 'thread-subtitle', formatSizes(entry.downloadedMB, entry.totalMB));
    const status = appendElement(header, 'div', 'thread-status');
    appendElement(status, 'span', 'thread-percentage', `${entry.percent}%`);
    appendElement(status, 'span', 'thread-icon downloading', THREAD_ICONS.downloading);

    const bar = appendElement(element, 'div', 'thread-progress-bar');
    const fill = appendElement(bar, 'div', 'thread-progress-fill downloading');
    fill.style.width = `${entry.percent}%`;
    return element;
}

function appendElement(parent, tag, className, text) {
    const element = document.createElement(tag);
    element.className = className;
    if (text !== undefined) {
        element.textContent = text;
    }
    parent.appendChild(element);
    return element;
}

function updateThreadElement(element, entry) {
    const status = entry.status;
    element.className =
        status === 'downloading' ? 'download-thread active' : `download-thread ${status}`;

    setTextIfChanged(element.querySelector('.thread-title'), entry.fileName);
    setTextIfChanged(
        element.querySelector('.thread-subtitle'),
        formatSizes(entry.downloadedMB, entry.totalMB),
    );
    setTextIfChanged(element.querySelector('.thread-percentage'), `${entry.percent}%`);

    const icon = element.querySelector('.thread-icon');
    const iconClass = `thread-icon ${status}`;
    if (icon.className !== iconClass) {
        icon.className = iconClass;
        if (Object.hasOwn(THREAD_ICONS, status)) {
            icon.textContent = THREAD_ICONS[status];
        }
    }

    const fill = element.querySelector('.thread-progress-fill');
    fill.style.width = `${entry.percent}%`;
    const fillClass = `thread-progress-fill ${status}`;
    if (fill.className !== fillClass) {
        fill.className = fillClass;
    }
}

function setTextIfChanged(element, text) {
    if (element.textContent !== text) {
        element.textContent = text;
    }
}

function formatSizes(downloadedMB, totalMB) {
    return `${downloadedMB.toFixed(1)} / ${totalMB.toFixed(1)} МБ`;
}

function updateDownloadStats(downloadedMB, totalMB) {
    if (progressStats.classList.contains('hidden') && downloadedMB > 0) {
        progressStats.classList.remove('hidden');
    }

    const now = Date.now();
    if (startTime === undefined) {
        startTime = now;
        lastUpdateTime = now;
        lastDownloaded = downloadedMB;
        return;
    }

    const elapsed = now - lastUpdateTime;
    if (elapsed >= SPEED_SAMPLE_INTERVAL_MS) {
        const speed = (downloadedMB - lastDownloaded) / (elapsed / 1000);
        if (speed > 0) {
            downloadSpeed.textContent = `${speed.toFixed(1)} МБ/с`;
            const remaining = (totalMB - downloadedMB) / speed;
            timeRemaining.textContent =
                remaining > 0 && remaining < REMAINING_TIME_LIMIT_S
                    ? formatDuration(remaining)
                    : 'подсчёт...';
        }
        lastUpdateTime = now;
        lastDownloaded = downloadedMB;
    }

    downloadedSize.textContent = formatSizes(downloadedMB, totalMB);
}

function formatDuration(seconds) {
    const minutes = Math.floor(seconds / 60);
    const rest = Math.floor(seconds % 60);
    return `${minutes}:${String(rest).padStart(2, '0')}`;
}

// The card is drawn more compactly while the progress area shows, so that it fits the window.
function setInstallingLayout(installing) {
    progressContainer.closest('.container').classList.toggle('installing', installing);
}

function showProgress() {
    setInstallingLayout(true);
    progressContainer.classList.remove('hidden');
    installButton.disabled = true;
    installButton.textContent = 'Устанавливаем...';
}

function hideProgress() {
    setInstallingLayout(false);
    progressContainer.classList.add('hidden');
    installButton.disabled = false;
    installButton.textContent = 'Установить';
}

function showSuccess(filesCount = null, appPath = '') {
    setInstallingLayout(false);
    progressContainer.classList.add('hidden');
    progressStats.classList.add('hidden');
    downloadThreads.classList.add('hidden');
    activeThreads.clear();
    threadsContainer.replaceChildren();

    successContainer.classList.remove('hidden');
    successContainer.dataset.appPath = appPath;
    showShortcutLine();
    if (filesCount) {
        document.getElementById('files-downloaded-info').textContent =
            `Загружено файлов: ${filesCount}`;
    }
}

// The shortcut line claims a shortcut only when there is one, and a failure only when one was
// attempted; nothing is said while it is unknown.
function showShortcutLine() {
    document.getElementById('shortcut-created').classList.toggle('hidden', shortcutOutcome !== 'created');
    document.getElementById('shortcut-failed').classList.toggle('hidden', shortcutOutcome !== 'failed');
}

async function startInstallation() {
    const installPath = installPathInput.value.trim();
    if (!installPath) {
        showStatus('Пожалуйста, выберите путь установки', 'error');
        return;
    }

    showProgress();
    updateProgress(5, 'Начинаем установку...');
    await runInstallation(installPath);
}

// Waits for the installation into `installPath` and shows how it ended. The same call joins an
// installation into that folder that the window runs already.
async function runInstallation(installPath) {
    let result;
    try {
        result = await invoke('install_application', { installPath });
    } catch (error) {
        console.error('Ошибка установки:', error);
        showStatus(`Ошибка установки: ${error}`, 'error');
        hideProgress();
        return;
    }
    showInstallResult(result);
}

function showInstallResult(result) {
    updateProgress(100, 'Установка завершена!');
    // The application path is the last field and may itself contain "|" on systems whose file
    // names allow it, so everything after the count belongs to it.
    const [, filesCount, ...pathParts] = String(result).split('|');
    const appPath = pathParts.join('|');
    showSuccess(filesCount ? filesCount : null, appPath);
}

async function launchApplication() {
    const appPath = successContainer.dataset.appPath;
    if (!appPath) {
        return;
    }
    try {
        await invoke('launch_application', { appPath });
    } catch (error) {
        console.error('Ошибка запуска приложения:', error);
        // The card's status line lies beneath the success screen, so the message goes to the
        // line inside the success screen where the user can read it.
        showStatus(`Ошибка запуска: ${error}`, 'error', document.getElementById('launch-status'));
        return;
    }
    closeInstaller();
}

function cancelInstallation() {
    closeInstaller();
}

function closeInstaller() {
    invoke('close_installer').catch(() => {});
}
