#pragma once

// Every text of the installation that users or the console see, in one place.
namespace vexlora::installer::messages {

// Progress stages.
inline constexpr const char* kInitialisingClient = "Инициализация S3 клиента...";
inline constexpr const char* kConnecting = "Подключение к облачному хранилищу...";
inline constexpr const char* kListing = "Получение списка файлов...";
inline constexpr const char* kFound = "Найдено {} файлов для синхронизации";
inline constexpr const char* kDownloadingCount = "Загрузка {} файлов в {} потока...";
inline constexpr const char* kDownloading = "Загрузка файлов...";
inline constexpr const char* kUpToDate = "Все файлы актуальны!";
inline constexpr const char* kCreatingShortcut = "Создание ярлыка...";
inline constexpr const char* kFinished = "Установка завершена!";

// Result and failures of the command.
inline constexpr const char* kResult = "Приложение успешно установлено!|{}|{}";
inline constexpr const char* kCannotCreateInstallFolder = "Не удалось создать папку установки: {}";
inline constexpr const char* kBadAddressing =
    "Неверное значение VEXLORA_S3_ADDRESSING: \"{}\" (допустимы virtual и path)";
inline constexpr const char* kBadPartsFrom =
    "Неверное значение VEXLORA_PARTS_FROM_MIB: \"{}\" (допустимо целое число мебибайт от 1)";
inline constexpr const char* kBadCaFile =
    "Не удалось загрузить сертификаты из VEXLORA_S3_CA_FILE ({}): {}";
inline constexpr const char* kListingFailed = "Ошибка получения списка файлов: {}";
inline constexpr const char* kNothingToInstall = "Не найдены файлы для установки";
// Refusals of a build with release keys: each says why nothing was installed or started.
inline constexpr const char* kManifestBadSignature =
    "Подпись выпуска неверна, ничего не установлено: {}";
inline constexpr const char* kManifestUnknownKey =
    "Выпуск подписан неизвестным ключом, ничего не установлено: {}";
inline constexpr const char* kManifestExpired =
    "Срок действия выпуска истёк, ничего не установлено: {}";
inline constexpr const char* kManifestOlder =
    "Выпуск старше уже установленного, ничего не установлено: номер {} меньше {}";
inline constexpr const char* kManifestMissing =
    "Манифест выпуска не найден в хранилище, ничего не установлено: {}";
inline constexpr const char* kManifestUnsupported =
    "Манифест выпуска не подходит этому установщику, ничего не установлено: {}";
inline constexpr const char* kManifestTooLarge = "больше {} байт";
inline constexpr const char* kManifestPathRefused = "путь {} нельзя установить под этим именем";
inline constexpr const char* kManifestSameFile = "пути {} и {} указывают на один и тот же файл";
inline constexpr const char* kBadReleaseKeys = "Неверные ключи выпуска в сборке: {}";
inline constexpr const char* kBadReleaseUrl =
    "Неверное значение VEXLORA_RELEASE_URL: \"{}\" (нужен адрес https://…/файл без ? и #)";
// A file's bytes that are not those the signed release lists; the file's path.
inline constexpr const char* kFileDiffersFromRelease =
    "содержимое файла {} не совпадает с подписанным выпуском";
inline constexpr const char* kInstalledProgramDiffers =
    "Установленная программа не совпадает с подписанным выпуском: {}";
inline constexpr const char* kProgramNotVerified =
    "Запуск отменён: программа {} не из проверенного выпуска";
inline constexpr const char* kProgramDiffersFromRelease =
    "Запуск отменён: содержимое файла {} не совпадает с подписанным выпуском";
inline constexpr const char* kCannotCreateFolder = "Не удалось создать директорию {}: {}";
inline constexpr const char* kFileFailed = "Ошибка файла {}: {}";
inline constexpr const char* kFileTaskFailed = "Задача файла {}: {}";
inline constexpr const char* kNotExecutableWarning =
    "Предупреждение: не удалось разрешить запуск программы: {}\n";
inline constexpr const char* kShortcutWarning = "Предупреждение: не удалось создать ярлык: {}\n";
inline constexpr const char* kInstallationRunning =
    "В эту папку уже идёт другая установка, дождитесь её окончания: {}";
inline constexpr const char* kCannotLockFolder = "Не удалось заблокировать папку установки: {}";
inline constexpr const char* kSameFileWarning =
    "Предупреждение: ключи {} и {} указывают на один и тот же файл; установлен первый, второй "
    "пропущен\n";
// A key passed over, and why.
inline constexpr const char* kSkippedKeyWarning = "Предупреждение: ключ {} пропущен: {}\n";
inline constexpr const char* kKeyLeavesFolder = "путь ведёт за пределы папки установки";
inline constexpr const char* kKeyReservedName = "имя «{}» Windows оставляет за устройством";
inline constexpr const char* kKeyTrailingDotOrSpace =
    "имя «{}» оканчивается точкой или пробелом, Windows его не сохранит";
inline constexpr const char* kKeyForbiddenCharacter =
    "имя «{}» содержит символ, недопустимый в Windows ({})";
inline constexpr const char* kKeyWorkFileName =
    "имя совпадает с рабочими файлами установщика (.vexlora-tmp)";
inline constexpr const char* kKeyRecordName =
    "имя совпадает со сведениями об установке (.vexlora-record)";
inline constexpr const char* kSkippedJournalEntryWarning =
    "Предупреждение: запись журнала установки для {} пропущена: путь ведёт за пределы папки "
    "установки, через ссылку или к чужим рабочим файлам\n";
inline constexpr const char* kDroppedRecordLineWarning =
    "Предупреждение: строка сведений об установке для {} пропущена: путь ведёт за пределы папки "
    "установки; этот файл не будет удалён\n";
inline constexpr const char* kPathThroughLink =
    "Файл {} не установлен: путь к нему проходит через ссылку {}, а установщик не пишет через "
    "ссылки; уберите ссылку и повторите установку";
inline constexpr const char* kOthersMayWriteWarning =
    "Предупреждение: в папку установки {} могут записывать другие пользователи компьютера; "
    "надёжнее выбрать папку, которую можете изменять только вы\n";
inline constexpr const char* kNotEnoughSpace =
    "Недостаточно места на диске для установки в {}: нужно {:.1f} МБ, свободно {:.1f} МБ";
inline constexpr const char* kUnreadFolderWarning =
    "Предупреждение: не удалось прочитать папку {}: {}; её файлы будут загружены заново\n";

// Lines added to a failure of the store: what the user can do about it.
inline constexpr const char* kCheckConnection =
    "Проверьте подключение к интернету и нажмите «Установить» ещё раз: уже загруженное сохранено";
inline constexpr const char* kAccessRefused =
    "Хранилище отказало в доступе к файлам установки; повторная попытка не поможет, сообщите об "
    "этом издателю программы";

// Failures of one download.
inline constexpr const char* kDownloadFailed = "Ошибка загрузки файла {}: {}";
inline constexpr const char* kCannotCreateFile = "Не удалось создать файл: {}";
inline constexpr const char* kReadFailed = "Ошибка чтения данных: {}";
inline constexpr const char* kWriteFailed = "Ошибка записи файла: {}";
inline constexpr const char* kBodyTooLong = "данных больше ожидаемых {} байт";
inline constexpr const char* kBodyTooShort = "получено {} байт из {}";
inline constexpr const char* kObjectChanged =
    "Ошибка загрузки файла {}: файл изменился в хранилище во время загрузки, запустите установку "
    "ещё раз";
// The content check's failure: the key, then which checks failed.
inline constexpr const char* kContentMismatch =
    "содержимое файла {} не совпадает с опубликованным ({})";
inline constexpr const char* kChecksumFailedTwice = "контрольная сумма {} не сошлась дважды";
inline constexpr const char* kMd5FailedTwice = "MD5 из ETag не сошёлся дважды";
inline constexpr const char* kBothFailed =
    "контрольная сумма {} не сошлась дважды, MD5 из ETag тоже не сошёлся";
inline constexpr const char* kChecksumOverruledWarning =
    "Предупреждение: контрольная сумма {} от хранилища не совпадает с содержимым {}, а MD5 из "
    "ETag совпадает; файл установлен по MD5\n";
inline constexpr const char* kModificationTimeWarning =
    "Предупреждение: не удалось задать время изменения файла {}: {}; следующая установка "
    "проверит его снова\n";
inline constexpr const char* kCannotReplaceFile = "Не удалось заменить файл {}: {}";
inline constexpr const char* kCannotWriteRecord =
    "Не удалось записать сведения об установке {}: {}; файлы не изменены";
inline constexpr const char* kCannotWriteJournal = "Не удалось записать журнал установки {}: {}";

// The signed manifest checked: version, serial, key, files.
inline constexpr const char* kTraceManifest =
    "🔏 Выпуск {} (номер {}) подписан ключом {}, файлов: {}\n";

// Console lines of the commit.
inline constexpr const char* kTraceRemoved = "🗑️ Удалено файлов, которых больше нет в выпуске: {}\n";
inline constexpr const char* kTraceCommitFinished =
    "♻️ Прерванная установка завершена: все полученные файлы на месте\n";
inline constexpr const char* kTraceCommitUndone =
    "♻️ Прерванная установка отменена: папка возвращена к прежней версии\n";

// Console trace of a request that got no answer, on standard error.
inline constexpr const char* kTraceConnectionFailure =
    "⚠️ Нет ответа хранилища: {}\n";

// Console trace of the listing.
inline constexpr const char* kTraceListing = "🔍 Получаем список файлов из S3 для: {}\n";
inline constexpr const char* kTracePage = "📄 Запрос #{} вернул {} объектов\n";
inline constexpr const char* kTraceMore = "📄 Есть еще данные, продолжаем...\n";
inline constexpr const char* kTraceDone =
    "✅ Получение списка завершено за {}. Всего файлов: {}, S3 запросов: {}\n";

// The uninstall: its result, failures and warnings.
inline constexpr const char* kUninstallResult =
    "Приложение удалено. Удалено файлов: {}; оставлено файлов, добавленных или изменённых "
    "пользователем: {}";
inline constexpr const char* kNoInstallRecord =
    "В папке нет сведений об установке, удалять нечего: {}";
inline constexpr const char* kProgramRunning =
    "Приложение запущено, закройте его и повторите удаление. Файл используется: {}";
inline constexpr const char* kFileInUse =
    "Файл {} открыт другой программой, закройте её и повторите удаление";
inline constexpr const char* kFileNotRemoved =
    "Не удалось удалить файл {}: {}. Сведения об установке сохранены, повторите удаление";
inline constexpr const char* kShortcutNotRemovedWarning =
    "Предупреждение: не удалось удалить ярлык: {}\n";
inline constexpr const char* kEntryNotRemovedWarning =
    "Предупреждение: не удалось удалить запись из списка установленных программ: {}\n";
inline constexpr const char* kRegistrationWarning =
    "Предупреждение: не удалось добавить приложение в список установленных программ: {}\n";

}  // namespace vexlora::installer::messages
