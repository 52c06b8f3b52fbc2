// The program's version information as Windows shows it in the file's properties and in consent
// prompts: every field a publisher's program carries, and the version the project declares.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::wstring widen(std::string_view text) {
    return {text.begin(), text.end()};
}

class ProgramVersionInformation : public testing::Test {
  protected:
    void SetUp() override {
        const std::wstring program = widen(VEXLORA_INSTALLER_PATH);
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
        ASSERT_NE(size, 0u) << "error " << GetLastError();
        block_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, block_.data()));
    }

    std::wstring string_value(const std::wstring& name) {
        void* value = nullptr;
        UINT length = 0;
        const std::wstring path = L"\\StringFileInfo\\040904b0\\" + name;
        if (!VerQueryValueW(block_.data(), path.c_str(), &value, &length) || length == 0) {
            return {};
        }
        return static_cast<const wchar_t*>(value);
    }

    std::vector<char> block_;
};

TEST_F(ProgramVersionInformation, CarriesEveryFieldWithTheProjectsVersion) {
    const std::wstring version = widen(VEXLORA_VERSION);
    const struct {
        const char* name;
        std::wstring expected;
    } fields[] = {
        {"CompanyName", L"tarniq"},
        {"ProductName", L"Vexlora_installer"},
        {"FileDescription", L"Vexlora_installer"},
        {"FileVersion", version},
        {"ProductVersion", version},
        {"OriginalFilename", L"vexlora-installer.exe"},
        {"InternalName", L"vexlora-installer"},
        {"LegalCopyright", L"Copyright (C) TARNIQ Team"},
    };
    for (const auto& field : fields) {
        EXPECT_EQ(string_value(widen(field.name)), field.expected) << field.name;
    }

    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block_.data(), L"\\", &value, &length));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    const std::wstring fixed_version = std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." +
                                       std::to_wstring(LOWORD(fixed->dwFileVersionMS)) + L"." +
                                       std::to_wstring(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(fixed_version, version);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
}

}  // namespace
