/*
 * Turns C or C++ headers and a list of command-to-struct bindings into a JSON message catalogue.
 * AddCatalogueVerb binds most options straight into a HeaderOptions, and the callback fills in the
 * rest after checking them. It gathers the bindings, has CatalogueFromHeaders build the catalogue,
 * and only then opens the output, which needs the list of included files that this step yields.
 * Notes about the result go to standard error, so the JSON can go to standard output.
 */
#include "verbs/catalogue.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/from_headers.h"

namespace drtool {

void AddCatalogueVerb(Program& program) {
    struct Args {
        HeaderOptions options;
        // Kept as raw text and turned into settings only in the callback, where a wrong value can
        // be reported as a usage error.
        std::vector<std::string> vecBinds, vecBindFiles;
        std::string strOut, strText = "gbk", strEndian = "little";
        bool bKeepGoing = false;
    };
    // Shared with the callback, which runs after this function has returned and still needs the
    // bound fields.
    auto pArgs = std::make_shared<Args>();
    Command& cmd = program.Add(
        "catalogue", "a message catalogue made from the simulator's headers, for --catalogue");
    cmd.Option("HEADER", pArgs->options.vecHeaders, "the headers of the messages").Required();
    cmd.Option("--bind", pArgs->vecBinds,
               "a command number and its struct: [KIND:]COMMAND=STRUCT, as "
               "0x2001=OwnshipState");
    cmd.Option("--bind-file", pArgs->vecBindFiles,
               "a file of bindings, one a line; '#' starts a comment line; repeated");
    cmd.Option("-I", pArgs->options.vecIncludeDirs, "an include folder, as for a compiler");
    cmd.Option("-D", pArgs->options.vecDefines, "a define, NAME or NAME=VALUE");
    cmd.Option("--std", pArgs->options.strStandard, "the language standard, as c++17");
    cmd.Option("--language", pArgs->options.strLanguage, "c or c++").ShowDefault();
    cmd.Option("--compiler-arg", pArgs->options.vecCompilerArgs,
               "another argument for the parser, as -m32 or -fpack-struct=4");
    cmd.Option("--text", pArgs->strText, "encoding of char[N] members: gbk or utf-8")
        .ShowDefault()
        .Values({"gbk", "utf-8"});
    cmd.Option("--endian", pArgs->strEndian, "the byte order the messages travel in: little or big")
        .ShowDefault()
        .Values({"little", "big"});
    cmd.Option("--big-endian", pArgs->options.vecBigEndian,
               "a struct that travels big-endian, with the structs nested in it; repeated");
    cmd.Option("--count", pArgs->options.vecCounts,
               "a struct's last member that is a tail of as many elements as a field of it says: "
               "STRUCT.ARRAY=FIELD; repeated");
    cmd.Flag("--keep-going", pArgs->bKeepGoing,
             "write the structs that can be laid out, list those that cannot, and exit 1");
    cmd.Option("-o,--output", pArgs->strOut, "write to this file instead of standard output");
    cmd.Examples({"drtool catalogue sim_messages.h --bind 0x2001=OwnshipState -o cat.json",
                  "drtool catalogue net_fdm.h --bind 0x0000=FGNetFDM --big-endian FGNetFDM -o "
                  "Record_Data/catalogue.json",
                  "drtool catalogue sim/*.h -I sim/include -DSIM_LINUX --bind-file sim.bind -o "
                  "cat.json"});
    cmd.Runs([pArgs] {
        // Bindings from files come first, in the order the files were named, and those from --bind
        // follow. Nothing is merged here, so a binding given twice is passed on twice.
        std::vector<Binding> vecBindings;
        for (const std::string& strFile : pArgs->vecBindFiles) {
            const std::vector<Binding> vec = ReadBindFile(strFile);
            vecBindings.insert(vecBindings.end(), vec.begin(), vec.end());
        }
        for (const std::string& str : pArgs->vecBinds) {
            vecBindings.push_back(ParseBinding(str));
        }
        if (vecBindings.empty()) {
            throw UsageError("no binding: give --bind COMMAND=STRUCT or --bind-file");
        }
        // Case is dropped before comparing, so "GBK" works, and "utf8" is taken beside "utf-8".
        const std::string strText = Lower(pArgs->strText);
        if (strText != "gbk" && strText != "utf-8" && strText != "utf8") {
            throw UsageError("unknown --text '" + pArgs->strText + "': gbk or utf-8");
        }
        // Whatever is not gbk becomes UTF-8, which is right only because the check above has
        // refused other words. bBigEndian below relies on its own check in the same way.
        pArgs->options.text = strText == "gbk" ? TextCoding::Gbk : TextCoding::Utf8;
        const std::string strEndian = Lower(pArgs->strEndian);
        if (strEndian != "little" && strEndian != "big") {
            throw UsageError("unknown --endian '" + pArgs->strEndian + "': little or big");
        }
        pArgs->options.bBigEndian = strEndian == "big";
        std::vector<std::string> vecRefused, vecIncluded;
        // The list of refusals is handed over only with --keep-going. Without it vecRefused stays
        // empty, so the reports at the end print nothing and the exit code is 0.
        const Catalogue cat = CatalogueFromHeaders(
            pArgs->options, vecBindings, pArgs->bKeepGoing ? &vecRefused : nullptr, &vecIncluded);
        Inputs vecInputs = InputsNamed("a header", pArgs->options.vecHeaders);
        // Both pairs must have one type for the braced list to compile. They do, since
        // std::pair{...} turns string literals of different lengths into const char*.
        for (const auto& [strWhat, vecPaths] :
             {std::pair{"a bind file", pArgs->vecBindFiles},
              std::pair{"a file the headers include", vecIncluded}}) {
            const Inputs vec = InputsNamed(strWhat, vecPaths);
            vecInputs.insert(vecInputs.end(), vec.begin(), vec.end());
        }
        Output out(pArgs->strOut, vecInputs);
        out.Stream() << cat.ToJson();
        CheckStream(out.Stream());
        // Commit comes after the write and the stream check, so an exception from either leaves it
        // uncalled.
        out.Commit();
        // An empty name and "-" both count as standard output, and neither gets this line.
        if (!pArgs->strOut.empty() && pArgs->strOut != "-") {
            std::cerr << cat.Entries().size() << " messages written to "
                      << TerminalText(pArgs->strOut) << "\n";
        }
        for (const std::string& str : vecRefused) {
            std::cerr << "drtool: refused: " << TerminalLines(str) << "\n";
        }
        if (!vecRefused.empty()) {
            std::cerr << "drtool: " << vecRefused.size() << " of " << vecBindings.size()
                      << " structs refused and left out\n";
        }
        // With refused structs the exit code is 1 although the catalogue has been written, so a
        // script can tell a partial catalogue from a full one.
        return vecRefused.empty() ? 0 : 1;
    });
}

}  // namespace drtool
