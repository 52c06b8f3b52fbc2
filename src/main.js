'use strict';

const DEFAULT_INSTALL_PATH = 'C:\\Vexlora';
const HOME_INSTALL_FOLDER = 'Vexlora';
const BRIDGE_CHECK_DELAY_MS = 1000;
const THREADS_REFRESH_INTERVAL_MS = 200;
const SPEED_SAMPLE_INTERVAL_MS = 500;
// The shown speed follows the measured one with this time constant, so that one burst or one
// pause does not swing the speed and the time left.
const SPEED_SMOOTHING_MS = 3000;
// While nothing arrives the page looks again this often, so that the speed falls and the store's
// silence is told even when no event comes.
const WATCH_INTERVAL_MS = 1000;
const STALL_NOTICE_AFTER_MS = 5000;
const SECONDS_PER_HOUR = 3600;
// The downloads fill the overall bar from 30 to 90 %, by bytes.
const TRANSFER_PERCENT_START = 30;
const TRANSFER_PERCENT_SPAN = 60;
// During the downloads screen readers are told each time the bar passes another tenth.
const MILESTONE_STEP = 10;
const STALL_TEXT = 'Нет связи с хранилищем, повторяем…';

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
let progressBar;
let progressFill;
let progressText;
let progressMilestone;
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
let connectionNotice;
let connectionStatus;
let retryCountdown;
let cancelDialog;

const activeThreads = new Map();
let lastThreadsUpdate = 0;
let lastThreadsCount = 0;
let startTime;
let lastUpdateTime;
let lastDownloaded = 0;
// Megabytes per second as shown, smoothed; unset until the first sample.
let shownSpeed;

// The running installation as this page knows it: whether one runs, the highest overall
// percentage shown (the bar never goes back within one), the last overall figures, when the
// received amount last grew, and the seconds the native side still waits for the store.
let installing = false;
let shownPercent = 0;
let lastMilestone = 0;
let figures;
let lastBytesAt;
let retrySecondsLeft;
let watchTimer;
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
        loadingIndicator.classList.add('error');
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
    progressBar = document.getElementById('progress-bar');
    progressFill = document.getElementById('progress-fill');
    progressText = document.getElementById('progress-text');
    progressMilestone = document.getElementById('progress-milestone');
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
    connectionNotice = document.getElementById('connection-notice');
    connectionStatus = document.getElementById('connection-status');
    retryCountdown = document.getElementById('retry-countdown');
    cancelDialog = document.getElementById('cancel-dialog');

    fillDefaultInstallPath(bridge);

    browseButton.addEventListener('click', selectInstallPath);
    installButton.addEventListener('click', startInstallation);
    cancelButton.addEventListener('click', cancelInstallation);
    launchAppButton.addEventListener('click', launchApplication);
    closeButton.addEventListener('click', closeInstaller);
    document.getElementById('cancel-confirm-button').addEventListener('click', closeInstaller);
    document.getElementById('cancel-dismiss-button').addEventListener('click', () => cancelDialog.close());
    console.log('Все события привязаны!');

    resumeInstallation();
}

function showProgressEvent(payload) {
    const { percent, message, downloadedMB, totalMB, downloads } = payload;
    // Present only while the native side waits for the store: the seconds before it gives up.
    retrySecondsLeft = Number.isInteger(payload.retrySecondsLeft) ? payload.retrySecondsLeft : undefined;
    updateProgress(percent, message, downloadedMB, totalMB, downloads);
    showConnectionNotice();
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

// The overall percentage shown: during the downloads, the share of the bytes received, as the
// event's own percentage counts ended files only and one large file would leave it standing.
function overallPercent(percent, downloadedMB, totalMB, downloads) {
    if (!Array.isArray(downloads) || !(totalMB > 0) || typeof downloadedMB !== 'number') {
        return percent;
    }
    const share = Math.min(Math.max(downloadedMB / totalMB, 0), 1);
    return Math.floor(TRANSFER_PERCENT_START + TRANSFER_PERCENT_SPAN * share);
}

function updateProgress(percent, text, downloadedMB, totalMB, downloads) {
    shownPercent = Math.max(shownPercent, overallPercent(percent, downloadedMB, totalMB, downloads));
    const shown = `${shownPercent}%`;
    progressFill.style.width = shown;
    overallPercentage.textContent = shown;
    setAttributeIfChanged(progressBar, 'aria-valuenow', String(shownPercent));
    setAttributeIfChanged(progressBar, 'aria-valuetext', shown);
    // A live region: written only when it changes, so that each stage is read out once.
    setTextIfChanged(progressText, text);
    const milestone = Math.floor(shownPercent / MILESTONE_STEP) * MILESTONE_STEP;
    if (Array.isArray(downloads) && milestone > lastMilestone && milestone < 100) {
        lastMilestone = milestone;
        progressMilestone.textContent = `Выполнено ${milestone}%`;
    }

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
    } else {
        // A stage event: no bytes are owed now (before the downloads, or after them).
        figures = undefined;
    }
}

function updateDownloadThreads(downloads) {
    downloadThreads.classList.remove('hidden');

    const active = downloads.filter((entry) => entry.status === 'downloading').length;
    const completed = downloads.filter((entry) => entry.status === 'completed').length;
    if (active > 0) {
        setThreadsCount(`${active} активных`, 'active');
    } else if (completed === downloads.length) {
        setThreadsCount(`${completed} завершено`, 'completed');
    } else {
        setThreadsCount(`${downloads.length} потоков`, 'mixed');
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

function setThreadsCount(text, state) {
    setTextIfChanged(threadsCount, text);
    threadsCount.className = `threads-count ${state}`;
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
    bar.setAttribute('role', 'progressbar');
    bar.setAttribute('aria-valuemin', '0');
    bar.setAttribute('aria-valuemax', '100');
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

    const sizes = formatSizes(entry.downloadedMB, entry.totalMB);
    setTextIfChanged(element.querySelector('.thread-title'), entry.fileName);
    setTextIfChanged(element.querySelector('.thread-subtitle'), sizes);
    setTextIfChanged(element.querySelector('.thread-percentage'), `${entry.percent}%`);

    const bar = element.querySelector('.thread-progress-bar');
    setAttributeIfChanged(bar, 'aria-label', entry.fileName);
    setAttributeIfChanged(bar, 'aria-valuenow', String(entry.percent));
    setAttributeIfChanged(bar, 'aria-valuetext', `${entry.percent}%, ${sizes}`);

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

function setAttributeIfChanged(element, name, value) {
    if (element.getAttribute(name) !== value) {
        element.setAttribute(name, value);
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
    if (figures === undefined || downloadedMB > figures.downloadedMB) {
        lastBytesAt = now;
    }
    figures = { downloadedMB, totalMB };
    if (startTime === undefined) {
        startTime = now;
        lastUpdateTime = now;
        lastDownloaded = downloadedMB;
        return;
    }

    if (now - lastUpdateTime >= SPEED_SAMPLE_INTERVAL_MS) {
        takeSpeedSample(now);
    }
    downloadedSize.textContent = formatSizes(downloadedMB, totalMB);
}

// The speed measured since the last sample, smoothed into the speed shown before it. Nothing
// received lets it fall.
function smoothedSpeed(now) {
    const elapsed = now - lastUpdateTime;
    const measured = Math.max(figures.downloadedMB - lastDownloaded, 0) / (elapsed / 1000);
    return shownSpeed === undefined
        ? measured
        : shownSpeed + (measured - shownSpeed) * (1 - Math.exp(-elapsed / SPEED_SMOOTHING_MS));
}

function takeSpeedSample(now) {
    shownSpeed = smoothedSpeed(now);
    lastUpdateTime = now;
    lastDownloaded = figures.downloadedMB;
    showSpeed(shownSpeed, now);
}

function showSpeed(speed, now) {
    if (speed > 0) {
        downloadSpeed.textContent = formatSpeed(speed);
        timeRemaining.textContent = isStalled(now)
            ? '--'
            : formatTimeLeft((figures.totalMB - figures.downloadedMB) / speed);
    }
}

function formatSpeed(megabytesPerSecond) {
    return megabytesPerSecond >= 1
        ? `${megabytesPerSecond.toFixed(1)} МБ/с`
        : `${Math.round(megabytesPerSecond * 1024)} КБ/с`;
}

function formatTimeLeft(seconds) {
    if (!(seconds > 0) || !Number.isFinite(seconds)) {
        return 'подсчёт...';
    }
    if (seconds < SECONDS_PER_HOUR) {
        // Whole seconds are cut, but what is still owed never reads as nothing.
        return formatDuration(Math.max(seconds, 1));
    }
    const hours = Math.floor(seconds / SECONDS_PER_HOUR);
    const minutes = Math.floor((seconds % SECONDS_PER_HOUR) / 60);
    return `${hours} ч ${String(minutes).padStart(2, '0')} мин`;
}

function formatDuration(seconds) {
    const minutes = Math.floor(seconds / 60);
    const rest = Math.floor(seconds % 60);
    return `${minutes}:${String(rest).padStart(2, '0')}`;
}

// Bytes are still owed and none came for a while, or the native side says it waits for the store.
function isStalled(now) {
    const owed = figures !== undefined && figures.downloadedMB < figures.totalMB;
    return retrySecondsLeft !== undefined || (owed && now - lastBytesAt >= STALL_NOTICE_AFTER_MS);
}

function showConnectionNotice() {
    const stalled = installing && isStalled(Date.now());
    connectionNotice.classList.toggle('shown', stalled);
    setTextIfChanged(connectionStatus, stalled ? STALL_TEXT : '');
    setTextIfChanged(
        retryCountdown,
        stalled && retrySecondsLeft !== undefined ? `ещё ${retrySecondsLeft} с` : '',
    );
}

// Runs once a second while installing: while nothing arrives the speed shown falls as a sample
// now would make it (none is taken, so bytes that come later count over the whole pause), and
// the notice follows the store's silence even when no event comes.
function watchTransfers() {
    const now = Date.now();
    if (figures !== undefined && shownSpeed !== undefined && now - lastBytesAt >= WATCH_INTERVAL_MS) {
        showSpeed(smoothedSpeed(now), now);
    }
    showConnectionNotice();
}

// The card is drawn more compactly while the progress area shows, so that it fits the window.
function setInstallingLayout(compact) {
    progressContainer.closest('.container').classList.toggle('installing', compact);
}

function showProgress() {
    installing = true;
    shownPercent = 0;
    lastMilestone = TRANSFER_PERCENT_START;
    progressMilestone.textContent = '';
    retrySecondsLeft = undefined;
    clearInterval(watchTimer);
    watchTimer = setInterval(watchTransfers, WATCH_INTERVAL_MS);
    setInstallingLayout(true);
    progressContainer.classList.remove('hidden');
    installButton.disabled = true;
    installButton.textContent = 'Устанавливаем...';
}

// The installation ended, one way or the other: nothing is left to watch or to cancel.
function endInstalling() {
    installing = false;
    clearInterval(watchTimer);
    figures = undefined;
    retrySecondsLeft = undefined;
    showConnectionNotice();
    if (cancelDialog.open) {
        cancelDialog.close();
    }
}

function hideProgress() {
    endInstalling();
    setInstallingLayout(false);
    progressContainer.classList.add('hidden');
    installButton.disabled = false;
    installButton.textContent = 'Установить';
}

function showSuccess(filesCount = null, appPath = '') {
    endInstalling();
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
    // What lies beneath the success screen can no longer be reached, by Tab or otherwise.
    for (const element of successContainer.parentElement.children) {
        if (element !== successContainer) {
            element.inert = true;
        }
    }
    launchAppButton.focus();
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

// During an installation one stray click would throw its progress away, so Cancel asks first.
function cancelInstallation() {
    if (installing) {
        cancelDialog.showModal();
    } else {
        closeInstaller();
    }
}

function closeInstaller() {
    invoke('close_installer').catch(() => {});
}
