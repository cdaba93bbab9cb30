// Where a test's own source file lies, from its __FILE__. A shared compiler
// cache writes source paths relative to the build directory, so __FILE__ may
// read "../../netstream/tests/x.cpp" while the test runs in a directory
// further down: such a path is looked up from the test program's directory
// upwards. An absolute __FILE__ is taken as it is.
#pragma once

#include <filesystem>
#include <system_error>

namespace testsource {

inline std::filesystem::path path_of(const char* file)
{
    namespace fs = std::filesystem;
    const fs::path p(file);
    if (p.is_absolute())
        return p;
    std::error_code ec;
    for (fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path(); !ec && !dir.empty();
         dir = dir.parent_path()) {
        if (fs::exists(dir / p, ec))
            return (dir / p).lexically_normal();
        if (dir == dir.root_path())
            break;
    }
    return p;
}

} // namespace testsource
