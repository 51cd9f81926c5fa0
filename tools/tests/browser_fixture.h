// A page opened by headless Chromium, for the tests of what drtool writes for browsers.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "recorded_fixture.h"

namespace drtest {

struct Browsed {
    int nExit = -1;
    std::string strDom;
    std::vector<std::string> vecConsole;  // every console message of the page
};

inline std::vector<std::string> ChromiumArgs(const testsupport::TempDir& profile) {
    return {"--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--no-first-run",
            "--user-data-dir=" + profile.path().string(),
            "--enable-logging=stderr",
            "--v=0"};
}

// The page opened by headless Chromium: the DOM once its script has run, and what it logged.
inline Browsed Browse(const std::string& strPage) {
    testsupport::TempDir profile("chromium");
    std::vector<std::string> vecArgs = ChromiumArgs(profile);
    vecArgs.push_back("--dump-dom");
    vecArgs.push_back("file://" + std::filesystem::absolute(strPage).string());
    const ToolRun run = RunProgram("chromium", vecArgs, 120);
    Browsed browsed;
    browsed.nExit = run.nExit;
    browsed.strDom = run.strOut;
    std::istringstream lines(run.strErr);
    for (std::string str; std::getline(lines, str);) {
        if (str.find(":CONSOLE") != std::string::npos) browsed.vecConsole.push_back(str);
    }
    return browsed;
}

}  // namespace drtest
