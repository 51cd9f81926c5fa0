// A copy of the recorder and its companion libraries in a folder of its own, as an
// application installs them: its recordings go to "Record_Data/" in that folder.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

inline void CopyLibraries(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to);
    for (const auto& entry : std::filesystem::directory_iterator(from)) {
        if (entry.path().filename().string().find(".so") != std::string::npos) {
            std::filesystem::copy(entry.path(), to / entry.path().filename(),
                                  std::filesystem::copy_options::copy_symlinks);
        }
    }
}

}  // namespace testsupport
