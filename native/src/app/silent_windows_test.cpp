#include <windows.h>
// winhttp.h needs the base types of windows.h first.
#include <winhttp.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands.h"

#include "content_check_cases.h"
#include "hostile_folder_cases.h"
#include "installer/install_record.h"
#include "installer/messages.h"
#include "installer/work_files.h"
#include "keyed_install_cases.h"
#include "platform/file_system.h"
#include "platform/file_lock.h"
#include "platform/run_log.h"
#include "platform/wide_text.h"
#include "polling.h"
#include "recording_app.h"
#include "shell/messages.h"
#include "refused_listing.h"
#include "s3_test_server.h"
#include "storage/s3_client.h"
#include "test_certificates.h"
#include "test_files.h"
#include "test_files_windows.h"
#include "tinyproxy.h"

namespace {

namespace fs = std::filesystem;
using vexlora::testing::from_utf8;
using vexlora::testing::pattern_bytes;
using vexlora::testing::read_file;
using vexlora::testing::remove_tree;
using vexlora::testing::S3TestServer;
using vexlora::testing::TestObject;

// What a silent run prints when the store refuses its signature.
const std::string kRefusedListing = std::string("Ошибка получения списка файлов: service error\n") +
                                    vexlora::installer::messages::kAccessRefused + "\n";
using vexlora::testing::utf8;

struct Finished {
    DWORD status = 0xFFFFFFFF;
    std::string out;
    std::string err;
};

// An inheritable handle of a file the child writes its stream into.
HANDLE output_file(const fs::path& path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    // A file not made anew would leave the last run's text to be read as this run's.
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << utf8(path) << ": error " << error;
    return file;
}

// Wine's WinHTTP reports no secure-failure flags, and Wine's file system is Linux's.
bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Wine's desktop process starts with the standard streams of the first program that needs it (a
// window, or a COM apartment) and keeps them open while it runs: were that an installer run's
// output files, they could be neither written again nor removed. This process starts it first,
// with streams that lead nowhere.
void start_desktop_without_our_streams() {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    const vexlora::platform::UniqueHandle nowhere(
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    SetStdHandle(STD_OUTPUT_HANDLE, nowhere.get());
    SetStdHandle(STD_ERROR_HANDLE, nowhere.get());
    GetDesktopWindow();
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    SetStdHandle(STD_ERROR_HANDLE, error);
}

class WindowsSilentMode : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        start_desktop_without_our_streams();
        server_ = std::make_unique<S3TestServer>();
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        root_ = temp_.path();
        fs::create_directories(root_ / "profile" / "Desktop");
        prefix_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                  "/latest/";
        endpoint_ = server_->endpoint();
    }

    // Our storage settings, in this process's environment and so in its children's (the usual
    // AWS variables point elsewhere and must not matter).
    void use_settings(const std::string& secret = S3TestServer::kSecretAccessKey) const {
        const std::pair<const wchar_t*, std::string> settings[] = {
            {L"VEXLORA_S3_ENDPOINT", endpoint_},
            {L"VEXLORA_S3_REGION", "ru-1"},
            {L"VEXLORA_S3_BUCKET", "vexlorapp"},
            {L"VEXLORA_S3_PREFIX", prefix_},
            {L"VEXLORA_S3_ACCESS_KEY_ID", S3TestServer::kAccessKeyId},
            {L"VEXLORA_S3_SECRET_ACCESS_KEY", secret},
            {L"AWS_ACCESS_KEY_ID", "AKIAOTHER"},
            {L"AWS_SECRET_ACCESS_KEY", "other-secret"},
            {L"AWS_ENDPOINT_URL", "http://127.0.0.1:9"},
            {L"USERPROFILE", utf8(root_ / "profile")},
            {L"LOCALAPPDATA", utf8(local_data())},
        };
        for (const auto& [name, value] : settings) {
            SetEnvironmentVariableW(name, vexlora::platform::to_wide(value, "")->c_str());
        }
        // The Desktop the system names for the user (see wine-boot); none when unset.
        SetEnvironmentVariableW(L"VEXLORA_TEST_DESKTOP",
                                desktop_ ? desktop_->wstring().c_str() : nullptr);
    }

    // Starts the installer with our storage settings (the usual AWS variables point elsewhere and
    // must not matter) without waiting for it; its standard streams go to files.
    // `extra_environment` holds further variables for this run only.
    vexlora::platform::UniqueHandle start(
        const std::vector<std::string>& arguments,
        const std::string& secret = S3TestServer::kSecretAccessKey,
        const std::vector<std::pair<std::wstring, std::string>>& extra_environment = {}) const {
        use_settings(secret);
        for (const auto& [name, value] : extra_environment) {
            SetEnvironmentVariableW(name.c_str(), vexlora::platform::to_wide(value, "")->c_str());
        }
        std::wstring command_line = L"\"" + program_.wstring() + L"\"";
        for (const auto& argument : arguments) {
            command_line += L" \"" + *vexlora::platform::to_wide(argument, "") + L"\"";
        }
        // Cleared once the process has started, after the return value is made.
        struct ClearedAfterStart {
            const std::vector<std::pair<std::wstring, std::string>>& variables;
            ~ClearedAfterStart() {
                for (const auto& [name, value] : variables) {
                    SetEnvironmentVariableW(name.c_str(), nullptr);
                }
            }
        } const cleared{extra_environment};
        return start_command(command_line);
    }

    // Starts a command line as Windows would run it, its standard streams going to files.
    vexlora::platform::UniqueHandle start_command(std::wstring command_line) const {
        const vexlora::platform::UniqueHandle out(output_file(root_ / "stdout"));
        const vexlora::platform::UniqueHandle err(output_file(root_ / "stderr"));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = out.get();
        startup.hStdError = err.get();
        PROCESS_INFORMATION process{};
        EXPECT_TRUE(CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0,
                                   nullptr, nullptr, &startup, &process));
        const vexlora::platform::UniqueHandle thread_handle(process.hThread);
        return vexlora::platform::UniqueHandle(process.hProcess);
    }

    // Waits for a started installer to end.
    Finished finish(const vexlora::platform::UniqueHandle& process) const {
        Finished finished;
        WaitForSingleObject(process.get(), 120'000);
        GetExitCodeProcess(process.get(), &finished.status);
        finished.out = read_file(root_ / "stdout");
        finished.err = read_file(root_ / "stderr");
        return finished;
    }

    // Runs the installer to its end; see start().
    Finished run(const std::vector<std::string>& arguments,
                 const std::string& secret = S3TestServer::kSecretAccessKey,
                 const std::vector<std::pair<std::wstring, std::string>>& extra_environment = {})
        const {
        return finish(start(arguments, secret, extra_environment));
    }

    // The test's own %LOCALAPPDATA%, where the program keeps its log.
    fs::path local_data() const { return root_ / "local"; }
    fs::path log_file() const { return local_data() / "Vexlora Installer" / "installer.log"; }

    static nlohmann::json last_event(const fs::path& events) {
        std::ifstream lines(events);
        std::string line;
        for (std::string next; std::getline(lines, next);) {
            line = next;
        }
        return nlohmann::json::parse(line);
    }

    static std::vector<int> percents(const fs::path& events) {
        std::vector<int> values;
        std::ifstream lines(events);
        for (std::string line; std::getline(lines, line);) {
            values.push_back(nlohmann::json::parse(line).at("percent"));
        }
        return values;
    }

    static inline std::unique_ptr<S3TestServer> server_;
    vexlora::testing::TempFolder temp_;
    fs::path root_;
    std::string prefix_;
    std::string endpoint_;  // the server itself, or its fault-injecting proxy
    std::optional<fs::path> desktop_;
    fs::path program_ = VEXLORA_INSTALLER_PATH;  // the installer that run() starts
};

TEST_F(WindowsSilentMode, InstallsANestedCyrillicReleaseByteForByteThenFetchesNothing) {
    const std::vector<TestObject> release = {
        {prefix_ + "Vexlora.exe", 100, 1, std::nullopt},
        {prefix_ + "lib/Библиотека.dll", 300 * 1024, 2, std::nullopt},
        {prefix_ + "data/вложенная/глубже/файл.bin", 70000, 3, std::nullopt},
        {prefix_ + "empty.txt", 0, 4, std::nullopt},
    };
    server_->put(release);
    const fs::path folder = root_ / u8"Папка установки";
    const fs::path events = root_ / u8"события" / "events.jsonl";
    fs::create_directories(events.parent_path());

    const Finished first = run({"--silent", "--dir", utf8(folder), "--events", utf8(events)});
    EXPECT_EQ(first.status, 0u) << first.err;
    const std::string result =
        "Приложение успешно установлено!|4|" + utf8(folder) + "\\Vexlora.exe\n";
    EXPECT_TRUE(first.out.ends_with(result)) << first.out;
    EXPECT_TRUE(first.out.starts_with("🔍 Получаем список файлов из S3 для: " + prefix_ + "\n"))
        << first.out;
    EXPECT_NE(first.out.find("✅ Ярлык создан: "), std::string::npos) << first.out;
    EXPECT_EQ(first.err, "");
    for (const auto& object : release) {
        const fs::path file = folder / from_utf8(object.key.substr(prefix_.size()));
        EXPECT_EQ(read_file(file), pattern_bytes(object.seed, object.size)) << utf8(file);
    }
    EXPECT_TRUE(fs::exists(root_ / "profile" / "Desktop" / "Vexlora.lnk"));

    const Finished second = run({"--silent", "--dir", utf8(folder), "--events", utf8(events)});
    EXPECT_EQ(second.status, 0u) << second.err;
    EXPECT_TRUE(second.out.ends_with("Приложение успешно установлено!|0|" + utf8(folder) +
                                     "\\Vexlora.exe\n"))
        << second.out;

    const auto values = percents(events);
    ASSERT_GE(values.size(), 14u);
    EXPECT_EQ(std::vector<int>(values.begin(), values.begin() + 5),
              (std::vector<int>{5, 10, 15, 18, 20}));
    EXPECT_EQ(std::vector<int>(values.end() - 7, values.end()),
              (std::vector<int>{5, 10, 15, 18, 90, 95, 100}));
}

// Keys that would lead outside the install folder on Windows are passed over: nothing is
// written anywhere, and the rest of the release installs.
TEST_F(WindowsSilentMode, UnsafeKeysNeverWrite) {
    const fs::path folder = root_ / "one" / "two" / "Vexlora";
    const std::string unsafe[] = {"C:/x.dll", "a\\..\\..\\x.dll", "\\x.dll", "x:stream"};
    std::vector<TestObject> release;
    std::uint32_t seed = 1;
    for (const auto& key : unsafe) {
        release.push_back({prefix_ + key, 10, seed++, std::nullopt});
    }
    release.push_back({prefix_ + "safe.dll", 10, seed++, std::nullopt});
    server_->put(release);
    const fs::path current_drive_root = fs::current_path().root_path();
    for (const fs::path& place : {fs::path("C:\\x.dll"), current_drive_root / "x.dll"}) {
        ASSERT_FALSE(fs::exists(place)) << "left over from elsewhere: " << place;
    }

    const Finished finished = run({"--silent", "--dir", utf8(folder)});
    EXPECT_EQ(finished.status, 0u) << finished.err;
    EXPECT_TRUE(finished.out.ends_with("Приложение успешно установлено!|1|\n")) << finished.out;
    EXPECT_EQ(read_file(folder / "safe.dll"), pattern_bytes(seed - 1, 10));
    for (const fs::path& place : {fs::path("C:\\x.dll"), current_drive_root / "x.dll",
                                  root_ / "one" / "x.dll", folder / "x", folder / "a"}) {
        EXPECT_FALSE(fs::exists(place)) << place;
    }
    std::vector<std::string> installed;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "one")) {
        installed.push_back(utf8(fs::relative(entry.path(), root_ / "one")));
    }
    std::ranges::sort(installed);
    EXPECT_EQ(installed, (std::vector<std::string>{"two", "two\\Vexlora",
                                                   "two\\Vexlora\\.vexlora-record",
                                                   "two\\Vexlora\\safe.dll"}));
}

TEST_F(WindowsSilentMode, ExitStatusesTellSuccessFailureAndUsage) {
    server_->put({{prefix_ + "a.bin", 1, 1, std::nullopt}});
    const std::string wrong = "99999999999999999999999999999999";
    const fs::path events = root_ / "events.jsonl";
    const Finished failed =
        run({"--silent", "--dir", utf8(root_ / "V"), "--events", utf8(events)}, wrong);
    EXPECT_EQ(failed.status, 1u);
    EXPECT_EQ(failed.err, kRefusedListing);
    const std::string everything = failed.out + failed.err + read_file(events);
    for (const std::string& secret : {std::string(S3TestServer::kSecretAccessKey), wrong}) {
        EXPECT_EQ(everything.find(secret), std::string::npos);
    }

    const struct {
        std::vector<std::string> arguments;
        DWORD status;
        const char* output_part;
    } cases[] = {
        {{"--version"}, 0, "1.0.0"},
        {{"--silent"}, 2, "--dir"},
        {{"--dir", "C:\\x"}, 2, "--silent"},
        {{"--silent", "--dir", utf8(root_ / "V"), "--events", utf8(root_ / "нет" / "e.jsonl")},
         1,
         "Не удалось открыть файл событий"},
        // Wine has no WebView2 runtime; with standard error at hand there is no box.
        {{}, 101, "Microsoft Edge WebView2 Runtime"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.front());
        const Finished finished = run(c.arguments);
        EXPECT_EQ(finished.status, c.status) << finished.out << finished.err;
        EXPECT_NE((finished.out + finished.err).find(c.output_part), std::string::npos)
            << finished.out << finished.err;
    }

    // The runs that did something are in the log, with the credentials they were given nowhere.
    const std::string log = read_file(log_file());
    for (const char* line :
         {kRefusedListing.c_str(), "Не удалось открыть файл событий",
          "Microsoft Edge WebView2 Runtime"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    for (const std::string& secret : {std::string(S3TestServer::kSecretAccessKey), wrong,
                                      std::string(S3TestServer::kAccessKeyId)}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

// An installation started from the window keeps its console lines and result in the log, as a
// silent one does: a program started from Explorer shows them nowhere else.
TEST_F(WindowsSilentMode, AnInstallationFromTheWindowIsLoggedToo) {
    server_->put({{prefix_ + "Vexlora.exe", 100, 1, std::nullopt}});
    use_settings();
    vexlora::platform::RunLog log({"vexlora-installer.exe"});
    vexlora::tasks::Runtime runtime;
    const auto commands = vexlora::app::installer_commands(
        [&runtime]() -> vexlora::tasks::Runtime& { return runtime; }, log);
    const auto result =
        commands.install(std::make_shared<vexlora::testing::RecordingApp>(), utf8(root_ / "V"));
    ASSERT_TRUE(result.has_value()) << result.error();

    const std::string text = read_file(log_file());
    for (const std::string& line : {"🔍 Получаем список файлов из S3 для: " + prefix_ + "\n",
                                    std::string("✅ Ярлык создан: "), *result + "\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.find(S3TestServer::kSecretAccessKey), std::string::npos);
}

// Where the tests register stand-in runtimes, per user, as EdgeUpdate and an administrator's
// policies would (Wine has no EdgeUpdate key of its own).
constexpr const wchar_t* kEdgeUpdateKey = L"Software\\Microsoft\\EdgeUpdate";
constexpr const wchar_t* kPolicyKey = L"Software\\Policies\\Microsoft\\Edge\\WebView2";
constexpr const wchar_t* kStableClientState =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kCanaryClientState =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{65C35B14-6C1D-4122-AC46-7148CC9D6497}";
constexpr const wchar_t* kStableClient =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// One registry value under HKCU, written with the system's own reg command.
struct RegistryValue {
    std::wstring key;
    std::wstring name;
    std::wstring type;  // REG_SZ, REG_DWORD
    std::wstring data;
};

void write_registry(const RegistryValue& value) {
    EXPECT_EQ(_wsystem((L"reg add \"HKCU\\" + value.key + L"\" /v \"" + value.name + L"\" /t " +
                        value.type + L" /d \"" + value.data + L"\" /f >NUL")
                           .c_str()),
              0);
}

void clear_registry() {
    for (const wchar_t* key : {kEdgeUpdateKey, kPolicyKey}) {
        _wsystem((L"reg delete \"HKCU\\" + std::wstring(key) + L"\" /f >NUL 2>NUL").c_str());
    }
}

// A stand-in runtime laid out in `folder` as an installed one is.
void place_runtime(const fs::path& folder) {
    fs::create_directories(folder / "EBWebView" / "x64");
    fs::copy_file(RUNTIME_STAND_IN_PATH, folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll",
                  fs::copy_options::overwrite_existing);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Started without --silent and without a usable WebView2 runtime, the program ends at once with
// 101 and says what is wrong, with the error code, and leaves nothing behind but its log. The
// runtime it calls is the one Microsoft's loader would: a fixed-version folder that
// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER or else a policy names (a relative one below the program's
// folder), else the channels EdgeUpdate registered, stable first unless the channel preference
// says otherwise. It is told which kind of runtime it is, given the user data folder under
// %LOCALAPPDATA%, and asked once more when it is still ending the browser process of a run
// just closed.
TEST_F(WindowsSilentMode, AWindowWithoutAWorkingWebViewRuntimeEndsWith101AndSaysWhy) {
    namespace messages = vexlora::shell::messages;
    const fs::path stable = root_ / "stable runtime";
    const fs::path canary = root_ / "canary runtime";
    const fs::path fixed = root_ / "fixed runtime";
    const fs::path empty = root_ / "no runtime here";
    const fs::path program = root_ / "program" / "vexlora-installer.exe";
    const fs::path beside_program = root_ / "program" / "runtime beside";
    for (const auto& folder : {stable, canary, fixed, beside_program}) {
        place_runtime(folder);
    }
    fs::create_directories(empty);
    fs::copy_file(VEXLORA_INSTALLER_PATH, program);
    const RegistryValue stable_registered{kStableClientState, L"EBWebView", L"REG_SZ",
                                          stable.wstring()};
    const RegistryValue canary_registered{kCanaryClientState, L"EBWebView", L"REG_SZ",
                                          canary.wstring()};
    const std::wstring policy_folder = std::wstring(kPolicyKey) + L"\\BrowserExecutableFolder";
    const std::wstring policy_channel = std::wstring(kPolicyKey) + L"\\ReleaseChannelPreference";
    const fs::path record = root_ / "runtime call.txt";
    const fs::path program_folder = local_data() / "Vexlora Installer";
    const HRESULT not_found = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    const HRESULT still_ending = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    using Environment = std::vector<std::pair<std::wstring, std::string>>;
    const struct {
        const char* name;
        std::vector<RegistryValue> registry;
        Environment environment;
        HRESULT call_result;                  // the entry point's own result
        HRESULT answer;                       // the handler's, when the entry point succeeds
        HRESULT code;                         // the code the user is told
        std::string_view says;                // what went wrong, as the user is told
        std::optional<fs::path> loaded_from;  // the runtime folder that was called, if any
        bool from_copy = false;               // the program runs from `program`
        int calls = 1;                        // of the entry point, when it was called
    } cases[] = {
        {"no runtime", {}, {}, S_OK, S_OK, not_found, messages::kWebViewRuntimeNotFound,
         std::nullopt},
        {"registered, fails at once", {stable_registered}, {}, E_ACCESSDENIED, S_OK,
         E_ACCESSDENIED, messages::kWebViewRuntimeFailed, stable},
        {"registered, answers a failure", {stable_registered}, {}, S_OK, E_OUTOFMEMORY,
         E_OUTOFMEMORY, messages::kWebViewRuntimeFailed, stable},
        // The browser process of a run just closed is still ending: asked once more.
        {"registered, still ending a browser process, at once", {stable_registered}, {},
         still_ending, S_OK, still_ending, messages::kWebViewRuntimeFailed, stable, false, 2},
        {"registered, still ending a browser process, in its answer", {stable_registered}, {},
         S_OK, still_ending, still_ending, messages::kWebViewRuntimeFailed, stable, false, 2},
        {"the fixed-version folder comes before the registry",
         {stable_registered},
         {{L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", utf8(fixed)}},
         S_OK, E_ABORT, E_ABORT, messages::kWebViewRuntimeFailed, fixed},
        {"a fixed-version folder without a runtime is not passed over",
         {stable_registered},
         {{L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", utf8(empty)}},
         S_OK, E_ABORT, not_found, messages::kWebViewRuntimeNotFound, std::nullopt},
        {"an empty fixed-version folder names none",
         {stable_registered},
         {{L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", ""}},
         S_OK, E_ABORT, E_ABORT, messages::kWebViewRuntimeFailed, stable},
        {"a relative fixed-version folder lies below the program's",
         {stable_registered},
         {{L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "runtime beside"}},
         S_OK, E_ABORT, E_ABORT, messages::kWebViewRuntimeFailed, beside_program, true},
        {"the variable's folder comes before the policy's",
         {stable_registered, {policy_folder, L"vexlora-installer.exe", L"REG_SZ", empty.wstring()}},
         {{L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", utf8(fixed)}},
         S_OK, E_ABORT, E_ABORT, messages::kWebViewRuntimeFailed, fixed},
        {"the policy's folder for this program",
         {stable_registered, {policy_folder, L"vexlora-installer.exe", L"REG_SZ", fixed.wstring()}},
         {},
         S_OK, E_ABORT, E_ABORT, messages::kWebViewRuntimeFailed, fixed},
        {"the policy's folder for every program",
         {stable_registered, {policy_folder, L"*", L"REG_SZ", fixed.wstring()}},
         {},
         S_OK, E_ABORT, E_ABORT, messages::kWebViewRuntimeFailed, fixed},
        {"another program's policy does not count",
         {stable_registered, {policy_folder, L"other.exe", L"REG_SZ", fixed.wstring()}},
         {},
         S_OK, E_ABORT, E_ABORT, messages::kWebViewRuntimeFailed, stable},
        {"the stable channel first", {stable_registered, canary_registered},
         {{L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "0"}}, S_OK, E_ABORT, E_ABORT,
         messages::kWebViewRuntimeFailed, stable},
        {"the least stable channel first, by policy",
         {stable_registered, canary_registered, {policy_channel, L"*", L"REG_DWORD", L"1"}},
         {},
         S_OK, E_ABORT, E_ABORT, messages::kWebViewRuntimeFailed, canary},
        {"the least stable channel first, by the variable",
         {stable_registered, canary_registered},
         {{L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "1"}},
         S_OK, E_ABORT, E_ABORT, messages::kWebViewRuntimeFailed, canary},
        {"the variable's channel preference comes before the policy's",
         {stable_registered, canary_registered, {policy_channel, L"*", L"REG_DWORD", L"1"}},
         {{L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "0"}},
         S_OK, E_ABORT, E_ABORT, messages::kWebViewRuntimeFailed, stable},
        {"installed by EdgeUpdate, yet not where it can be loaded from",
         {{kStableClient, L"pv", L"REG_SZ", L"120.0.2210.91"},
          {kStableClientState, L"EBWebView", L"REG_SZ", empty.wstring()}},
         {},
         S_OK, S_OK, not_found, messages::kWebViewRuntimeUnusable, std::nullopt},
        {"a version of 0.0.0.0 is no installed runtime",
         {{kStableClient, L"pv", L"REG_SZ", L"0.0.0.0"}},
         {},
         S_OK, S_OK, not_found, messages::kWebViewRuntimeNotFound, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_registry();
        for (const auto& value : c.registry) {
            write_registry(value);
        }
        fs::remove(record);
        Environment environment = {
            {L"VEXLORA_TEST_RUNTIME_RECORD", utf8(record)},
            {L"VEXLORA_TEST_RUNTIME_CALL_RESULT",
             fmt::format("{:08X}", static_cast<std::uint32_t>(c.call_result))},
            {L"VEXLORA_TEST_RUNTIME_ANSWER",
             fmt::format("{:08X}", static_cast<std::uint32_t>(c.answer))},
        };
        environment.insert(environment.end(), c.environment.begin(), c.environment.end());
        program_ = c.from_copy ? program : fs::path(VEXLORA_INSTALLER_PATH);
        const auto started = std::chrono::steady_clock::now();
        const Finished finished = run({}, S3TestServer::kSecretAccessKey, environment);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));

        EXPECT_EQ(finished.status, 101u) << finished.err;
        const std::string code = fmt::format("0x{:08X}", static_cast<std::uint32_t>(c.code));
        for (const std::string& part :
             {std::string(c.says) + " (код ошибки " + code, std::string("--silent --dir"),
              utf8(log_file())}) {
            EXPECT_NE(finished.err.find(part), std::string::npos) << part << "\n" << finished.err;
        }
        EXPECT_NE(read_file(log_file()).find(code), std::string::npos);
        if (c.loaded_from) {
            const auto calls = lines_of(read_file(record));
            EXPECT_EQ(calls.size(), 3u * c.calls) << read_file(record);
            if (calls.size() != 3u * c.calls) {
                continue;
            }
            // The second argument tells a fixed-version runtime (1) from an installed one.
            const bool fixed_version = *c.loaded_from != stable && *c.loaded_from != canary;
            for (std::size_t call = 0; call < calls.size(); call += 3) {
                EXPECT_TRUE(fs::equivalent(from_utf8(calls[call]), *c.loaded_from / "EBWebView" /
                                                                       "x64" /
                                                                       "EmbeddedBrowserWebView.dll"))
                    << calls[call];
                EXPECT_EQ(calls[call + 1], fixed_version ? "1 1" : "1 0");
                EXPECT_EQ(calls[call + 2], utf8(program_folder / "WebView"));
            }
            EXPECT_TRUE(fs::is_directory(program_folder / "WebView"));
        } else {
            EXPECT_FALSE(fs::exists(record));
        }
        if (c.registry.empty()) {
            std::vector<std::string> left;
            for (const auto& entry : fs::recursive_directory_iterator(local_data())) {
                left.push_back(utf8(fs::relative(entry.path(), local_data())));
            }
            EXPECT_EQ(left, (std::vector<std::string>{"Vexlora Installer",
                                                      "Vexlora Installer\\installer.log"}));
        }
    }
    clear_registry();
    program_ = VEXLORA_INSTALLER_PATH;

    // One run more than the log keeps: the first run's section is gone.
    static_cast<void>(run({}));
    const auto log = lines_of(read_file(log_file()));
    EXPECT_EQ(
        std::ranges::count_if(log,
                              [](const std::string& line) {
                                  return line.starts_with(vexlora::platform::RunLog::kRunMarker);
                              }),
        static_cast<std::ptrdiff_t>(vexlora::platform::RunLog::kKeptRuns));
}

// The program's file carries its icon at each size Windows shows it, so that none is a blurred
// reduction of the large one, and a manifest that keeps Windows from taking "installer" in its
// name for a program that needs administrator rights.
TEST(WindowsProgramResources, IconAtEachSizeAndAManifestThatAsksForNoRights) {
    const HMODULE program =
        LoadLibraryExW(fs::path(VEXLORA_INSTALLER_PATH).wstring().c_str(), nullptr,
                       LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(program, nullptr);
    // Resource types by number: RT_GROUP_ICON and RT_MANIFEST name the narrow API's.
    constexpr WORD kIconGroup = 14;
    constexpr WORD kManifest = 24;
    const auto resource = [program](WORD type, WORD id) -> std::string_view {
        const HRSRC found = FindResourceW(program, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(type));
        if (found == nullptr) {
            return {};
        }
        return {static_cast<const char*>(LockResource(LoadResource(program, found))),
                SizeofResource(program, found)};
    };
    // An icon group: 6 bytes of header, the count at 4, then one 14-byte entry per image, whose
    // first byte is the width (0 for 256).
    const std::string_view group = resource(kIconGroup, 1);
    ASSERT_GE(group.size(), 6u);
    const auto count = static_cast<std::size_t>(static_cast<unsigned char>(group[4]) |
                                                static_cast<unsigned char>(group[5]) << 8);
    ASSERT_EQ(group.size(), 6 + 14 * count);
    std::vector<int> sizes;
    for (std::size_t i = 0; i < count; ++i) {
        const int width = static_cast<unsigned char>(group[6 + 14 * i]);
        sizes.push_back(width == 0 ? 256 : width);
    }
    std::ranges::sort(sizes);
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 256}));

    const std::string_view manifest = resource(kManifest, 1);
    for (const char* part :
         {R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
          R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",  // Windows 10 and 11
          "<dpiAwareness", "<longPathAware"}) {
        EXPECT_NE(manifest.find(part), std::string_view::npos) << part;
    }
    FreeLibrary(program);
}

// Keys that Windows would put into one file, or open as a device, or store under another name:
// the first of each file is installed, the rest passed over, each with a warning on the console
// and in the log, and the next run fetches nothing.
TEST_F(WindowsSilentMode, KeysWindowsWouldMixUpInstallOnceAndAreNotFetchedAgain) {
    const std::vector<TestObject> release = {
        {prefix_ + "Data/a.txt", 10, 1, std::nullopt},  // one folder spelt two ways
        {prefix_ + "data/b.txt", 20, 2, std::nullopt},
        {prefix_ + "Папка/x.txt", 13, 12, std::nullopt},  // and with letters beyond ASCII
        {prefix_ + "папка/y.txt", 14, 13, std::nullopt},
        {prefix_ + "Same.txt", 30, 3, std::nullopt},  // one file spelt two ways
        {prefix_ + "same.txt", 40, 4, std::nullopt},
        {prefix_ + "CON.txt", 5, 5, std::nullopt},  // devices
        {prefix_ + "nul", 6, 6, std::nullopt},
        {prefix_ + "aux/x.txt", 7, 7, std::nullopt},
        {prefix_ + "Com1.log", 8, 8, std::nullopt},
        {prefix_ + "name.", 9, 9, std::nullopt},  // stored as "name" by Windows
        {prefix_ + "name ", 11, 10, std::nullopt},
        {prefix_ + "a|b.txt", 12, 11, std::nullopt},  // refused by Windows
    };
    server_->put(release);
    endpoint_ = server_->proxy_endpoint();
    const fs::path folder = root_ / "Vexlora";

    const Finished first = run({"--silent", "--dir", utf8(folder)});
    EXPECT_EQ(first.status, 0u) << first.err;
    EXPECT_TRUE(first.out.ends_with("Приложение успешно установлено!|5|\n")) << first.out;
    EXPECT_EQ(read_file(folder / "Data" / "a.txt"), pattern_bytes(1, 10));
    EXPECT_EQ(read_file(folder / "Data" / "b.txt"), pattern_bytes(2, 20));
    EXPECT_EQ(read_file(folder / from_utf8("Папка") / "x.txt"), pattern_bytes(12, 13));
    EXPECT_EQ(read_file(folder / from_utf8("Папка") / "y.txt"), pattern_bytes(13, 14));
    EXPECT_EQ(read_file(folder / "Same.txt"), pattern_bytes(3, 30));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(utf8(entry.path().filename()));
    }
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{".vexlora-record", "Data", "Same.txt", "Папка"}));
    const auto device = [&](const char* key, const char* name) {
        return "Предупреждение: ключ " + prefix_ + key + " пропущен: имя «" + name +
               "» Windows оставляет за устройством\n";
    };
    const auto trailing = [&](const char* key) {
        return "Предупреждение: ключ " + prefix_ + key + " пропущен: имя «" + key +
               "» оканчивается точкой или пробелом, Windows его не сохранит\n";
    };
    const std::string warnings =
        device("CON.txt", "CON.txt") + device("Com1.log", "Com1.log") +
        device("aux/x.txt", "aux") + "Предупреждение: ключ " + prefix_ +
        "a|b.txt пропущен: имя «a|b.txt» содержит символ, недопустимый в Windows (|)\n" +
        trailing("name ") + trailing("name.") + device("nul", "nul") +
        "Предупреждение: ключи " + prefix_ + "Same.txt и " + prefix_ +
        "same.txt указывают на один и тот же файл; установлен первый, второй пропущен\n";
    EXPECT_EQ(first.err, warnings);
    EXPECT_NE(read_file(log_file()).find(warnings), std::string::npos);

    static_cast<void>(server_->take_stats());
    const Finished second = run({"--silent", "--dir", utf8(folder)});
    EXPECT_EQ(second.status, 0u) << second.err;
    EXPECT_TRUE(second.out.ends_with("Приложение успешно установлено!|0|\n")) << second.out;
    EXPECT_EQ(server_->take_stats().at("objectRequests"), 0);
}

// A download that breaks leaves the old file in place and its received part beside it; the next
// run asks only for the rest, on the condition that the object is still the same version.
TEST_F(WindowsSilentMode, ABrokenDownloadKeepsTheOldFileAndTheNextRunFetchesOnlyTheRest) {
    constexpr std::size_t size = 3 * 1024 * 1024;
    server_->put({{prefix_ + "движок.dll", size, 7, std::nullopt}});
    const fs::path folder = root_ / u8"Папка";
    const fs::path target = folder / u8"движок.dll";
    fs::create_directories(folder);
    std::ofstream(target, std::ios::binary) << "the old version";
    endpoint_ = server_->proxy_endpoint();
    // The first answer breaks after a chunk and a half, all of which is kept; every later one
    // breaks before its first byte, until the run stops waiting.
    server_->set_faults({{{"match", "движок.dll"},
                          {"action", "cut"},
                          {"after", vexlora::storage::kChunkSize * 3 / 2},
                          {"times", 1}},
                         {{"match", "движок.dll"}, {"action", "cut"}, {"after", 0}}});

    const Finished broken =
        run({"--silent", "--dir", utf8(folder)}, S3TestServer::kSecretAccessKey,
            {{L"VEXLORA_S3_WAIT_SECONDS", "2"}});
    EXPECT_EQ(broken.status, 1u) << broken.out << broken.err;
    EXPECT_TRUE(broken.err.ends_with(std::string("\n") +
                                     vexlora::installer::messages::kCheckConnection + "\n"))
        << broken.err;
    EXPECT_EQ(read_file(target), "the old version");
    std::vector<fs::path> partial;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() != target.filename()) {
            partial.push_back(entry.path());
        }
    }
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_TRUE(vexlora::installer::is_work_file(utf8(partial[0].filename())));
    const std::size_t kept = fs::file_size(partial[0]);
    ASSERT_GT(kept, 0u);
    EXPECT_EQ(read_file(partial[0]), pattern_bytes(7, size).substr(0, kept));

    server_->set_faults(nlohmann::json::array());
    static_cast<void>(server_->take_stats());  // counted from here
    const Finished repaired = run({"--silent", "--dir", utf8(folder)});
    EXPECT_EQ(repaired.status, 0u) << repaired.out << repaired.err;
    EXPECT_EQ(read_file(target), pattern_bytes(7, size));
    EXPECT_FALSE(fs::exists(partial[0]));
    const auto stats = server_->take_stats();
    EXPECT_EQ(stats.at("objectBytes"), size - kept);
    EXPECT_EQ(stats.at("objectHeaders")[0].at("range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_FALSE(stats.at("objectHeaders")[0].at("ifMatch").is_null());
}

// The network goes away in the middle of a large file for ten seconds: the run waits, tells so in
// its events every second, and goes on from where it stopped, no byte served twice.
TEST_F(WindowsSilentMode, ANetworkDropIsWaitedThroughAndFetchesOnlyWhatIsMissing) {
    constexpr std::size_t size = 4 * 1024 * 1024;
    constexpr std::size_t before_drop = 1024 * 1024;
    server_->put({{prefix_ + "big.bin", size, 8, std::nullopt}});
    endpoint_ = server_->proxy_endpoint();
    server_->set_faults({{{"match", "big.bin"},
                          {"action", "drop"},
                          {"after", before_drop},
                          {"ms", 10'000},
                          {"times", 1}}});
    static_cast<void>(server_->take_stats());
    const fs::path folder = root_ / "V";
    const fs::path events = root_ / "events.jsonl";
    const Finished finished = run({"--silent", "--dir", utf8(folder), "--events", utf8(events)},
                                  S3TestServer::kSecretAccessKey,
                                  {{L"VEXLORA_S3_WAIT_SECONDS", "30"}});
    EXPECT_EQ(finished.status, 0u) << finished.out << finished.err;
    EXPECT_TRUE(read_file(folder / "big.bin") == pattern_bytes(8, size));
    const auto stats = server_->take_stats();
    EXPECT_EQ(stats.at("objectBytes"), size);
    ASSERT_EQ(stats.at("objectHeaders").size(), 2u) << stats.dump();
    EXPECT_EQ(stats.at("objectHeaders")[1].at("range"),
              "bytes=" + std::to_string(before_drop) + "-");

    std::vector<int> seconds_left;
    std::ifstream lines(events);
    for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line);
        if (event.contains("retrySecondsLeft")) {
            seconds_left.push_back(event.at("retrySecondsLeft"));
        }
    }
    ASSERT_GE(seconds_left.size(), 4u);
    EXPECT_TRUE(std::ranges::is_sorted(seconds_left, std::greater<>()));
    EXPECT_LE(seconds_left.front(), 25);
}

// A store that cannot be reached for longer than it is waited for: the listing, and a file cut
// off part-way, fail with what to do; what arrived is kept for the next run.
TEST_F(WindowsSilentMode, AStoreGoneForLongerThanTheWaitFailsSayingWhatToDo) {
    using vexlora::installer::messages::kCheckConnection;
    constexpr std::size_t size = 1024 * 1024;
    constexpr std::size_t before_drop = 256 * 1024;
    constexpr auto outage = std::chrono::milliseconds(6'000);
    server_->put({{prefix_ + "big.bin", size, 9, std::nullopt}});
    endpoint_ = server_->proxy_endpoint();
    const fs::path folder = root_ / "V";
    const std::vector<std::pair<std::wstring, std::string>> impatient = {
        {L"VEXLORA_S3_WAIT_SECONDS", "2"}};

    auto started = std::chrono::steady_clock::now();
    server_->start_outage(static_cast<int>(outage.count()));
    const Finished unlisted =
        run({"--silent", "--dir", utf8(folder)}, S3TestServer::kSecretAccessKey, impatient);
    EXPECT_EQ(unlisted.status, 1u);
    EXPECT_TRUE(unlisted.err.ends_with(
        std::string("\nОшибка получения списка файлов: dispatch failure\n") + kCheckConnection +
        "\n"))
        << unlisted.err;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    std::this_thread::sleep_until(started + outage + std::chrono::milliseconds(500));

    server_->set_faults({{{"match", "big.bin"},
                          {"action", "drop"},
                          {"after", before_drop},
                          {"ms", outage.count()},
                          {"times", 1}}});
    started = std::chrono::steady_clock::now();
    const Finished cut_off =
        run({"--silent", "--dir", utf8(folder)}, S3TestServer::kSecretAccessKey, impatient);
    EXPECT_EQ(cut_off.status, 1u);
    EXPECT_TRUE(cut_off.err.starts_with("Ошибка файла 1: ") ||
                cut_off.err.find("\nОшибка файла 1: ") != std::string::npos)
        << cut_off.err;
    EXPECT_TRUE(cut_off.err.ends_with(std::string("\n") + kCheckConnection + "\n")) << cut_off.err;
    std::this_thread::sleep_until(started + outage + std::chrono::milliseconds(500));

    server_->set_faults(nlohmann::json::array());
    static_cast<void>(server_->take_stats());
    const Finished again = run({"--silent", "--dir", utf8(folder)});
    EXPECT_EQ(again.status, 0u) << again.out << again.err;
    EXPECT_TRUE(read_file(folder / "big.bin") == pattern_bytes(9, size));
    EXPECT_EQ(server_->take_stats().at("objectBytes"), size - before_drop);
}

// A large file comes in parts. A run refused part of the way keeps the parts that arrived whole;
// the next asks only for the others, each by a Range with If-Match, a broken one continued from
// where it broke, and no byte twice.
TEST_F(WindowsSilentMode, ALargeFileComesInPartsAndTheNextRunFetchesOnlyThePartsMissing) {
    constexpr std::size_t size = 3 * 1024 * 1024 + 500;
    server_->put({{prefix_ + "данные.pak", size, 9, std::nullopt}});
    const fs::path folder = root_ / u8"Части";
    endpoint_ = server_->proxy_endpoint();
    const std::vector<std::pair<std::wstring, std::string>> in_parts = {
        {L"VEXLORA_PARTS_FROM_MIB", "1"}};
    server_->set_faults(
        {{{"match", "данные.pak"}, {"action", "stall"}, {"after", 0}, {"ms", 0}, {"times", 4}},
         {{"match", "данные.pak"}, {"action", "status"}, {"status", 403}, {"code", "AccessDenied"}}});
    const Finished refused = run({"--silent", "--dir", utf8(folder)}, S3TestServer::kSecretAccessKey,
                                 in_parts);
    EXPECT_EQ(refused.status, 1u) << refused.out << refused.err;
    std::size_t work_files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        work_files += vexlora::installer::is_work_file(utf8(entry.path().filename())) ? 1 : 0;
    }
    EXPECT_EQ(work_files, 2u);  // the partial file and its parts' work file

    server_->set_faults({{{"match", "данные.pak"}, {"action", "cut"}, {"after", 1000}, {"times", 1}}});
    static_cast<void>(server_->take_stats());  // counted from here
    const Finished completed = run({"--silent", "--dir", utf8(folder)},
                                   S3TestServer::kSecretAccessKey, in_parts);
    EXPECT_EQ(completed.status, 0u) << completed.out << completed.err;
    EXPECT_EQ(read_file(folder / u8"данные.pak"), pattern_bytes(9, size));
    const auto stats = server_->take_stats();
    // The bytes asked for, each once however often asked.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& request : stats.at("objectHeaders")) {
        EXPECT_FALSE(request.at("ifMatch").is_null()) << request.dump();
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        ASSERT_EQ(std::sscanf(request.at("range").get<std::string>().c_str(), "bytes=%llu-%llu",
                              &first, &last),
                  2)
            << request.dump();
        ranges.emplace_back(first, last);
    }
    std::ranges::sort(ranges);
    std::uint64_t asked = 0;
    std::uint64_t covered_to = 0;  // one past the last byte counted
    for (const auto& [first, last] : ranges) {
        asked += last + 1 > std::max(first, covered_to) ? last + 1 - std::max(first, covered_to) : 0;
        covered_to = std::max(covered_to, last + 1);
    }
    EXPECT_GT(asked, 0u);
    EXPECT_LT(asked, size);
    EXPECT_EQ(stats.at("objectBytes"), asked);
}

// The folder's lock file is held across processes: a second installer into it stops at once.
TEST_F(WindowsSilentMode, ASecondInstallationIntoTheSameFolderStopsAtOnce) {
    server_->put({{prefix_ + "a.bin", 10, 1, std::nullopt}});
    const fs::path folder = root_ / u8"Занятая папка";
    fs::create_directories(folder);
    {
        const auto held = vexlora::platform::FileLock::try_acquire(
            vexlora::installer::lock_file_path(utf8(folder)));
        ASSERT_TRUE(held.has_value() && held->has_value());
        const Finished refused = run({"--silent", "--dir", utf8(folder)});
        EXPECT_EQ(refused.status, 1u);
        EXPECT_EQ(refused.err, "В эту папку уже идёт другая установка, дождитесь её окончания: " +
                                   utf8(folder) + "\n");
        EXPECT_FALSE(fs::exists(folder / "a.bin"));
    }
    const Finished after = run({"--silent", "--dir", utf8(folder)});
    EXPECT_EQ(after.status, 0u) << after.err;
    EXPECT_EQ(read_file(folder / "a.bin"), pattern_bytes(1, 10));
    // Neither run leaves the lock file behind: the file and the install record only.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

// Paths past MAX_PATH, below a folder given with forward slashes: installed, and found again.
TEST_F(WindowsSilentMode, InstallsADeepReleaseThenFetchesNothing) {
    std::string deep;
    for (int level = 0; level < 4; ++level) {
        deep += std::string(60, static_cast<char>('a' + level)) + "/" + "вложенная папка/";
    }
    const std::vector<TestObject> release = {
        {prefix_ + deep + "Vexlora.exe", 100, 1, std::nullopt},
        {prefix_ + deep + "данные/" + std::string(100, 'd') + ".bin", 200 * 1024, 2, std::nullopt},
    };
    server_->put(release);
    const std::string folder = utf8(root_) + "/Vexlora";
    // The folder as the system spells it whole, with its own separators.
    const std::string program = utf8(root_ / "Vexlora") + "\\" + deep + "Vexlora.exe";
    ASSERT_GT(from_utf8(program).wstring().size(), 300u);

    for (const char* expected_count : {"2", "0"}) {
        const Finished finished = run({"--silent", "--dir", folder});
        EXPECT_EQ(finished.status, 0u) << finished.err;
        EXPECT_TRUE(finished.out.ends_with(std::string("Приложение успешно установлено!|") +
                                           expected_count + "|" + program + "\n"))
            << finished.out;
        EXPECT_EQ(finished.err, "");
    }
    for (const auto& object : release) {
        EXPECT_EQ(read_file(from_utf8(folder + "/" + object.key.substr(prefix_.size()))),
                  pattern_bytes(object.seed, object.size));
    }
    EXPECT_TRUE(fs::exists(root_ / "profile" / "Desktop" / "Vexlora.lnk"));
    remove_tree(folder);  // std::filesystem stops at MAX_PATH here
}

// A folder given in the long-path form, and one relative to where the installer starts: both
// install, and the result names the whole folder.
TEST_F(WindowsSilentMode, ALongPathOrRelativeFolderInstallsUnderItsWholePath) {
    server_->put({{prefix_ + "Vexlora.exe", 100, 1, std::nullopt},
                  {prefix_ + "lib/engine.dll", 50, 2, std::nullopt}});
    const std::string long_form = "\\\\?\\" + utf8(root_ / "Long");
    const Finished long_run = run({"--silent", "--no-register", "--dir", long_form});
    EXPECT_EQ(long_run.status, 0u) << long_run.err;
    EXPECT_TRUE(long_run.out.ends_with("|2|" + long_form + "\\Vexlora.exe\n")) << long_run.out;
    EXPECT_EQ(read_file(root_ / "Long" / "lib" / "engine.dll"), pattern_bytes(2, 50));

    const fs::path started_in = fs::current_path();
    fs::current_path(root_);  // the installer starts where this process is
    const Finished relative_run = run({"--silent", "--no-register", "--dir", "Relative"});
    fs::current_path(started_in);
    EXPECT_EQ(relative_run.status, 0u) << relative_run.err;
    EXPECT_TRUE(relative_run.out.ends_with("|2|" + utf8(root_ / "Relative" / "Vexlora.exe") + "\n"))
        << relative_run.out;
}

// Beneath Wine, Linux keeps names to 255 bytes. A name of 228 bytes (116 characters) is stored (the
// test server adds 22 bytes to it), but the partial file's name, 29 characters longer, passes
// Windows' limit and not that one: the file fails with that cause, in the usual form.
TEST_F(WindowsSilentMode, ANameTheFileSystemRefusesFailsWithItsCause) {
    if (!under_wine()) {
        GTEST_SKIP() << "needs a file system with shorter names than Windows allows";
    }
    std::string name;
    for (int i = 0; i < 112; ++i) {
        name += "ж";
    }
    server_->put({{prefix_ + name + ".bin", 10, 1, std::nullopt}});
    const Finished finished = run({"--silent", "--dir", utf8(root_ / "Vexlora")});
    EXPECT_EQ(finished.status, 1u);
    EXPECT_TRUE(finished.err.starts_with("Ошибка файла 1: Не удалось создать файл: "))
        << finished.err;
    EXPECT_TRUE(finished.err.ends_with(" (os error 206)\n")) << finished.err;
}

// The installed program runs while a new version arrives: Windows lets its image be renamed but
// not replaced or deleted. The new version takes its place, the running one keeps its old image
// aside until it has ended, and a run after that removes it.
// Starts the installed program as Explorer would, with nothing inherited; its process.
vexlora::platform::UniqueHandle start_program(const fs::path& program) {
    std::wstring command_line = L"\"" + program.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    EXPECT_TRUE(CreateProcessW(program.wstring().c_str(), command_line.data(), nullptr, nullptr,
                               FALSE, 0, nullptr, nullptr, &startup, &started));
    const vexlora::platform::UniqueHandle thread(started.hThread);
    return vexlora::platform::UniqueHandle(started.hProcess);
}

TEST_F(WindowsSilentMode, UpdatesTheProgramWhileItRuns) {
    const std::string key = prefix_ + "Vexlora.exe";
    server_->put_file(key, RUNNING_PROGRAM_PATH);
    const fs::path folder = root_ / u8"Папка";
    const fs::path program = folder / "Vexlora.exe";
    ASSERT_EQ(run({"--silent", "--dir", utf8(folder)}).status, 0u);

    const auto running = start_program(program);
    ASSERT_TRUE(running.is_open());

    server_->put_file(key, RUNNING_PROGRAM_UPDATE_PATH);
    const std::string update = read_file(RUNNING_PROGRAM_UPDATE_PATH);
    ASSERT_NE(update.size(), read_file(RUNNING_PROGRAM_PATH).size());
    const Finished updated = run({"--silent", "--dir", utf8(folder)});
    EXPECT_EQ(updated.status, 0u) << updated.err;
    EXPECT_TRUE(updated.out.ends_with("Приложение успешно установлено!|1|" + utf8(program) + "\n"))
        << updated.out;
    EXPECT_TRUE(read_file(program) == update);  // bytes, not worth printing
    EXPECT_EQ(WaitForSingleObject(running.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

    const auto work_files = [&] {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            count += vexlora::installer::is_work_file(utf8(entry.path().filename())) ? 1 : 0;
        }
        return count;
    };
    const Finished again = run({"--silent", "--dir", utf8(folder)});
    EXPECT_EQ(again.status, 0u) << again.err;
    EXPECT_TRUE(again.out.ends_with("Приложение успешно установлено!|0|" + utf8(program) + "\n"))
        << again.out;
    EXPECT_EQ(work_files(), 1u);  // the old image, still running

    TerminateProcess(running.get(), 0);
    WaitForSingleObject(running.get(), 10'000);
    const Finished after = run({"--silent", "--dir", utf8(folder)});
    EXPECT_TRUE(after.out.ends_with("Приложение успешно установлено!|0|" + utf8(program) + "\n"))
        << after.out;
    EXPECT_EQ(work_files(), 0u);
    EXPECT_TRUE(read_file(program) == update);  // bytes, not worth printing
}

// An update stopped in its commit, by a file that cannot even be renamed (held without leave to
// rename or delete it, as some programs hold theirs) or by the process ending between two moves,
// leaves the old release or the new one, never a mix; the next run completes it without fetching
// anything again.
TEST_F(WindowsSilentMode, AnUpdateStoppedInItsCommitLeavesOneWholeRelease) {
    using Files = std::map<std::string, std::string>;
    const auto publish = [&](const std::string& prefix, std::uint32_t seed, std::size_t extra) {
        const std::vector<TestObject> objects = {
            {prefix + "Vexlora.exe", 4000 + extra, seed, std::nullopt},
            {prefix + "lib/ядро.dll", 70 * 1024 + extra, seed + 1, std::nullopt}};
        server_->put(objects);
        Files files;
        for (const auto& object : objects) {
            files.emplace(object.key.substr(prefix.size()), pattern_bytes(object.seed, object.size));
        }
        return files;
    };
    const std::string test_prefix = prefix_;
    const Files old_files = publish(test_prefix + "old/", 1, 0);
    const Files new_files = publish(test_prefix + "new/", 11, 1);
    const struct {
        const char* name;
        bool held;  // else ended at the pause between the two moves
    } cases[] = {{"held", true}, {"ended", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root_ / c.name;
        const fs::path held_file = folder / "lib" / u8"ядро.dll";
        prefix_ = test_prefix + "old/";
        endpoint_ = server_->endpoint();
        ASSERT_EQ(run({"--silent", "--dir", utf8(folder)}).status, 0u);
        ASSERT_EQ(vexlora::testing::installed_files(folder), old_files);

        prefix_ = test_prefix + "new/";
        endpoint_ = server_->proxy_endpoint();
        if (c.held) {
            const vexlora::platform::UniqueHandle holder(
                CreateFileW(held_file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(holder.is_open());
            const Finished refused = run({"--silent", "--dir", utf8(folder)});
            EXPECT_EQ(refused.status, 1u);
            EXPECT_NE(refused.err.find("Ошибка файла 2: Не удалось заменить файл "),
                      std::string::npos)
                << refused.err;
        } else {
            const fs::path gate = root_ / "gate";
            std::ofstream(gate) << "closed";
            const auto started =
                start({"--silent", "--dir", utf8(folder)}, S3TestServer::kSecretAccessKey,
                      {{L"VEXLORA_TEST_COMMIT_GATE", utf8(gate)}});
            EXPECT_TRUE(vexlora::testing::eventually([&] {
                return fs::exists(folder / ".commit.vexlora-tmp") &&
                       read_file(folder / "Vexlora.exe") == new_files.at("Vexlora.exe");
            }));
            TerminateProcess(started.get(), 9);
            WaitForSingleObject(started.get(), 10'000);
            fs::remove(gate);
        }
        const Files left = vexlora::testing::installed_files(folder);
        if (c.held) {
            EXPECT_EQ(left, old_files);
        }

        static_cast<void>(server_->take_stats());
        const Finished completed = run({"--silent", "--dir", utf8(folder)});
        EXPECT_EQ(completed.status, 0u) << completed.out << completed.err;
        // Undone, the received files wait under their partial names and count as fetched again,
        // without a byte; finished, they are in place already.
        const std::string fetched = c.held ? "|2|" : "|0|";
        EXPECT_NE(completed.out.find("Приложение успешно установлено!" + fetched),
                  std::string::npos)
            << completed.out;
        if (!c.held) {
            EXPECT_TRUE(completed.out.starts_with("♻️ Прерванная установка завершена"))
                << completed.out;
        }
        EXPECT_EQ(vexlora::testing::installed_files(folder), new_files);
        EXPECT_EQ(server_->take_stats().at("objectBytes"), 0);
    }
}

// The shortcut goes to the Desktop the system names for the user, moved as it may be, and to
// "Desktop" in the profile only when the system names none; the final event tells the page
// whether there is one.
TEST_F(WindowsSilentMode, TheShortcutGoesToTheDesktopTheUserSees) {
    server_->put({{prefix_ + "Vexlora.exe", 100, 1, std::nullopt}});
    const fs::path moved = root_ / "OneDrive" / u8"Рабочий стол";
    const fs::path profile_desktop = root_ / "profile" / "Desktop";
    const struct {
        const char* name;
        std::optional<fs::path> desktop;  // the Desktop the system names
        bool moved_exists;
        bool profile_desktop_exists;
        std::optional<fs::path> shortcut_folder;  // none: no shortcut
    } cases[] = {
        {"moved", moved, true, true, moved},
        {"named but missing", moved, false, true, profile_desktop},
        {"none named", std::nullopt, true, true, profile_desktop},
        {"none at all", std::nullopt, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(moved);
        fs::remove_all(profile_desktop);
        if (c.moved_exists) {
            fs::create_directories(moved);
        }
        if (c.profile_desktop_exists) {
            fs::create_directories(profile_desktop);
        }
        desktop_ = c.desktop;
        const fs::path events = root_ / (std::string(c.name) + ".jsonl");
        const Finished finished =
            run({"--silent", "--dir", utf8(root_ / "Vexlora"), "--events", utf8(events)});
        EXPECT_EQ(finished.status, 0u) << finished.err;
        EXPECT_EQ(fs::exists(moved / "Vexlora.lnk"), c.shortcut_folder == moved);
        EXPECT_EQ(fs::exists(profile_desktop / "Vexlora.lnk"),
                  c.shortcut_folder == profile_desktop);
        EXPECT_EQ(last_event(events).at("shortcutCreated"), c.shortcut_folder.has_value());
        EXPECT_EQ(finished.err.starts_with("Предупреждение: не удалось создать ярлык: "),
                  !c.shortcut_folder)
            << finished.err;
    }
}

// The entry that Apps & features reads, as `reg query` shows it: value name → type and data.
struct RegistryEntry {
    DWORD status = 0;
    std::map<std::string, std::pair<std::string, std::string>> values;
};

// Apps & features and its uninstall, as Windows drives them: the entry an installation leaves,
// and the command line in it run as it stands.
class WindowsUninstall : public WindowsSilentMode {
  protected:
    static constexpr const char* kEntryKey =
        "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vexlora";

    RegistryEntry query_entry() const {
        const Finished finished =
            finish(start_command(L"reg.exe query \"" + from_utf8(kEntryKey).wstring() + L"\""));
        RegistryEntry entry{finished.status, {}};
        std::istringstream lines(finished.out);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            // "    <name>    <type>    <data>"
            const auto type_at = line.find("    REG_");
            if (!line.starts_with("    ") || type_at == std::string::npos) {
                continue;
            }
            const auto data_at = line.find("    ", type_at + 4);
            entry.values[line.substr(4, type_at - 4)] = {
                line.substr(type_at + 4, data_at - type_at - 4),
                data_at == std::string::npos ? "" : line.substr(data_at + 4)};
        }
        return entry;
    }

    void delete_entry() const {
        finish(start_command(L"reg.exe delete \"" + from_utf8(kEntryKey).wstring() + L"\" /f"));
    }

    // Installs the stand-in program and a data file into `folder_`; the sum of their sizes.
    std::uint64_t publish() const {
        server_->put_file(prefix_ + "Vexlora.exe", RUNNING_PROGRAM_PATH);
        server_->put({{prefix_ + "data/a.bin", 5000, 1, std::nullopt}});
        return fs::file_size(RUNNING_PROGRAM_PATH) + 5000;
    }

    fs::path uninstaller() const {
        return local_data() / "Vexlora Installer" / "vexlora-installer.exe";
    }

    void SetUp() override {
        WindowsSilentMode::SetUp();
        // With a space to quote; in ASCII, since reg.exe writes its output in the OEM code page.
        folder_ = root_ / "Vexlora App";
    }

    fs::path folder_;
};

TEST_F(WindowsUninstall, AnInstallationIsListedAndItsOwnUninstallStringRemovesIt) {
    const std::uint64_t size = publish();
    delete_entry();
    ASSERT_EQ(run({"--silent", "--no-register", "--dir", utf8(folder_)}).status, 0u);
    EXPECT_NE(query_entry().status, 0u);
    EXPECT_FALSE(fs::exists(uninstaller()));

    const Finished installed = run({"--silent", "--dir", utf8(folder_)});
    ASSERT_EQ(installed.status, 0u) << installed.err;
    EXPECT_EQ(installed.err, "");
    const RegistryEntry entry = query_entry();
    ASSERT_EQ(entry.status, 0u);
    const std::string uninstall = "\"" + utf8(uninstaller()) + "\" --uninstall --dir \"" +
                                  utf8(folder_) + "\"";
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"DisplayName", {"REG_SZ", "Vexlora"}},
        {"Publisher", {"REG_SZ", "tarniq"}},
        {"InstallLocation", {"REG_SZ", utf8(folder_)}},
        {"DisplayIcon", {"REG_SZ", utf8(folder_ / "Vexlora.exe")}},
        {"EstimatedSize", {"REG_DWORD", fmt::format("0x{:x}", (size + 1023) / 1024)}},
        {"NoModify", {"REG_DWORD", "0x1"}},
        {"NoRepair", {"REG_DWORD", "0x1"}},
        {"UninstallString", {"REG_SZ", uninstall}},
        {"QuietUninstallString", {"REG_SZ", uninstall + " --silent"}},
    };
    for (const auto& [name, value] : expected) {
        const auto found = entry.values.find(name);
        ASSERT_NE(found, entry.values.end()) << name;
        EXPECT_EQ(found->second, value) << name;
    }
    // The stand-in program has no version resource: the day of the installation stands in.
    ASSERT_TRUE(entry.values.contains("InstallDate"));
    const std::string date = entry.values.at("InstallDate").second;
    EXPECT_EQ(date.size(), 8u);
    EXPECT_EQ(entry.values.at("DisplayVersion").second,
              date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2));
    EXPECT_TRUE(read_file(uninstaller()) == read_file(VEXLORA_INSTALLER_PATH));  // bytes
    const fs::path shortcut = root_ / "profile" / "Desktop" / "Vexlora.lnk";
    EXPECT_TRUE(fs::exists(shortcut));

    std::ofstream(folder_ / "data" / "mine.txt") << "the user's own";
    use_settings();
    const Finished removed =
        finish(start_command(from_utf8(entry.values.at("QuietUninstallString").second).wstring()));
    EXPECT_EQ(removed.status, 0u) << removed.err;
    EXPECT_EQ(removed.err, "");
    EXPECT_EQ(removed.out,
              fmt::format(fmt::runtime(vexlora::installer::messages::kUninstallResult), 2, 1) +
                  "\n");
    std::vector<std::string> left;
    for (const auto& file : fs::recursive_directory_iterator(folder_)) {
        left.push_back(file.path().lexically_relative(folder_).generic_string());
    }
    EXPECT_EQ(left, (std::vector<std::string>{"data", "data/mine.txt"}));
    EXPECT_FALSE(fs::exists(shortcut));
    EXPECT_NE(query_entry().status, 0u);

    // A second uninstall finds no installation there and says so.
    const Finished again = run({"--uninstall", "--silent", "--dir", utf8(folder_)});
    EXPECT_EQ(again.status, 1u);
    EXPECT_EQ(again.err, fmt::format(fmt::runtime(vexlora::installer::messages::kNoInstallRecord),
                                     utf8(folder_)) +
                             "\n");
    EXPECT_EQ(run({"--uninstall"}).status, 2u);
    EXPECT_EQ(run({"--uninstall", "--dir", utf8(folder_), "--events", "e.jsonl"}).status, 2u);
}

// A program with version information is listed under its own file version.
TEST_F(WindowsUninstall, TheListedVersionIsTheInstalledProgramsFileVersion) {
    server_->put_file(prefix_ + "Vexlora.exe", VEXLORA_INSTALLER_PATH);
    ASSERT_EQ(run({"--silent", "--dir", utf8(folder_)}).status, 0u);
    const RegistryEntry entry = query_entry();
    ASSERT_TRUE(entry.values.contains("DisplayVersion"));
    EXPECT_EQ(entry.values.at("DisplayVersion").second, std::string(VEXLORA_VERSION) + ".0");
    delete_entry();
}

TEST_F(WindowsUninstall, RefusesWhileTheInstalledProgramRunsAndRemovesNothing) {
    publish();
    ASSERT_EQ(run({"--silent", "--dir", utf8(folder_)}).status, 0u);
    const fs::path program = folder_ / "Vexlora.exe";
    const auto running = start_program(program);
    ASSERT_TRUE(running.is_open());

    const auto files_before = vexlora::testing::installed_files(folder_);
    const Finished refused = run({"--uninstall", "--silent", "--dir", utf8(folder_)});
    EXPECT_EQ(refused.status, 1u);
    EXPECT_EQ(refused.err, fmt::format(fmt::runtime(vexlora::installer::messages::kProgramRunning),
                                       utf8(program)) +
                               "\n");
    EXPECT_TRUE(vexlora::testing::installed_files(folder_) == files_before);  // bytes
    EXPECT_TRUE(fs::exists(vexlora::installer::install_record_path(utf8(folder_))));
    EXPECT_EQ(query_entry().status, 0u);

    TerminateProcess(running.get(), 0);
    WaitForSingleObject(running.get(), 10'000);
    const Finished removed = run({"--uninstall", "--silent", "--dir", utf8(folder_)});
    EXPECT_EQ(removed.status, 0u) << removed.err;
    EXPECT_FALSE(fs::exists(folder_));
    EXPECT_NE(query_entry().status, 0u);
}

// A file another program holds open (sharing read and write, not deletion) cannot be removed: the
// uninstall says it is open in another program, with the folder's own separators, keeps the
// record and the entry with what is left, and a second uninstall, once it is closed, finishes.
TEST_F(WindowsUninstall, AFileHeldByAnotherProgramKeepsTheInstallationForASecondUninstall) {
    publish();
    ASSERT_EQ(run({"--silent", "--dir", utf8(folder_)}).status, 0u);
    const fs::path held = folder_ / "data" / "a.bin";
    {
        const vexlora::platform::UniqueHandle holder(
            CreateFileW(held.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(holder.is_open());

        const Finished refused = run({"--uninstall", "--silent", "--dir", utf8(folder_)});
        EXPECT_EQ(refused.status, 1u);
        EXPECT_EQ(refused.err, fmt::format(fmt::runtime(vexlora::installer::messages::kFileInUse),
                                           utf8(held)) +
                                   "\n");
        EXPECT_FALSE(fs::exists(folder_ / "Vexlora.exe"));
        const auto left = vexlora::installer::parse_install_record(
            vexlora::installer::read_install_record_text(utf8(folder_)));
        ASSERT_TRUE(left.has_value());
        ASSERT_EQ(left->files.size(), 1u);
        EXPECT_EQ(left->files[0].path, "data/a.bin");
        EXPECT_EQ(query_entry().status, 0u);
    }
    const Finished removed = run({"--uninstall", "--silent", "--dir", utf8(folder_)});
    EXPECT_EQ(removed.status, 0u) << removed.err;
    EXPECT_FALSE(fs::exists(folder_));
    EXPECT_NE(query_entry().status, 0u);
}

// The program against a store that speaks TLS with a certificate of the tests' own authority,
// directly and through a real HTTP proxy.
class SecureWindowsSilentMode : public WindowsSilentMode {
  protected:
    using Environment = std::vector<std::pair<std::wstring, std::string>>;

    static void SetUpTestSuite() {
        WindowsSilentMode::SetUpTestSuite();
        certificates_ = std::make_unique<vexlora::testing::TestCertificates>();
        secure_server_ = std::make_unique<S3TestServer>(certificates_.get());
    }
    static void TearDownTestSuite() {
        secure_server_.reset();
        certificates_.reset();
        WindowsSilentMode::TearDownTestSuite();
    }

    void SetUp() override {
        WindowsSilentMode::SetUp();
        endpoint_ = secure_server_->endpoint();
        folder_ = root_ / "Vexlora";
        release_ = {{prefix_ + "Vexlora.exe", 1000, 1, std::nullopt},
                    {prefix_ + "lib/data.bin", 200 * 1024, 2, std::nullopt}};
        secure_server_->put(release_);
        server_->put(release_);
    }

    Finished install(const Environment& environment,
                     const std::string& secret = S3TestServer::kSecretAccessKey) const {
        return run({"--silent", "--dir", utf8(folder_)}, secret, environment);
    }
    static std::pair<std::wstring, std::string> trusting() {
        return {L"VEXLORA_S3_CA_FILE", certificates_->authority()};
    }

    void expect_installed(const Finished& finished) const {
        EXPECT_EQ(finished.status, 0u) << finished.err;
        EXPECT_TRUE(finished.out.ends_with("Приложение успешно установлено!|2|" + utf8(folder_) +
                                           "\\Vexlora.exe\n"))
            << finished.out;
        EXPECT_EQ(finished.err, "");
        EXPECT_TRUE(read_file(folder_ / "lib" / "data.bin") == pattern_bytes(2, 200 * 1024));
        fs::remove_all(folder_);
    }

    // A listing that got no answer: the user's message, the cause as a trace line before it, no
    // file written and no credential shown.
    void expect_refused(const Finished& finished, const std::string& cause) const {
        EXPECT_EQ(finished.status, 1u);
        vexlora::testing::expect_refused_listing_output(finished.out, finished.err, cause);
        EXPECT_FALSE(fs::exists(folder_ / "Vexlora.exe"));
    }

    static inline std::unique_ptr<vexlora::testing::TestCertificates> certificates_;
    static inline std::unique_ptr<S3TestServer> secure_server_;
    fs::path folder_;
    std::vector<TestObject> release_;
};

TEST_F(SecureWindowsSilentMode, InstallsTrustingTheAuthorityOfTheCaFileAndAnswersStayAnswers) {
    expect_installed(install({trusting()}));
    // An error answer over TLS is the store's own, not a proxy's refusal.
    const Finished denied = install({trusting()}, "99999999999999999999999999999999");
    EXPECT_EQ(denied.status, 1u);
    EXPECT_EQ(denied.err, kRefusedListing);
}

TEST_F(SecureWindowsSilentMode, CaFilesThatCannotBeUsedFailAtOnce) {
    const fs::path missing = root_ / "missing.pem";
    const fs::path not_pem = root_ / "not.pem";
    const fs::path broken = root_ / "broken.pem";
    std::ofstream(not_pem) << "certificates\n";
    std::ofstream(broken) << "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n"
                             "-----END CERTIFICATE-----\n";
    const struct {
        fs::path file;
        std::string reason;
    } cases[] = {
        {missing, "(os error " + std::to_string(ERROR_FILE_NOT_FOUND) + ")"},
        {not_pem, "no PEM certificate in the file"},
        {broken, "malformed PEM certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.file));
        const Finished finished = install({{L"VEXLORA_S3_CA_FILE", utf8(c.file)}});
        EXPECT_EQ(finished.status, 1u);
        EXPECT_TRUE(finished.err.starts_with("Не удалось загрузить сертификаты из VEXLORA_S3_CA_FILE (" +
                                             utf8(c.file) + "): "))
            << finished.err;
        EXPECT_TRUE(finished.err.ends_with(c.reason + "\n")) << finished.err;
        EXPECT_FALSE(fs::exists(folder_)) << "nothing may happen before the settings hold";
    }
    EXPECT_EQ(secure_server_->take_stats().at("connections"), 0);
}

// WinHTTP refuses what it can judge itself; a certificate from an authority of the file is judged
// by the program's own chain check. WinHTTP's refusals carry secure-failure flags, whose causes the
// trace names; Wine never sends them, so under Wine the trace names WinHTTP's error code instead.
TEST_F(SecureWindowsSilentMode, RefusesPeersItCannotTrustAtOnceAndSaysWhy) {
    const std::string unflagged =
        "(os error " + std::to_string(ERROR_WINHTTP_SECURE_CHANNEL_ERROR) + ")";
    const struct {
        const char* name;
        std::string certificate;
        std::string max_version;
        bool trusting;
        std::string cause;
        bool winhttp_judges;  // WinHTTP refuses the peer itself
    } cases[] = {
        {"an authority that is not trusted", certificates_->certificate(), "", false,
         "unknown certificate authority", true},
        {"a stranger's authority", certificates_->untrusted_certificate(), "", true,
         "unknown certificate authority", false},
        {"a certificate for client authentication only", certificates_->wrong_usage_certificate(),
         "", true, "unsuitable certificate purpose", false},
        {"another host name", certificates_->other_host_certificate(), "", true,
         "certificate is for another host", true},
        {"an expired certificate", certificates_->expired_certificate(), "", true,
         "certificate has expired", true},
        {"TLS 1.1 at most", certificates_->certificate(), "TLSv1.1", true, "TLS handshake failed",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = secure_server_->start_front(c.certificate, c.max_version);
        endpoint_ = "https://s3.localhost:" + std::to_string(port);
        Environment environment;
        if (c.trusting) {
            environment.push_back(trusting());
        }
        const Finished finished = install(environment);
        const bool unflagged_here = c.winhttp_judges && under_wine();
        expect_refused(finished, unflagged_here ? unflagged : c.cause);
        if (unflagged_here) {  // and no cause that no flag named
            EXPECT_EQ(finished.err.find(c.cause), std::string::npos) << finished.err;
        }
        // One connection: a refusal is not worth another attempt.
        EXPECT_EQ(secure_server_->take_stats(port).at("connections"), 1);
    }
}

TEST_F(SecureWindowsSilentMode, GoesThroughAnHttpsProxyUnlessNoProxyNamesTheStore) {
    const vexlora::testing::Tinyproxy proxy;
    const std::string store =
        "vexlorapp.s3.localhost:" + endpoint_.substr(endpoint_.rfind(':') + 1);
    expect_installed(install({trusting(), {L"https_proxy", proxy.url()}}));
    const auto requests = proxy.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front(), "CONNECT " + store);

    expect_installed(
        install({trusting(), {L"https_proxy", proxy.url()}, {L"no_proxy", "s3.localhost"}}));
    EXPECT_EQ(proxy.requests().size(), requests.size());
}

// Wine's WinHTTP sends no credentials with a CONNECT and takes the proxy's 407 for the start of
// the TLS handshake, so proxy authentication is shown here for a store over plain HTTP.
TEST_F(SecureWindowsSilentMode, AuthenticatesToAProxyWithTheUserOfItsUrlAndStopsWithout) {
    const vexlora::testing::Tinyproxy proxy("BasicAuth vexlora proxy-secret");
    endpoint_ = server_->endpoint();
    expect_installed(install({{L"http_proxy", proxy.url("vexlora:proxy-secret")}}));
    const auto requests = proxy.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.front().starts_with("GET http://vexlorapp.s3.localhost:")) << requests.front();

    expect_refused(install({{L"http_proxy", proxy.url()}}), "proxy refused the request, response 407");
    EXPECT_EQ(proxy.requests().size(), requests.size() + 1);
}

// Installed files carry their objects' modification times (SetFileTime), so an object
// republished with the same size is fetched, and files newer than their objects are not.
TEST_F(WindowsSilentMode, FetchesASameSizeUpdateAndNothingElse) {
    endpoint_ = server_->proxy_endpoint();
    server_->put({{prefix_ + "Vexlora.exe", 4096, 1, std::nullopt},
                  {prefix_ + "библиотека.dll", 4096, 2, std::nullopt}});
    const fs::path folder = root_ / "updated";
    const fs::path library = folder / u8"библиотека.dll";
    ASSERT_EQ(run({"--silent", "--dir", utf8(folder)}).status, 0u);
    for (const auto& entry : fs::directory_iterator(folder)) {
        fs::last_write_time(entry.path(), fs::file_time_type::clock::now());
    }
    static_cast<void>(server_->take_stats());
    ASSERT_EQ(run({"--silent", "--dir", utf8(folder)}).status, 0u);
    EXPECT_EQ(server_->take_stats().at("objectRequests"), 0);

    server_->put({{prefix_ + "библиотека.dll", 4096, 99, std::nullopt}});
    server_->set_faults({{{"match", "/"},
                          {"action", "relist"},
                          {"key", "библиотека.dll"},
                          {"lastModified", "2031-05-04T03:02:01.250Z"}}});
    const Finished updated = run({"--silent", "--dir", utf8(folder)});
    EXPECT_EQ(updated.status, 0u) << updated.err;
    EXPECT_EQ(server_->take_stats().at("objectRequests"), 1);
    EXPECT_EQ(read_file(library), pattern_bytes(99, 4096));
    const auto status = vexlora::platform::entry_status(utf8(library));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->modified, std::chrono::sys_days{std::chrono::year{2031} / 5 / 4} +
                                    std::chrono::milliseconds(10'921'250));
    ASSERT_EQ(run({"--silent", "--dir", utf8(folder)}).status, 0u);
    EXPECT_EQ(server_->take_stats().at("objectRequests"), 0);
}

// The checks of downloaded content (BCrypt's MD5, SHA-1 and SHA-256, the shared CRCs), with the
// same table of answers as every build.
TEST_F(WindowsSilentMode, InstallsOnlyTheBytesThatWerePublished) {
    using vexlora::testing::kCheckedObjectSize;
    endpoint_ = server_->proxy_endpoint();
    const fs::path folder = root_ / "checked";
    const fs::path target = folder / "engine.dll";
    int number = 0;
    for (const auto& c : vexlora::testing::content_check_cases()) {
        SCOPED_TRACE(c.name);
        prefix_ = "WindowsChecked" + std::to_string(number++) + "/latest/";
        remove_tree(utf8(folder));
        server_->put({{prefix_ + "engine.dll", kCheckedObjectSize, 3, std::nullopt}});
        fs::create_directories(folder);
        std::ofstream(target, std::ios::binary) << "the old version";
        nlohmann::json rule = c.fault;
        rule["match"] = "engine.dll";
        server_->set_faults(nlohmann::json::array({rule}));
        static_cast<void>(server_->take_stats());

        const Finished finished = run({"--silent", "--dir", utf8(folder)});
        const std::string key = prefix_ + "engine.dll";
        const std::string overruled =
            c.checksum_overruled
                ? fmt::format(fmt::runtime(vexlora::installer::messages::kChecksumOverruledWarning),
                              "CRC64NVME", key)
                : "";
        if (c.failed_checks.empty()) {
            EXPECT_EQ(finished.status, 0u) << finished.err;
            EXPECT_EQ(finished.err, overruled);
            EXPECT_EQ(read_file(target), pattern_bytes(3, kCheckedObjectSize));
        } else {
            EXPECT_EQ(finished.status, 1u);
            EXPECT_EQ(finished.err, "Ошибка файла 1: содержимое файла " + key +
                                        " не совпадает с опубликованным (" + c.failed_checks +
                                        ")\n");
            EXPECT_EQ(read_file(target), "the old version");
        }
        // The log holds what the console was told, the warning and the failure too.
        EXPECT_NE(read_file(log_file()).find(finished.err), std::string::npos);
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_FALSE(vexlora::installer::is_work_file(utf8(entry.path().filename())))
                << utf8(entry.path());
        }
        EXPECT_EQ(server_->take_stats().at("objectRequests"), c.object_requests);
    }
}

// Bodies sent without Content-Length (chunked), an empty one too, install as they are.
TEST_F(WindowsSilentMode, InstallsBodiesSentWithoutLength) {
    endpoint_ = server_->proxy_endpoint();
    server_->put({{prefix_ + "empty.dat", 0, 1, std::nullopt},
                  {prefix_ + "some.dat", 300 * 1024, 2, std::nullopt}});
    server_->set_faults({{{"match", ".dat"}, {"action", "nolength"}}});
    const fs::path folder = root_ / "unmeasured";
    const Finished finished = run({"--silent", "--dir", utf8(folder)});
    EXPECT_EQ(finished.status, 0u) << finished.err;
    EXPECT_TRUE(finished.out.ends_with("Приложение успешно установлено!|2|\n")) << finished.out;
    EXPECT_EQ(read_file(folder / "empty.dat"), "");
    EXPECT_EQ(read_file(folder / "some.dat"), pattern_bytes(2, 300 * 1024));
}

// A listing page may hold no key; the pages around it install whole.
TEST_F(WindowsSilentMode, FollowsAListingThroughAnEmptyPage) {
    endpoint_ = server_->proxy_endpoint();
    server_->put({{prefix_ + "a.bin", 10, 1, std::nullopt}, {prefix_ + "b.bin", 20, 2, std::nullopt}});
    server_->set_faults({{{"match", "/"},
                          {"action", "pages"},
                          {"pages", {{"a.bin"}, nlohmann::json::array(), {"b.bin"}}}}});
    static_cast<void>(server_->take_stats());
    const fs::path folder = root_ / "paged";
    const Finished finished = run({"--silent", "--dir", utf8(folder)});
    EXPECT_EQ(finished.status, 0u) << finished.err;
    EXPECT_TRUE(finished.out.ends_with("Приложение успешно установлено!|2|\n")) << finished.out;
    EXPECT_EQ(read_file(folder / "a.bin"), pattern_bytes(1, 10));
    EXPECT_EQ(read_file(folder / "b.bin"), pattern_bytes(2, 20));
    EXPECT_EQ(server_->take_stats().at("listRequests"), 3);
}

// The program built with the fixtures' first and second release keys (keyed_install_cases.h).
class KeyedWindowsSilentMode : public WindowsSilentMode {
  protected:
    void SetUp() override {
        WindowsSilentMode::SetUp();
        program_ = VEXLORA_KEYED_INSTALLER_PATH;
    }

    vexlora::testing::KeyedInstallCases cases() {
        return {*server_, prefix_.substr(0, prefix_.size() - std::string_view("latest/").size()),
                prefix_,
                [this](const fs::path& folder, const std::string& manifest_key,
                       const std::vector<std::pair<std::string, std::string>>& variables) {
                    // The last of a name counts: the case's variables go after the default.
                    std::vector<std::pair<std::wstring, std::string>> environment = {
                        {L"VEXLORA_S3_MANIFEST_KEY", manifest_key}};
                    for (const auto& [name, value] : variables) {
                        environment.emplace_back(*vexlora::platform::to_wide(name, ""), value);
                    }
                    const Finished finished =
                        run({"--silent", "--no-register", "--dir", utf8(folder)},
                            S3TestServer::kSecretAccessKey, environment);
                    return vexlora::testing::KeyedRunOutcome{static_cast<int>(finished.status),
                                                             finished.out, finished.err};
                }};
    }
};

TEST_F(KeyedWindowsSilentMode, InstallsTheSignedReleaseAndNeverTheListedOne) {
    cases().check_install(root_ / "Vexlora");
}

TEST_F(KeyedWindowsSilentMode, RefusesWhatTheBuiltInKeysDoNotSignAndLeavesTheFolder) {
    cases().check_refusals(root_ / "Vexlora");
}

}  // namespace

namespace {

using vexlora::testing::HostileFolderCase;

// The host's path of a path of the prefix, as Wine's kernel32 gives it.
std::string host_path(const fs::path& path) {
    using UnixName = char*(CDECL*)(const wchar_t*);
    // Through void*: the procedure's real type is not FARPROC's.
    const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unix_name == nullptr) {
        return {};
    }
    char* name = unix_name(path.wstring().c_str());
    std::string host = name == nullptr ? std::string() : name;
    HeapFree(GetProcessHeap(), 0, name);
    return host;
}

// Runs a program of Wine's host. Wine hands back no handle of such a process to wait on: the
// caller waits for what it does.
void run_on_host(std::wstring command) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const std::wstring program = command.substr(0, command.find(L' '));
    ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, &startup, &process));
}

std::wstring host_argument(const fs::path& path) {
    // The folder's host path, and the name itself: a link's own name is not followed.
    return L" \"" + from_utf8(host_path(path.parent_path()) + "/" + utf8(path.filename())).wstring() +
           L"\"";
}

bool is_reparse_point(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.wstring().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A symbolic link made on the host, as a user of the machine would make one: Wine makes none
// itself and shows one as a reparse point.
void make_host_link(const fs::path& link, const fs::path& target) {
    run_on_host(L"/bin/ln -s" + host_argument(target) + host_argument(link));
    EXPECT_TRUE(vexlora::testing::eventually([&] { return is_reparse_point(link); }))
        << utf8(link);
}

// Removes links made on the host, which Wine cannot remove, so that the test's folder can go.
void remove_host_links(const fs::path& folder) {
    std::vector<fs::path> links;
    for (auto entry = fs::recursive_directory_iterator(folder);
         entry != fs::recursive_directory_iterator(); ++entry) {
        if (is_reparse_point(entry->path())) {
            links.push_back(entry->path());
            entry.disable_recursion_pending();
        }
    }
    for (const auto& link : links) {
        run_on_host(L"/bin/rm -f" + host_argument(link));
        EXPECT_TRUE(vexlora::testing::eventually([&] {
            return GetFileAttributesW(link.wstring().c_str()) == INVALID_FILE_ATTRIBUTES;
        })) << utf8(link);
    }
}

// A folder whose journal, record or links someone else made: the run touches nothing outside it.
class WindowsHostileFolder : public WindowsSilentMode,
                             public ::testing::WithParamInterface<HostileFolderCase> {
  protected:
    void TearDown() override { remove_host_links(root_); }
};

TEST_P(WindowsHostileFolder, TouchesNothingOutsideTheFolder) {
    if (!under_wine() && !GetParam().links.empty()) {
        GTEST_SKIP() << "links are made on Wine's host";
    }
    server_->put(vexlora::testing::hostile_release(prefix_));
    vexlora::testing::check_hostile_case(
        GetParam(), root_,
        {.run =
             [&](const std::vector<std::string>& arguments) {
                 const Finished finished = run(arguments);
                 return vexlora::testing::HostileRunOutcome{static_cast<int>(finished.status),
                                                            finished.out, finished.err};
             },
         .make_link = make_host_link,
         // Wine shows a host link to a file as the file itself (and deleting the link deletes
         // that file): only a link to a folder is a reparse point there.
         .shows_link_to = [](const fs::path& target) { return fs::is_directory(target); }});
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsHostileFolder,
                         ::testing::ValuesIn(vexlora::testing::hostile_folder_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
