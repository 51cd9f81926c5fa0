// What another program does in the moment between the recorder's claim of a new training file
// and its tables: an action run inside the open of the first connection to a file whose name
// starts with a given prefix, once the file is open and before any statement. Armed for one
// file; connections the action opens itself are not hooked.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

namespace testsupport {

class ClaimHook {
  public:
    ClaimHook(std::string strPrefix, std::function<void(const std::string&)> fnAction) {
        s_strPrefix = std::move(strPrefix);
        s_fnAction = std::move(fnAction);
        s_strFile.clear();
        s_bArmed = true;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Hook));
    }
    ~ClaimHook() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Hook));
        s_bArmed = false;
        s_fnAction = nullptr;
    }
    ClaimHook(const ClaimHook&) = delete;
    ClaimHook& operator=(const ClaimHook&) = delete;
    // The file the action ran on; empty while it has not.
    static std::string File() { return s_strFile; }

  private:
    static int Hook(sqlite3* pDB, const char**, const sqlite3_api_routines*) {
        static thread_local bool t_bInside = false;
        const char* szFile = sqlite3_db_filename(pDB, "main");
        if (t_bInside || !s_bArmed || szFile == nullptr ||
            std::filesystem::path(szFile).filename().string().rfind(s_strPrefix, 0) != 0) {
            return SQLITE_OK;
        }
        s_bArmed = false;
        t_bInside = true;
        s_strFile = szFile;
        s_fnAction(s_strFile);
        t_bInside = false;
        return SQLITE_OK;
    }
    static inline std::string s_strPrefix;
    static inline std::function<void(const std::string&)> s_fnAction;
    static inline std::string s_strFile;
    static inline std::atomic<bool> s_bArmed{false};
};

}  // namespace testsupport
