/*
 * Builds one HTML page from the recordings of one or more hosts. The files come either from the
 * command line or from an archive, never from both. Fields and pairs are checked before the
 * recordings are opened; then the hosts, catalogue and bookmarks are gathered into ReportOptions
 * and WriteReport fills an Output that is committed at the end. Several recordings that do not
 * look like one training give a warning, not a failure.
 */
#include "verbs/report.h"

#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include "archive/archive.h"
#include "read/bookmarks.h"
#include "write/report.h"

namespace drtool {

void AddReportVerb(Program& program) {
    struct Args {
        std::vector<std::string> vecFiles, vecFields, vecPairs;
        std::string strOut, strArchive, strBookmarks, strBy;
        std::optional<int64_t> nTraining, nCourse;
        CatalogueArgs catalogue;
    };
    // The option parser writes into these fields after this function has returned, so they are
    // held by a shared pointer that the lambda copies.
    auto pArgs = std::make_shared<Args>();
    Command& cmd = program.Add(
        "report", "one HTML page of a training from its hosts' recordings, for the review");
    cmd.Option("FILE", pArgs->vecFiles, "the recordings, NAME=FILE or FILE, one a host");
    cmd.Option("-o,--output", pArgs->strOut, "the HTML file").Required();
    cmd.Option("--field", pArgs->vecFields,
               "chart this decoded field, as OwnshipState.pos.alt (repeated); needs a catalogue");
    cmd.Option(
        "--by", pArgs->strBy,
        "with --field: a line per value of this field, as a sender's OwnshipState.head.nSender");
    cmd.Option("--pair", pArgs->vecPairs,
               "OUTPUT:INPUT kinds to pair for delivery, as delivery --pair takes them; default "
               "tcp-out:tcp-in and udp-out:udp-in, where a command that matches nothing is not "
               "counted as lost")
        .Comma()
        .Pairs(Command::Setting::KindNames());
    cmd.Option("--archive", pArgs->strArchive,
               "take the training's files from this archive (drtool archive): an SQLite file or "
               "a postgresql:// URI; with --training and --course");
    cmd.Option("--training", pArgs->nTraining, "with --archive: the training's number");
    cmd.Option("--course", pArgs->nCourse, "with --archive: its course");
    cmd.Option("--bookmarks", pArgs->strBookmarks,
               "mark the bookmarks of this file (drtool replay --bookmarks) on every chart");
    pArgs->catalogue.AddTo(cmd);
    cmd.Examples(
        {"drtool report rec.db -o report.html", "drtool report XD=xd.db DD=dd.db -o review.html",
         "drtool report rec.db -o report.html --bookmarks debrief.json",
         "drtool report rec.db -o report.html --catalogue cat.json --field "
         "OwnshipState.pos.alt",
         "drtool report --archive centre.archive --training 12 --course 3 -o review.html"});
    cmd.Runs([pArgs] {
        std::vector<HostFile> vecFiles;
        std::vector<std::string> vecPaths;
        // Each source refuses the options of the other, so a stray --training or FILE is reported
        // instead of being silently ignored.
        if (pArgs->strArchive.empty()) {
            if (pArgs->nTraining || pArgs->nCourse) {
                throw UsageError("--training and --course choose a training of --archive");
            }
            if (pArgs->vecFiles.empty()) throw UsageError("no recordings: FILE... or --archive");
            for (const std::string& str : pArgs->vecFiles) vecFiles.push_back(ParseHostFile(str));
        } else {
            // The archive needs both numbers, as a training is looked up by the pair. This also
            // makes it certain that the two optionals hold a value when they are read below.
            if (!pArgs->vecFiles.empty() || !pArgs->nTraining || !pArgs->nCourse) {
                throw UsageError(
                    "--archive takes the files of --training N --course N, and no FILE");
            }
            const auto pStore = archive::OpenStore(pArgs->strArchive, false);
            // A host with two files of the training (a restart) gets each under a name of its own.
            std::map<std::string, int> mapSeen;
            for (const archive::FileToAdd& file :
                 archive::TrainingFiles(*pStore, *pArgs->nTraining, *pArgs->nCourse)) {
                // A name not seen before starts at 0, so its first file counts as 1 and keeps the
                // plain name. Two files of XD become "XD" and "XD (2)".
                const int n = ++mapSeen[file.strHost];
                vecFiles.push_back(
                    {n == 1 ? file.strHost : file.strHost + " (" + std::to_string(n) + ")",
                     file.strPath});
            }
        }
        for (const HostFile& file : vecFiles) vecPaths.push_back(file.strPath);
        // Only the first recording's path is handed to the catalogue's loader, so the order of the
        // files can matter here.
        const ChosenCatalogue chosen = pArgs->catalogue.Load(vecPaths.front());
        // This check is what makes it valid to dereference chosen.cat in the loop below; without
        // fields the loop does not run and no catalogue is needed.
        if (!pArgs->vecFields.empty() && !chosen.cat) throw CatalogueArgs::Needed("--field");
        // A field no layout has is refused before anything is read or written.
        for (const std::string& str : pArgs->vecFields) ResolveField(*chosen.cat, str, true);
        if (!pArgs->strBy.empty()) {
            // Demanding a field here also guarantees a catalogue, since fields without one were
            // refused above, so the next dereference holds.
            if (pArgs->vecFields.empty()) {
                throw UsageError("--by splits the lines of --field: give both");
            }
            ResolveField(*chosen.cat, pArgs->strBy, true);
        }
        std::vector<std::pair<int, int>> vecPairs;
        for (const std::string& str : pArgs->vecPairs) vecPairs.push_back(ParsePair(str));
        std::vector<HostRecording> vecHosts = OpenHosts(vecFiles);
        // A single recording has nothing to be compared with.
        if (vecHosts.size() > 1) {
            if (const std::string strWhy = NotOneTraining(vecHosts); !strWhy.empty()) {
                std::cerr << "drtool: warning: " << TerminalText(strWhy) << "\n";
            }
        }
        ReportOptions options;
        options.vecFields = pArgs->vecFields;
        options.strBy = pArgs->strBy;
        options.vecPairs = vecPairs;
        // Points into chosen, which must outlive the call of WriteReport; null tells the writer
        // that there is no catalogue.
        options.pCat = chosen.cat ? &*chosen.cat : nullptr;
        options.strCatalogue = chosen.Files();
        options.strCatalogueFrom = chosen.strFrom;
        if (!pArgs->strBookmarks.empty()) {
            // The bookmarks are loaded against the training row of every host, not just the first,
            // so this has to wait until the recordings are open.
            std::vector<TrainingRow> vecTrainings;
            for (const HostRecording& host : vecHosts)
                vecTrainings.push_back(host.pRec->Training());
            // Looping over a member of the returned temporary is valid: binding the loop's
            // reference to that member keeps the whole object alive until the loop ends.
            for (Bookmark& mark :
                 LoadBookmarks(pArgs->strBookmarks, vecTrainings, false).vecMarks) {
                options.vecMarks.push_back({mark.nAt, mark.strText});
            }
        }
        // The list names everything this page is read from: the recordings, the catalogue's files
        // and the bookmarks file. A new kind of input has to be added here too, or the Output is
        // not told of it.
        Inputs vecInputs = RecordingInputs(vecHosts);
        const Inputs vecCatalogues = chosen.AsInputs();
        vecInputs.insert(vecInputs.end(), vecCatalogues.begin(), vecCatalogues.end());
        if (!pArgs->strBookmarks.empty()) {
            const Inputs vecMarks = InputsNamed("the bookmarks", {pArgs->strBookmarks});
            vecInputs.insert(vecInputs.end(), vecMarks.begin(), vecMarks.end());
        }
        Output out(pArgs->strOut, vecInputs);
        WriteReport(vecHosts, options, out.Stream());
        // Reached only when the whole page has been written; an exception from WriteReport leaves
        // the output uncommitted.
        out.Commit();
        std::cerr << "the page of " << vecHosts.size()
                  << (vecHosts.size() == 1 ? " host's recording" : " hosts' recordings")
                  << " written to " << pArgs->strOut << "\n";
        return 0;
    });
}

}  // namespace drtool
