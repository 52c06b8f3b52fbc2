#pragma once

// What the publish tool says, in one place.
namespace vexlora::publish::messages {

// Usage and settings.
inline constexpr const char* kNoSigningKey =
    "Нет ключа подписи: укажите файл ключа (--key-file) или задайте VEXLORA_RELEASE_SIGNING_KEY";
inline constexpr const char* kNoTrustedKey =
    "Нет ключа для проверки подписи: укажите ключ подписи или --public-keys";
inline constexpr const char* kKeyFileOpenToOthers =
    "Файл ключа {} доступен не только владельцу; оставьте права только владельцу (chmod 600)";
inline constexpr const char* kCannotReadKey = "Не удалось прочитать ключ {}: {}";
inline constexpr const char* kBadSigningKey = "Ключ подписи не годится: {}";
inline constexpr const char* kBadPublicKeys = "Неверный открытый ключ в --public-keys: {}";
inline constexpr const char* kBadSetting = "Неверная настройка хранилища: {}";
inline constexpr const char* kBadManifestKey =
    "VEXLORA_S3_MANIFEST_KEY должен оканчиваться именем объекта: {}";

// keygen
inline constexpr const char* kKeyFileExists = "Файл {} уже есть; ключ не перезаписан";
inline constexpr const char* kCannotWriteKey = "Не удалось записать ключ в {}: {}";
inline constexpr const char* kKeyWritten =
    "🔑 Закрытый ключ записан в {} (доступен только владельцу).\n"
    "Открытый ключ (VEXLORA_RELEASE_PUBLIC_KEYS):\n{}\n";

// Reading the folder.
inline constexpr const char* kCannotReadFolder = "Не удалось прочитать папку {}: {}";
inline constexpr const char* kNotAFileOrFolder = "{} не файл и не папка";
inline constexpr const char* kFolderLoop = "Папка {} ведёт по ссылке в саму себя";
inline constexpr const char* kEmptyRelease = "В папке {} нет файлов";
inline constexpr const char* kCannotReadFile = "Не удалось прочитать файл {}: {}";
inline constexpr const char* kBadRelease = "Выпуск нельзя подписать: {}";

// The store.
inline constexpr const char* kStoreFailed = "Ошибка хранилища ({} {}): {}";
inline constexpr const char* kManifestRefused = "Манифест {} не принят: {} ({})";
inline constexpr const char* kNoCurrentRelease = "В хранилище нет текущего выпуска ({})";
inline constexpr const char* kNoSuchRelease = "В хранилище нет выпуска {}";
inline constexpr const char* kRollbackObjectMissing =
    "У выпуска {} нет объекта {} ({}): откат невозможен, опубликуйте выпуск заново";

// Reasons a manifest is refused.
inline constexpr const char* kRefusalBadSignature = "подпись не сходится";
inline constexpr const char* kRefusalUnknownKey = "подписан неизвестным ключом";
inline constexpr const char* kRefusalUnsupported = "не манифест известного формата";
inline constexpr const char* kRefusalExpired = "срок действия истёк";

// Results.
inline constexpr const char* kPublished =
    "✅ Выпуск {} опубликован: серийный номер {}, файлов {}, загружено объектов {} ({}), уже "
    "были в хранилище {}";
inline constexpr const char* kWouldPublish =
    "Пробный запуск: выпуск {} получил бы серийный номер {}; файлов {}, загрузить объектов {} "
    "({}), уже в хранилище {}; ничего не записано";
inline constexpr const char* kWouldUpload = "  загрузить {} ({})";
inline constexpr const char* kLatestCopied = "📁 Копия {} обновлена: записано {}, удалено {}";
inline constexpr const char* kWouldCopyLatest =
    "  в {} записать {}, удалить {}";
inline constexpr const char* kRolledBack =
    "✅ Текущий выпуск снова {}: серийный номер {} (был {} с номером {})";
inline constexpr const char* kWouldRollBack =
    "Пробный запуск: выпуск {} стал бы текущим с серийным номером {}; ничего не записано";
inline constexpr const char* kRefreshed =
    "✅ Выпуск {} подписан заново: серийный номер {}, действует до {}";
inline constexpr const char* kWouldRefresh =
    "Пробный запуск: выпуск {} получил бы серийный номер {} и срок до {}; ничего не записано";
inline constexpr const char* kListHeader = "серийный номер  версия  создан  действует до  файлов  размер";
inline constexpr const char* kListLine = "{} {:>14}  {}  {}  {}  {}  {}";
inline constexpr const char* kUnreadableArchive = "  {}: не прочитан: {}";
inline constexpr const char* kVerified =
    "✅ Выпуск {} (серийный номер {}, действует до {}): все {} объектов на месте и совпадают";
inline constexpr const char* kObjectMissing = "❌ {}: нет объекта {}";
inline constexpr const char* kObjectSizeDiffers = "❌ {}: объект {} длиной {} вместо {}";
inline constexpr const char* kObjectHashDiffers = "❌ {}: содержимое объекта {} не совпадает с SHA-256";
inline constexpr const char* kVerifyFailed = "Проверка не пройдена: объектов с ошибками {} из {}";
inline constexpr const char* kExpiresSoon = "⚠️ Срок действия выпуска кончается {}: выполните refresh";
inline constexpr const char* kPruned =
    "🗑️ Удалено манифестов {}, объектов {} ({}); оставлены выпуски: {}";
inline constexpr const char* kWouldPrune =
    "Пробный запуск: удалить манифестов {}, объектов {} ({}); оставить выпуски: {}; ничего не "
    "удалено";
inline constexpr const char* kWouldDelete = "  удалить {}";

// Progress on a terminal.
inline constexpr const char* kProgressHashing = "Хеширование: {}/{} файлов, {}";
inline constexpr const char* kProgressUploading = "Загрузка: {}/{} объектов, {} из {}";
inline constexpr const char* kProgressChecking = "Проверка: {}/{} объектов, {}";

}  // namespace vexlora::publish::messages
