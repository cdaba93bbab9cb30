// What the update tests share: a manifest offering one package, and a
// desktop whose handler for Debian packages only records the file it was
// handed.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace update_test {

inline std::string manifest(const std::string& url, const std::string& sha256, const std::string& type = "deb",
                            int major = 7, int minor = 1, const std::string& os = "Linux")
{
    return R"({"version":"1","subject":[{"os":")" + os + R"(","cpu":"AMD64","product":"net.velmorax",)" +
           R"("method":"link","url":")" + url + R"(","sha256":")" + sha256 + R"(","type":")" + type +
           R"(","major":)" + std::to_string(major) + R"(,"minor":)" + std::to_string(minor) + "}]}";
}

// Makes the desktop of the configuration folder config_home and the data
// folder data_home (XDG_CONFIG_HOME and XDG_DATA_HOME) open Debian packages
// with a recorder (written to recorder) that appends the file it was handed
// to `handed`.
inline void record_package_handler(const std::filesystem::path& config_home, const std::filesystem::path& data_home,
                                   const std::filesystem::path& recorder, const std::filesystem::path& handed)
{
    namespace fs = std::filesystem;
    fs::create_directories(config_home);
    fs::create_directories(data_home / "applications");
    std::ofstream(recorder) << "#!/bin/sh\necho \"$1\" >> '" << handed.string() << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    std::ofstream(data_home / "applications/velmora-test-installer.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
        << " %f\nMimeType=application/vnd.debian.binary-package;\n";
    std::ofstream(config_home / "mimeapps.list")
        << "[Default Applications]\napplication/vnd.debian.binary-package=velmora-test-installer.desktop\n";
}

} // namespace update_test
