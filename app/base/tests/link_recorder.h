// A stand-in for the user's link handlers: a temporary XDG tree whose
// default handler for the schemes given records every address it is
// started with, one a line, so that tests that open links never start a
// browser or a mail program. Making it points XDG_DATA_HOME,
// XDG_CONFIG_HOME, XDG_DATA_DIRS and XDG_CONFIG_DIRS at the tree: make it
// before anything of GLib reads them (GLib reads them once a process).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace shell_test {

class link_recorder {
public:
    explicit link_recorder(std::initializer_list<std::string> schemes)
    {
        char pattern[] = "/tmp/velmora-links-XXXXXX";
        if (!mkdtemp(pattern))
            return;
        root = pattern;
        log = root / "opened";
        const std::filesystem::path recorder = root / "record.sh";
        write_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
        std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
        std::string types;
        std::string defaults = "[Default Applications]\n";
        for (const std::string& scheme : schemes) {
            types += "x-scheme-handler/" + scheme + ";";
            defaults += "x-scheme-handler/" + scheme + "=recorder.desktop\n";
        }
        write_file(root / "data/applications/recorder.desktop",
                   "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
                   "Exec=" + recorder.string() + " %u\nMimeType=" + types + "\n");
        write_file(root / "config/mimeapps.list", defaults);
        std::filesystem::create_directories(root / "none");
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (root / "none").c_str(), 1);
    }

    ~link_recorder()
    {
        if (!root.empty())
            std::filesystem::remove_all(root);
    }

    link_recorder(const link_recorder&) = delete;
    link_recorder& operator=(const link_recorder&) = delete;

    // Whether the tree was made.
    bool ready() const { return !root.empty(); }

    // The addresses recorded so far, in the order the handlers wrote them
    // (handlers run as processes of their own, in any order).
    std::vector<std::string> opened() const
    {
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    static void write_file(const std::filesystem::path& path, const std::string& text)
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    std::filesystem::path root;
    std::filesystem::path log;
};

}  // namespace shell_test
