#include "verbs/check.h"

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

namespace drtool {

void WriteVerdict(const Verdict& verdict, std::ostream& out) {
    if (verdict.Sound()) {
        out << verdict.strPath << ": sound\n";
        return;
    }
    for (const Finding& finding : verdict.vecFindings) {
        out << verdict.strPath << ": ";
        if (!finding.strTable.empty()) out << finding.strTable;
        if (finding.nRow) out << " row " << *finding.nRow;
        out << (finding.strTable.empty() && !finding.nRow ? "" : ": ") << finding.strText << "\n";
    }
    out << verdict.strPath << ": " << verdict.vecFindings.size()
        << (verdict.vecFindings.size() == 1 ? " finding" : " findings") << "; drtool recover "
        << verdict.strPath << " -o OUT writes what can be had back into a new file\n";
}

void WriteVerdictsJson(const std::vector<Verdict>& vecVerdicts, std::ostream& out) {
    using json = nlohmann::ordered_json;
    json files = json::array();
    for (const Verdict& verdict : vecVerdicts) {
        json findings = json::array();
        for (const Finding& finding : verdict.vecFindings) {
            findings.push_back(
                {{"table", finding.strTable.empty() ? json() : json(finding.strTable)},
                 {"row", finding.nRow ? json(*finding.nRow) : json()},
                 {"text", finding.strText}});
        }
        files.push_back(
            {{"file", verdict.strPath}, {"sound", verdict.Sound()}, {"findings", findings}});
    }
    out << files.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

void AddCheckVerb(Program& program) {
    struct Args {
        std::vector<std::string> vecFiles;
        bool bJson = false;
    };
    auto pArgs = std::make_shared<Args>();
    Command& cmd = program.Add(
        "check", "whether recordings came through a crash or damage sound (exit 1 when not)");
    cmd.Option("FILE", pArgs->vecFiles, "the recordings").Required();
    cmd.Flag("--json", pArgs->bJson, "as JSON, for programs");
    cmd.Examples({"drtool check rec.db", "drtool check --json Record_Data/*.db"});
    cmd.Runs([pArgs] {
        std::vector<Verdict> vecVerdicts;
        bool bSound = true;
        for (const std::string& strFile : pArgs->vecFiles) {
            vecVerdicts.push_back(CheckRecording(strFile));
            const Verdict& verdict = vecVerdicts.back();
            bSound = bSound && verdict.Sound();
            if (pArgs->bJson) continue;
            // No recording at all: an error, said once, with nothing to recover.
            if (verdict.strNotARecording) {
                std::cout.flush();
                std::cerr << "drtool: " << TerminalLines(*verdict.strNotARecording) << "\n";
            } else {
                WriteVerdict(verdict, std::cout);
            }
        }
        if (pArgs->bJson) WriteVerdictsJson(vecVerdicts, std::cout);
        CheckStream(std::cout);
        return bSound ? 0 : 1;
    });
}

}  // namespace drtool
