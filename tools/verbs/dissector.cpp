/*
 * Registers a command that generates a Lua script from a catalogue, or a plainer one without it.
 * The script is built whole as a string before the output is opened, so a catalogue that cannot be
 * used is dealt with before any output exists. Notes and warnings go to stderr, because the script
 * itself may go to standard output.
 */
#include "verbs/dissector.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "write/dissector.h"

namespace drtool {

void AddDissectorVerb(Program& program) {
    struct Args {
        CatalogueArgs catalogue;
        std::string strOut;
    };
    auto pArgs = std::make_shared<Args>();
    Command& cmd = program.Add(
        "dissector", "a Lua dissector for Wireshark of export's pcap captures, with the catalogue");
    // No recording: no catalogue beside one is looked for.
    pArgs->catalogue.AddTo(cmd, false);
    cmd.Option("-o,--output", pArgs->strOut, "write to this file instead of standard output");
    cmd.Examples({"drtool dissector --catalogue cat.json -o drtool.lua",
                  "drtool export rec.db --format pcap -o rec.pcap && wireshark -X "
                  "lua_script:drtool.lua rec.pcap"});
    cmd.Runs([pArgs] {
        // No recording: only --catalogue and DRTOOL_CATALOGUE name catalogues.
        ChosenCatalogue chosen = pArgs->catalogue.Load(std::string());
        std::string strScript;
        try {
            // A null pointer asks for the script without a catalogue, the same call the fallback
            // below makes.
            strScript = DissectorScript(chosen.cat ? &*chosen.cat : nullptr);
        } catch (const Error& e) {
            // One that DRTOOL_CATALOGUE names never turns a working command into an error.
            if (!chosen.bFound) throw;
            std::cerr << "drtool: warning: a dissector without the catalogue that "
                         "DRTOOL_CATALOGUE names: "
                      << TerminalText(e.what()) << "\n";
            // Cleared so that the code below sees no catalogue: the note is then printed after the
            // warning, and the closing line counts 0 messages.
            chosen.cat.reset();
            strScript = DissectorScript(nullptr);
        }
        if (!chosen.cat) {
            std::cerr << "drtool: note: no catalogue (--catalogue or DRTOOL_CATALOGUE): the "
                         "dissector shows each message's kind, command and length only\n";
        }
        Output out(pArgs->strOut, chosen.AsInputs());
        out.Stream() << strScript;
        out.Commit();
        // Said only when a file was named; an empty name and "-" both mean standard output.
        if (!pArgs->strOut.empty() && pArgs->strOut != "-") {
            std::cerr << "dissector of " << (chosen.cat ? chosen.cat->Entries().size() : 0)
                      << " catalogue messages written to " << TerminalText(pArgs->strOut) << "\n";
        }
        return 0;
    });
}

}  // namespace drtool
