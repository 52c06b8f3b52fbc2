#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

namespace vexlora::testing {

// A path from its UTF-8 text, and back. On Windows, std::filesystem's string() and narrow
// constructors speak the ANSI code page; these keep Cyrillic names intact everywhere.
[[nodiscard]] inline std::filesystem::path from_utf8(const std::string& path) {
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}
[[nodiscard]] inline std::string utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

[[nodiscard]] inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// The installed files below `folder` with their bytes, by relative path ("/"-separated): every
// file but the installer's own (its work files and its install record), so that two installed
// releases compare whole.
[[nodiscard]] inline std::map<std::string, std::string> installed_files(
    const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = utf8(entry.path().filename());
        if (entry.is_regular_file() && !name.ends_with(".vexlora-tmp") &&
            name != ".vexlora-record") {
            const auto relative = entry.path().lexically_relative(folder).generic_u8string();
            files.emplace(std::string(relative.begin(), relative.end()), read_file(entry.path()));
        }
    }
    return files;
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
  public:
    TempFolder() {
        std::mt19937_64 random{std::random_device{}()};
        do {
            path_ = std::filesystem::temp_directory_path() /
                    ("vexlora-test-" + std::to_string(random() % 1'000'000'000));
        } while (!std::filesystem::create_directory(path_));
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // Writes `size` bytes at `relative` below the folder, creating the folders on the way.
    void write(const std::string& relative, std::size_t size) const {
        const std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << std::string(size, 'x');
    }

  private:
    std::filesystem::path path_;
};

// A FILE* whose text can be read back, for code that prints to a stream it is given. It is a
// file in a folder of its own rather than std::tmpfile(), which under Wine now and then gave no
// file at all while many test processes ran at once.
class MemoryFile {
  public:
    MemoryFile() : file_(std::fopen((folder_.path() / "stream").string().c_str(), "w+b")) {
        if (file_ == nullptr) {
            std::fputs("MemoryFile: cannot create its file\n", stderr);
            std::abort();
        }
    }
    ~MemoryFile() { std::fclose(file_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    [[nodiscard]] std::FILE* get() { return file_; }
    // Everything written so far; writing goes on at the end.
    [[nodiscard]] std::string text() {
        std::fflush(file_);
        std::rewind(file_);
        std::string content;
        char buffer[4096];
        for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
            content.append(buffer, read);
        }
        std::fseek(file_, 0, SEEK_END);
        return content;
    }

  private:
    TempFolder folder_;  // made before the file and removed after it is closed
    std::FILE* file_;
};

}  // namespace vexlora::testing
