#include "verbs/report.h"

#include <iostream>
#include <memory>

#include "write/report.h"

namespace drtool {

void AddReportVerb(Program& program) {
    struct Args {
        std::vector<std::string> vecFiles, vecFields, vecPairs;
        std::string strOut;
        CatalogueArgs catalogue;
    };
    auto pArgs = std::make_shared<Args>();
    Command& cmd = program.Add(
        "report", "one HTML page of a training from its hosts' recordings, for the review");
    cmd.Option("FILE", pArgs->vecFiles, "the recordings, NAME=FILE or FILE, one a host").Required();
    cmd.Option("-o,--output", pArgs->strOut, "the HTML file").Required();
    cmd.Option("--field", pArgs->vecFields,
               "chart this decoded field, as OwnshipState.pos.alt (repeated); needs a catalogue");
    cmd.Option("--pair", pArgs->vecPairs,
               "OUTPUT:INPUT kinds to pair for delivery, as delivery --pair takes them; default "
               "tcp-out:tcp-in and udp-out:udp-in, where a command that matches nothing is not "
               "counted as lost")
        .Comma();
    pArgs->catalogue.AddTo(cmd);
    cmd.Examples({"drtool report rec.db -o report.html",
                  "drtool report XD=xd.db DD=dd.db -o review.html",
                  "drtool report rec.db -o report.html --catalogue cat.json --field "
                  "OwnshipState.pos.alt"});
    cmd.Runs([pArgs] {
        std::vector<HostFile> vecFiles;
        std::vector<std::string> vecPaths;
        for (const std::string& str : pArgs->vecFiles) {
            vecFiles.push_back(ParseHostFile(str));
            vecPaths.push_back(vecFiles.back().strPath);
        }
        const ChosenCatalogue chosen = pArgs->catalogue.Load(vecPaths.front());
        if (!pArgs->vecFields.empty() && !chosen.cat) throw UsageError("--field needs --catalogue");
        // A field no layout has is refused before anything is read or written.
        for (const std::string& str : pArgs->vecFields) ResolveField(*chosen.cat, str, true);
        std::vector<std::pair<int, int>> vecPairs;
        for (const std::string& str : pArgs->vecPairs) vecPairs.push_back(ParsePair(str));
        std::vector<HostRecording> vecHosts = OpenHosts(vecFiles);
        if (vecHosts.size() > 1) {
            if (const std::string strWhy = NotOneTraining(vecHosts); !strWhy.empty()) {
                std::cerr << "drtool: warning: " << TerminalText(strWhy) << "\n";
            }
        }
        ReportOptions options;
        options.vecFields = pArgs->vecFields;
        options.vecPairs = vecPairs;
        options.pCat = chosen.cat ? &*chosen.cat : nullptr;
        options.strCatalogue = chosen.Files();
        options.strCatalogueFrom = chosen.strFrom;
        Output out(pArgs->strOut, FileIds(vecPaths));
        WriteReport(vecHosts, options, out.Stream());
        out.Commit();
        std::cerr << "the page of " << vecHosts.size()
                  << (vecHosts.size() == 1 ? " host's recording" : " hosts' recordings")
                  << " written to " << pArgs->strOut << "\n";
        return 0;
    });
}

}  // namespace drtool
