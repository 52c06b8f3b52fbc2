#pragma once

// What a refused manifest, key or signing step says, in one place: the detail of the installer's
// refusal texts and of the publish tool's failures.
namespace vexlora::release::messages {

inline constexpr const char* kMissingField = "нет поля {}";
inline constexpr const char* kWrongFieldType = "поле {} неверного типа";
inline constexpr const char* kBadTime = "поле {}: неверное время {}";
inline constexpr const char* kBadBlocks = "{}: неверная таблица блоков";
inline constexpr const char* kBlockCount = "{}: {} блоков вместо {}";
inline constexpr const char* kFileNotObject = "файл описан не объектом";
inline constexpr const char* kBadPath = "неверный путь {}";
inline constexpr const char* kBadSha256 = "{}: неверный SHA-256";
inline constexpr const char* kBadObjectName = "{}: неверное имя объекта";
inline constexpr const char* kNotJson = "не документ JSON";
inline constexpr const char* kUnknownFormat = "формат {} (известен {})";
inline constexpr const char* kBadVersion = "неверная версия";
inline constexpr const char* kExpiresBeforeCreated =
    "срок действия кончается раньше, чем выпуск создан";
inline constexpr const char* kNoFiles = "нет списка файлов";
inline constexpr const char* kPathTwice = "путь {} указан дважды";
inline constexpr const char* kTooLarge = "больше {} байт";
inline constexpr const char* kNoSignatureLine = "нет строки подписи";
inline constexpr const char* kUnknownAlgorithm = "алгоритм {} не поддерживается";

inline constexpr const char* kKeyNotBase64 = "ключ {} не в base64";
inline constexpr const char* kKeyNotP256 = "ключ {} не открытый ключ P-256";
inline constexpr const char* kKeyOffCurve = "ключ {} не точка кривой P-256";
inline constexpr const char* kNoKeys = "нет ни одного ключа";

inline constexpr const char* kCannotMakeKey = "не удалось создать ключ P-256";
inline constexpr const char* kNotSigningKey = "ключ подписи не закрытый ключ P-256 в PEM";
inline constexpr const char* kCannotSign = "не удалось подписать манифест";

}  // namespace vexlora::release::messages
