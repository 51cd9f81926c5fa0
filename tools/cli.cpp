/*
 * Builds the command line of drtool on CLI11 and gives its verbs their shared parts: option
 * values, filters, catalogues, time windows and guarded output. Program::Add makes a Command,
 * whose Option and Flag calls tie options to the caller's variables; Program::Run parses, which
 * fills those variables, and then calls the function given to Runs. The argument structs follow
 * the same order: AddTo before the parse, Make, Load or Options after it. Files being read are
 * kept as Inputs, known by device and inode, and Output checks its target against them before it
 * opens anything for writing.
 */
#include "cli.h"

#include "write/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <sstream>
#include <tuple>

#include "read/sqlite_file.h"

namespace drtool {

namespace {

// A parse error of the command line in drtool's words, naming the word that is wrong. A word
// that no option took and that looks like an option is named first: CLI11 reports a missing
// FILE, or a value the unknown option was meant to take, before the words it did not know.
std::string Describe(const CLI::ParseError& e, const std::string& strVerb,
                     const std::string& strVerbs, const std::vector<std::string>& vecLeft) {
    // The exception's type and its English text both matter below: CLI11's wording is matched
    // literally, so a change of that wording falls through to the last line, which passes the text
    // on as it is.
    std::string strWhat = e.what();
    const std::string strIn = strVerb.empty() ? "" : strVerb + ": ";
    // A lone "-" is skipped, and so are words such as "-5" and "-.5", which may be numbers.
    // "--foo=3" is named as "--foo", without its value.
    for (const std::string& strWord : vecLeft) {
        if (strWord.size() > 1 && strWord[0] == '-' &&
            !std::isdigit(static_cast<unsigned char>(strWord[1])) && strWord[1] != '.') {
            return strIn + "unknown option '" + strWord.substr(0, strWord.find('=')) + "'";
        }
    }
    // CLI11 lists the leftover words after ": ", parted by spaces, and the first one is named. A
    // word such as "-5", passed over by the loop above, is still called an unknown option here.
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        const size_t nColon = strWhat.find(": ");
        const std::string strWords = nColon == std::string::npos ? "" : strWhat.substr(nColon + 2);
        const std::string strFirst = strWords.substr(0, strWords.find(' '));
        return strIn +
               (strFirst.rfind('-', 0) == 0 ? "unknown option '" : "unexpected argument '") +
               strFirst + "'";
    }
    if (strWhat == "A subcommand is required") return "a subcommand is required: " + strVerbs;
    // "FILE is required" becomes "missing FILE". The size test comes first so that the subtraction
    // in compare cannot wrap below zero and a name is left to report.
    const std::string strRequired = " is required";
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr &&
        strWhat.size() > strRequired.size() &&
        strWhat.compare(strWhat.size() - strRequired.size(), strRequired.size(), strRequired) ==
            0) {
        return strIn + "missing " + strWhat.substr(0, strWhat.size() - strRequired.size());
    }
    return strIn + strWhat;
}

}  // namespace

// Returns the Setting itself, as the other setters do, so that calls chain after Command::Option.
Command::Setting& Command::Setting::Required() {
    m_pOption->required();
    return *this;
}

// One word "1,2" then fills two elements of a vector. This is how a dashed option takes several
// values at once, since Option lets it take one word each time it is given.
Command::Setting& Command::Setting::Comma() {
    m_pOption->delimiter(',');
    return *this;
}

// CLI11 reads the bound variable at this call, so its default must be in place before the option
// is added, not set later.
Command::Setting& Command::Setting::ShowDefault() {
    m_pOption->capture_default_str();
    return *this;
}

namespace {

// A value option's check: the whole text one finite number from dMin to dMax.
CLI::Validator NumberBetween(double dMin, double dMax, const std::string& strWant) {
    // A CLI11 validator returns an empty string for a good value and the complaint otherwise. The
    // bounds and the text are captured by value because the validator is kept and run later,
    // during the parse.
    return CLI::Validator(
        [dMin, dMax, strWant](std::string& str) {
            char* pEnd = nullptr;
            // "12x" stops at the x and fails on *pEnd; an empty text leaves pEnd at its start and
            // fails on the first test. Both bounds are included.
            const double d = std::strtod(str.c_str(), &pEnd);
            // NaN and the infinities fail the comparisons.
            return pEnd != str.c_str() && *pEnd == '\0' && d >= dMin && d <= dMax
                       ? std::string()
                       : "must be " + strWant + ", not '" + TerminalText(str) + "'";
        },
        "");
}

// Default stream formatting keeps the message short: 100 gives "100" and 0.5 gives "0.5", where
// std::to_string would add trailing zeros.
std::string FormatBound(double d) {
    std::ostringstream out;
    out << d;
    return out.str();
}

}  // namespace

// The largest finite double as the upper bound leaves infinity out, though strtod reads "inf" as a
// number.
Command::Setting& Command::Setting::NonNegative() {
    m_pOption->check(NumberBetween(0.0, std::numeric_limits<double>::max(), "0 or more"));
    return *this;
}

Command::Setting& Command::Setting::Between(double dMin, double dMax) {
    m_pOption->check(
        NumberBetween(dMin, dMax, "from " + FormatBound(dMin) + " to " + FormatBound(dMax)));
    return *this;
}

namespace {

// {"csv", "jsonl"} gives "{csv,jsonl}"; an empty list gives "{}".
std::string Braced(const std::vector<std::string>& vecValues) {
    std::string str = "{";
    for (size_t i = 0; i < vecValues.size(); ++i) str += (i == 0 ? "" : ",") + vecValues[i];
    return str + "}";
}

}  // namespace

// Changes the help text alone and adds no check: a value outside the list passes the parse and is
// met by the code that later converts it, such as ParseKinds.
Command::Setting& Command::Setting::Values(const std::vector<std::string>& vecValues) {
    m_pOption->type_name("TEXT:" + Braced(vecValues));
    return *this;
}

// The same list stands on both sides of the colon, the form ParsePair splits. Like Values, it is
// help text and not a check.
Command::Setting& Command::Setting::Pairs(const std::vector<std::string>& vecValues) {
    m_pOption->type_name("TEXT:" + Braced(vecValues) + ":" + Braced(vecValues));
    return *this;
}

// Taken from Kinds() so that the help follows the table of kinds instead of repeating it.
std::vector<std::string> Command::Setting::KindNames() {
    std::vector<std::string> vec;
    for (const KindInfo& kind : Kinds()) vec.push_back(kind.szName);
    return vec;
}

// CLI11 takes the variable's value when the option is not given on the command line; a given
// option wins.
Command::Setting& Command::Setting::Env(const std::string& strVariable) {
    m_pOption->envname(strVariable);
    return *this;
}

template <typename T>
Command::Setting Command::Option(const std::string& strNames, T& value,
                                 const std::string& strHelp) {
    // CLI11 keeps a reference to value and writes to it during the parse, so the variable must
    // stay alive, and at the same address, until Program::Run has parsed.
    CLI::Option* pOption = m_pApp->add_option(strNames, value, strHelp);
    // A repeated option takes one value each time it is given: in "info --catalogue c.json
    // A.db B.db" the files are the verb's, not more catalogues.
    if (strNames.front() == '-') pOption->allow_extra_args(false);
    return Setting(pOption);
}

// The kinds of value the verbs take; another one is a link error, not a silent conversion.
template Command::Setting Command::Option(const std::string&, std::string&, const std::string&);
template Command::Setting Command::Option(const std::string&, std::vector<std::string>&,
                                          const std::string&);
template Command::Setting Command::Option(const std::string&, double&, const std::string&);
// An optional stays empty when the option is not given, so a verb can tell "not given" from any
// number the user could type.
template Command::Setting Command::Option(const std::string&, std::optional<double>&,
                                          const std::string&);
template Command::Setting Command::Option(const std::string&, size_t&, const std::string&);
template Command::Setting Command::Option(const std::string&, std::optional<int64_t>&,
                                          const std::string&);

// Binds bValue by reference, with the same need to outlive the parse as a value given to Option.
void Command::Flag(const std::string& strNames, bool& bValue, const std::string& strHelp) {
    m_pApp->add_flag(strNames, bValue, strHelp);
}

// Uses the footer of the verb's help, one indented example a line. A second call replaces the
// first, so a verb passes its examples together.
void Command::Examples(const std::vector<std::string>& vecExamples) {
    std::string strFooter = "Examples:";
    for (const std::string& str : vecExamples) strFooter += "\n  " + str;
    m_pApp->footer(strFooter + "\n");
}

// Kept until Program::Run calls it after a successful parse, so it may read the variables that
// Option and Flag fill. Each verb needs one: calling an empty std::function throws
// std::bad_function_call.
void Command::Runs(std::function<int()> fnRun) {
    m_fnRun = std::move(fnRun);
}

Program::Program(const std::string& strAbout, const std::string& strVersion,
                 const std::string& strFooter)
    : m_pApp(std::make_unique<CLI::App>(strAbout, "drtool")) {
    // Exactly one verb: CLI11 fails the parse without one, and Run relies on that when it looks
    // for the verb that was parsed.
    m_pApp->require_subcommand(1);
    m_pApp->set_version_flag("--version", strVersion, "the version of the package");
    m_pApp->footer(strFooter);
}

// std::unique_ptr must see the whole of CLI::App to delete it, and the type is complete here.
Program::~Program() = default;

Command& Program::Add(const std::string& strName, const std::string& strAbout) {
    // The Command goes on the heap: verbs keep a reference to it while more are added.
    m_vecVerbs.emplace_back(
        strName, std::unique_ptr<Command>(new Command(m_pApp->add_subcommand(strName, strAbout))));
    return *m_vecVerbs.back().second;
}

int Program::Run(int argc, char** argv) {
    // The verbs in the order they were added, for the messages: three of them read "a, b or c", a
    // single one just "a".
    std::string strVerbs;
    for (size_t i = 0; i < m_vecVerbs.size(); ++i) {
        strVerbs += (i == 0                       ? ""
                     : i + 1 == m_vecVerbs.size() ? " or "
                                                  : ", ") +
                    m_vecVerbs[i].first;
    }
    // The first word that is not an option must be a verb; say so by name.
    if (argc >= 2 && argv[1][0] != '-' &&
        std::none_of(m_vecVerbs.begin(), m_vecVerbs.end(),
                     [&](const auto& verb) { return verb.first == argv[1]; })) {
        std::cerr << "drtool: unknown subcommand '" << TerminalText(argv[1]) << "': use "
                  << strVerbs << " (drtool --help)\n";
        return kMisuse;
    }
    try {
        m_pApp->parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end the parse too; they are no error.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            return m_pApp->exit(e);
        }
        // CLI11 marks a verb as parsed when it reaches its word, even if a later word then fails.
        // So the message can name the verb and its own help: "drtool: export: missing FILE (drtool
        // export --help)".
        std::string strVerb;
        for (const auto& [strName, pCommand] : m_vecVerbs) {
            if (pCommand->m_pApp->parsed()) strVerb = strName;
        }
        std::cerr << "drtool: "
                  << TerminalLines(Describe(e, strVerb, strVerbs, m_pApp->remaining(true)))
                  << " (drtool " << (strVerb.empty() ? "" : strVerb + " ") << "--help)\n";
        return kMisuse;
    }
    // Outside the try above: what the verb throws goes to Run's caller and is not reported as a
    // mistake of the command line. The verb's return value becomes Run's.
    for (const auto& verb : m_vecVerbs) {
        if (verb.second->m_pApp->parsed()) return verb.second->m_fnRun();
    }
    return 0;
}

// The options are bound to the fields of this object, so it must outlive the parse and must not be
// moved or copied in place of the original before then.
void FilterArgs::AddTo(Command& cmd) {
    cmd.Option("--kinds", vecKinds, "kinds to take: 1-5 or tcp-in,udp-in,tcp-out,udp-out,udp-view")
        .Comma()
        .Values(Command::Setting::KindNames());
    cmd.Option("--command", vecCommands, "command numbers to take, decimal or 0x hex").Comma();
    // Both times are kept as text because they mean nothing before a recording is open:
    // ParseTimePoint needs its start or its clock.
    cmd.Option("--from", strFrom, "from this time: HH:MM[:SS[.mmm]] or +SECONDS after the start");
    cmd.Option("--until", strUntil, "up to this time, included; same forms as --from");
}

// To be called after the parse, with the recording open. Lists that were not given leave empty
// sets, and an empty set of kinds means no restriction, as WhyNothing reads it too.
Filter FilterArgs::Make(Recording& rec) const {
    Filter filter;
    filter.setKinds = ParseKinds(vecKinds);
    filter.setCommands = ParseCommands(vecCommands);
    std::tie(filter.nFrom, filter.nUntil) = ParseWindow(rec, strFrom, strUntil);
    return filter;
}

// ---- option values ----

std::string ErrorText(const std::exception& e) {
    // The hints hang on the exception's dynamic type, so the caller must catch by reference: a
    // copy as std::exception would lose both the type and the hint.
    std::string str = e.what();
    if (dynamic_cast<const NotAsRecorded*>(&e) != nullptr) str += " (--lenient reads it anyway)";
    if (const auto* pSeveral = dynamic_cast<const SeveralLayouts*>(&e)) {
        // The order decides: layouts chosen by a field's value are told apart by --message even
        // when OneCommand holds as well.
        str += pSeveral->ByValue()      ? ": choose one with --message, or use --format jsonl"
               : pSeveral->OneCommand() ? ": choose one with --kinds, or use --format jsonl"
                                        : ": choose one with --command, or use --format jsonl";
    }
    return str;
}

// Returns a tail to put after an error message, starting with "; ", or nothing when recovery has
// no point.
std::string RecoverHint(const std::string& strPath, const std::exception& e) {
    std::error_code ec;
    namespace fs = std::filesystem;
    // The error_code forms do not throw, so a missing file, a directory or an empty file simply
    // gets no hint.
    if (!fs::is_regular_file(strPath, ec) || fs::file_size(strPath, ec) == 0) return "";
    // Another program's database holds nothing of a recording to save.
    if (dynamic_cast<const OtherDatabase*>(&e) != nullptr) return "";
    // Text, or a recording whose first page was overwritten: only recover can tell, and only
    // where its tables' pages stand where the recorder puts them.
    if (dynamic_cast<const NotSQLite*>(&e) != nullptr) {
        if (!TablePageSize(strPath)) return "";
        return "; if it was a recording, drtool check names what is wrong and drtool recover FILE "
               "-o OUT saves what is left of it";
    }
    return "; drtool check names what is wrong, drtool recover FILE -o OUT saves what can be read";
}

// The output kind comes first: "4:2" gives {4, 2}. The first colon splits, so in "4:2:1" the
// second half handed to KindFromText is "2:1".
std::pair<int, int> ParsePair(const std::string& strText) {
    const size_t nColon = strText.find(':');
    if (nColon == std::string::npos) {
        throw UsageError("bad pair '" + strText + "': OUTPUT:INPUT, e.g. udp-out:udp-in or 4:2");
    }
    return {KindFromText(strText.substr(0, nColon)), KindFromText(strText.substr(nColon + 1))};
}

// A kind given twice, or in two spellings that KindFromText turns into one number, leaves a single
// entry. No text at all gives an empty set.
std::set<int> ParseKinds(const std::vector<std::string>& vecText) {
    std::set<int> setKinds;
    for (const std::string& str : vecText) setKinds.insert(KindFromText(str));
    return setKinds;
}

std::set<int64_t> ParseCommands(const std::vector<std::string>& vecText) {
    std::set<int64_t> setCommands;
    for (const std::string& str : vecText) setCommands.insert(CommandFromText(str));
    return setCommands;
}

// Returns a point in milliseconds on the recording's own scale, from an offset after its start or
// from a time of day that the recording places. Text that fits neither form is a UsageError.
int64_t ParseTimePoint(Recording& rec, const std::string& strText) {
    const std::string str = Trim(strText);
    if (!str.empty() && str[0] == '+') {
        char* pEnd = nullptr;
        const double dSeconds = std::strtod(str.c_str() + 1, &pEnd);
        // strtod also reads "inf" and "nan", which the isfinite test turns away; "+" alone leaves
        // pEnd at its start, and "+5s" stops at the s.
        if (pEnd == str.c_str() + 1 || *pEnd != '\0' || !std::isfinite(dSeconds) || dSeconds < 0) {
            throw UsageError("bad time '" + strText + "': +SECONDS after the start, e.g. +12.5");
        }
        // Past any training: a longer offset only means "after the end".
        const double dMs = std::min(dSeconds * 1000.0, 1e15);
        // Rounded and not cut: 1.005 * 1000.0 comes out just under 1005 in a double, and a plain
        // cast would lose a millisecond. The cap above keeps the sum far inside int64_t.
        return rec.Training().Start() + static_cast<int64_t>(std::llround(dMs));
    }
    int nH = 0, nM = 0, nS = 0, nMs = 0, nUsed = 0;
    char szFrac[8] = {};
    // %n stores how many characters were read and is not counted in the result, hence 2 and not 3.
    // "08:30:15.5" gives 8, 30 and nUsed 5, which leaves ":15.5" for the seconds.
    const int nFields = std::sscanf(str.c_str(), "%2d:%2d%n", &nH, &nM, &nUsed);
    bool bOk = nFields == 2;
    std::string strRest = bOk ? str.substr(static_cast<size_t>(nUsed)) : std::string();
    if (bOk && !strRest.empty()) {
        // The next %n counts from the start of strRest, not of str. For ":15.5" it gives 3 and
        // leaves ".5".
        nUsed = 0;
        bOk = std::sscanf(strRest.c_str(), ":%2d%n", &nS, &nUsed) == 1;
        strRest = bOk ? strRest.substr(static_cast<size_t>(nUsed)) : std::string();
        if (bOk && !strRest.empty()) {
            // A point and one to three digits, nothing else: the length test refuses ".5x", where
            // the scan stops after one digit but two characters follow the point.
            bOk = strRest[0] == '.' && strRest.size() >= 2 && strRest.size() <= 4 &&
                  std::sscanf(strRest.c_str() + 1, "%3[0-9]", szFrac) == 1 &&
                  std::strlen(szFrac) == strRest.size() - 1;
            if (bOk) {
                std::string strFrac(szFrac);
                // The digits are a decimal fraction, so zeros go on the right: ".5" is 500 ms and
                // ".05" is 50 ms. Read as plain integers both would be 5.
                strFrac.resize(3, '0');
                nMs = std::stoi(strFrac);
            }
        }
    }
    // Two digits can still be too large for a clock: 24:00 and 12:60 are refused here.
    if (!bOk || nH > 23 || nM > 59 || nS > 59) {
        throw UsageError("bad time '" + strText +
                         "': HH:MM[:SS[.mmm]] or +SECONDS after the start");
    }
    // ClockPoint is given milliseconds since midnight: 08:30:15.5 is ((8 * 60 + 30) * 60 + 15) *
    // 1000 + 500 = 30615500.
    return rec.ClockPoint(((nH * 60 + nM) * 60 + nS) * 1000LL + nMs);
}

// An empty text leaves that side of the window open. A window that cannot hold a message is an
// Error that tells both the text given and the point it came to, beside the recording's span.
std::pair<std::optional<int64_t>, std::optional<int64_t>> ParseWindow(Recording& rec,
                                                                      const std::string& strFrom,
                                                                      const std::string& strUntil) {
    std::optional<int64_t> nFrom, nUntil;
    if (!strFrom.empty()) nFrom = ParseTimePoint(rec, strFrom);
    if (!strUntil.empty()) nUntil = ParseTimePoint(rec, strUntil);
    // Without a window the recording's span is never asked for.
    if (!nFrom && !nUntil) return {nFrom, nUntil};
    const auto [nStart, nEnd] = rec.Span();
    const std::string strSpan =
        "; the training runs from " + FormatPoint(nStart) + " to " + FormatPoint(nEnd);
    // Dereferences nAt, so it may be called only for a side that was given; the conditions below
    // test that first.
    auto text = [](const std::string& strOption, const std::string& strValue,
                   std::optional<int64_t> nAt) {
        return strOption + " " + strValue + " (" + FormatPoint(*nAt) + ")";
    };
    // Tested before the other two, so a reversed window is told as such wherever it lies. Equal
    // ends pass, since --until is included and one instant can hold messages.
    if (nFrom && nUntil && *nUntil < *nFrom) {
        throw Error(rec.Path() +
                    ": the window ends before it begins: " + text("--until", strUntil, nUntil) +
                    " is before " + text("--from", strFrom, nFrom) + strSpan);
    }
    if (nFrom && *nFrom > nEnd) {
        throw Error(rec.Path() + ": the window lies after the training: " +
                    text("--from", strFrom, nFrom) + strSpan);
    }
    if (nUntil && *nUntil < nStart) {
        throw Error(rec.Path() + ": the window lies before the training: " +
                    text("--until", strUntil, nUntil) + strSpan);
    }
    // A start before the recording moves up to its first point; an end after its last point is
    // left as it is. Messages that print the window then show a start inside the recording.
    if (nFrom && *nFrom < nStart) nFrom = nStart;
    return {nFrom, nUntil};
}

// The name comes from "NAME=FILE" or else from the path. The file's path is handed back as typed;
// the normalized one serves to find the name.
HostFile ParseHostFile(const std::string& strArg) {
    const size_t nEq = strArg.find('=');
    // A name holds no slash: "a=b/c.db" is named, "dir=x/c.db" too, "./a=b.db" is a path.
    if (nEq != std::string::npos && strArg.substr(0, nEq).find('/') == std::string::npos) {
        if (nEq == 0) throw UsageError("'" + strArg + "': the host name before '=' is empty");
        if (nEq + 1 == strArg.size()) throw UsageError("'" + strArg + "': no file after '='");
        return {strArg.substr(0, nEq), strArg.substr(nEq + 1)};
    }
    std::error_code ec;
    namespace fs = std::filesystem;
    // Made absolute so that a bare "run.db" given from inside a Record_Data folder still shows its
    // parents. If that fails, the text itself is used.
    fs::path path = fs::absolute(strArg, ec).lexically_normal();
    if (ec) path = fs::path(strArg);
    const fs::path folder = path.parent_path();
    // "/data/tower/Record_Data/run.db" gives the host "tower". Directly under the root there is no
    // folder to name it after, and the file's stem serves: "/Record_Data/run.db" gives "run".
    if (folder.filename() == "Record_Data" && !folder.parent_path().filename().empty()) {
        return {folder.parent_path().filename().string(), strArg};
    }
    return {path.stem().string(), strArg};
}

std::vector<HostRecording> OpenHosts(const std::vector<HostFile>& vecFiles, bool bCheckBeside) {
    std::vector<HostRecording> vecHosts;
    std::set<std::string> setNames;
    OpenOptions options;
    options.bCheckBeside = bCheckBeside;
    try {
        for (const HostFile& file : vecFiles) {
            // Checked before the open, so a name used twice costs no opening of a second file.
            if (!setNames.insert(file.strHost).second) {
                throw UsageError("host " + file.strHost +
                                 " is named twice; name each file: NAME=FILE");
            }
            vecHosts.push_back({file.strHost, std::make_unique<Recording>(file.strPath, options)});
            // One file under two names (a link, a path of its own) would be paired or merged
            // with itself: every message "lost", or every row twice.
            for (size_t i = 0; i + 1 < vecHosts.size(); ++i) {
                // Comparing the newest with those before it is enough: the earlier ones were
                // compared with each other as they came in.
                if (vecHosts[i].pRec->Id() == vecHosts.back().pRec->Id()) {
                    throw UsageError("hosts " + vecHosts[i].strHost + " and " + file.strHost +
                                     " name one file: " + vecHosts[i].pRec->Path() + " is " +
                                     file.strPath);
                }
            }
        }
    } catch (...) {
        // A damaged file opened before is told first, as an open that waits tells it.
        AwaitChecks(vecHosts);  // of the files opened before
        // Reached when the earlier files' checks threw nothing. An error from AwaitChecks leaves
        // the handler first and takes the place of this one.
        throw;
    }
    return vecHosts;
}

// Waits in the order of the hosts, so with several failures the first host's is the one that gets
// out.
void AwaitChecks(std::vector<HostRecording>& vecHosts) {
    for (HostRecording& host : vecHosts) host.pRec->AwaitCheck();
}

WhereDecoding::WhereDecoding(std::optional<Catalogue> cat, const std::vector<std::string>& vecWhere,
                             const std::string& strMessage)
    : m_cat(std::move(cat)) {
    // The body reads m_cat and not cat: a moved-from optional still says it holds a value. Without
    // a catalogue there is no decoding, and an option that needs one is refused instead of being
    // ignored.
    if (!m_cat && !vecWhere.empty()) throw CatalogueArgs::Needed("--where");
    if (!m_cat && !strMessage.empty()) throw CatalogueArgs::Needed("--message");
    if (m_cat) m_decoding.emplace(*m_cat, vecWhere);
    if (m_decoding && !strMessage.empty()) m_decoding->ChooseMessage(strMessage);
}

void OpenArgs::AddTo(Command& cmd) {
    cmd.Flag("--lenient", bLenient,
             "read tables whose text differs from the recorder's, with a warning");
}

OpenOptions OpenArgs::Options() const {
    OpenOptions options;
    options.bLenient = bLenient;
    // Warnings go to standard error, so they never mix with data that Output sends to standard
    // output. The lambda captures nothing and may outlive this OpenArgs.
    options.fnWarn = [](const Warning& warning) {
        std::string str = warning.strText;
        if (warning.szLenient != nullptr) {
            str += std::string("; ") + warning.szLenient + " as --lenient asks";
        }
        std::cerr << "drtool: warning: " << TerminalLines(str) << "\n";
    };
    return options;
}

namespace {

// The input that the file is, or null.
const Input* InputThatIs(const struct stat& st, const Inputs& vecInputs) {
    // Device and inode tell one file from another whatever path led to it, so symbolic and hard
    // links to an input are found as well.
    const FileId id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    for (const Input& input : vecInputs) {
        if (input.id == id) return &input;
    }
    return nullptr;
}

// "OUT: is the catalogue (--catalogue) being read (c.json); choose another output": the
// input's own name when it differs from the output's.
std::string RefusalText(const std::string& strOutput, const Input& input, bool bNamed) {
    // strOutput: "standard output", or the path and a colon.
    return strOutput + " is " + input.strWhat + " being read" +
           (bNamed ? " (" + input.strPath + ")" : std::string()) + "; choose another output";
}

// True when the filter chooses at least one message; stops at the first.
bool ChoosesAny(Recording& rec, const Filter& filter) {
    // A private type thrown from the callback to leave ForEach at the first message. As only this
    // type is caught, a real read error still reaches the caller.
    struct Found {};
    try {
        rec.ForEach(
            filter, [](const Message&) { throw Found{}; }, false);
    } catch (const Found&) {
        return true;
    }
    return false;
}

}  // namespace

// vecFiles is filled even when a found catalogue could not be loaded, so such a file is still kept
// from being chosen as the output.
Inputs ChosenCatalogue::AsInputs() const {
    return InputsNamed("the catalogue (" + strFrom + ")", vecFiles);
}

std::string ChosenCatalogue::Files() const {
    std::string str;
    if (!cat) return str;
    for (const std::string& strSource : cat->Sources())
        str += (str.empty() ? "" : ", ") + strSource;
    return str;
}

std::string ChosenCatalogue::Describe() const {
    return cat ? Files() + " (" + strFrom + ")" : "none";
}

// bBeside changes the help text alone. Load looks beside a recording when it is given a path, so a
// verb should agree with itself in both calls.
void CatalogueArgs::AddTo(Command& cmd, bool bBeside) {
    cmd.Option("--catalogue", vecPaths,
               std::string("a message catalogue, to show fields by name (drtool catalogue makes "
                           "one); repeated, they are merged. Default: the files "
                           "DRTOOL_CATALOGUE lists, parted by ':'") +
                   (bBeside ? ", or else catalogue.json beside the recording" : ""));
}

namespace {

std::vector<std::string> EnvironmentCatalogues() {
    std::vector<std::string> vec;
    const char* sz = std::getenv("DRTOOL_CATALOGUE");
    if (sz == nullptr) return vec;
    std::string strPart;
    std::istringstream in(sz);
    // Empty parts are dropped: "a.json::b.json" names two files, and a variable set to nothing
    // names none.
    while (std::getline(in, strPart, ':')) {
        if (!strPart.empty()) vec.push_back(strPart);
    }
    return vec;
}

}  // namespace

// Builds the error and leaves the throw to the caller, so that each option needing a catalogue
// gives the same advice under its own name.
UsageError CatalogueArgs::Needed(const std::string& strOption) {
    return UsageError(strOption +
                      " needs --catalogue FILE, catalogues listed in DRTOOL_CATALOGUE (parted by "
                      "':'), or a catalogue.json beside the recording; drtool catalogue makes "
                      "one from the simulator's headers");
}

// A catalogue.json beside a recording does not count here, as no recording is known; Load may
// still find one.
bool CatalogueArgs::Given() const {
    return !vecPaths.empty() || !EnvironmentCatalogues().empty();
}

ChosenCatalogue CatalogueArgs::Load(const std::string& strRecording) const {
    ChosenCatalogue chosen;
    // A catalogue asked for by option shuts out the other sources, and its errors go to the
    // caller. One that was merely found gives a warning, and work goes on without it.
    if (!vecPaths.empty()) {
        chosen.vecFiles = vecPaths;
        chosen.strFrom = "--catalogue";
        chosen.cat = LoadCatalogues(vecPaths);
        return chosen;
    }
    std::vector<std::string> vecFiles = EnvironmentCatalogues();
    // Tells ChooseCsvFields that the user did not name the catalogue in this command, so trouble
    // with its layouts may be a note instead of an error.
    chosen.bFound = true;
    chosen.strFrom = "DRTOOL_CATALOGUE";
    if (vecFiles.empty() && !strRecording.empty()) {
        namespace fs = std::filesystem;
        const fs::path path = fs::path(strRecording).parent_path() / "catalogue.json";
        std::error_code ec;
        // symlink_status looks at the link itself, so a link to nothing counts as present and gets
        // the warning below. A name that is not there at all is the plain case and stays silent.
        if (!fs::exists(fs::symlink_status(path, ec))) return chosen;
        chosen.strFrom = "beside the recording";
        // A FIFO or a device there could block the read for ever.
        if (!fs::is_regular_file(path, ec)) {
            std::cerr << "drtool: warning: " << TerminalText(path.string())
                      << " is not a regular file: decoding without a catalogue\n";
            return chosen;
        }
        vecFiles = {path.string()};
    }
    chosen.vecFiles = vecFiles;
    try {
        chosen.cat = LoadCatalogues(vecFiles);
    } catch (const Error& e) {
        std::cerr << "drtool: warning: decoding without the catalogue "
                  << (chosen.strFrom == "DRTOOL_CATALOGUE" ? "that DRTOOL_CATALOGUE names"
                                                           : "found beside the recording")
                  << ": " << TerminalLines(e.what()) << "\n";
        chosen.cat.reset();
    }
    return chosen;
}

void ChooseCsvFields(Decoding* pDecoding, const Filter& filter, bool bFound,
                     const std::string& strCatalogue) {
    if (pDecoding == nullptr) return;
    try {
        // Called for its exception, before any row is written: SeveralLayouts means that the
        // chosen messages do not share one set of columns.
        pDecoding->CsvLayout(filter);
    } catch (const SeveralLayouts& e) {
        // With a catalogue named by option the user expects its fields, so the error stands. With
        // a found one the export goes on with the plain columns.
        if (!bFound) throw;
        std::cerr << "drtool: note: the plain columns only: " << e.what() << " (catalogue "
                  << TerminalText(strCatalogue) << ")\n";
        pDecoding->ShowNoCsvFields();
    }
}

std::string WhyNothing(Recording& rec, const Filter& filter) {
    // The filter is put back together one condition at a time, kinds, then commands, and the first
    // step that chooses nothing is the reason. If both choose something, only the window is left
    // to blame. Meant for a filter already known to choose nothing.
    Filter kinds;
    kinds.setKinds = filter.setKinds;
    if (!ChoosesAny(rec, kinds)) {
        return filter.setKinds.empty() ? "the recording holds no messages"
                                       : "the chosen kinds hold no messages";
    }
    Filter commands = kinds;
    commands.setCommands = filter.setCommands;
    if (!ChoosesAny(rec, commands)) return "no message of the chosen kinds has a chosen command";
    const auto [nStart, nEnd] = rec.Span();
    // A side of the window left open is shown as the recording's own first or last point.
    return "no chosen message lies in the window from " +
           FormatPoint(filter.nFrom.value_or(nStart)) + " to " +
           FormatPoint(filter.nUntil.value_or(nEnd));
}

void ZoneArgs::AddTo(Command& cmd) {
    cmd.Option("--tz", strZone,
               "the time zone the recording was made in, as an IANA name (Europe/Berlin); "
               "default: this machine's");
    cmd.Flag("--utc", bUtc, "give the ISO 8601 times in UTC");
}

IsoClock ZoneArgs::Make() const {
    return IsoClock(strZone, bUtc);
}

Inputs InputsNamed(const std::string& strWhat, const std::vector<std::string>& vecPaths) {
    Inputs vecInputs;
    for (const std::string& str : vecPaths) {
        struct stat st {};
        // stat follows links, so the identity is the target's. A path that cannot be examined is
        // left out, as it has no identity to compare.
        if (::stat(str.c_str(), &st) == 0) {
            vecInputs.push_back(
                {strWhat,
                 str,
                 {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
                 {}});
        }
    }
    return vecInputs;
}

namespace {

// SQLite names the files beside a database after the path it opens, with links resolved.
std::vector<std::string> BesideRecording(const std::string& strPath) {
    std::error_code ec;
    const std::filesystem::path asGiven = std::filesystem::absolute(strPath, ec).lexically_normal();
    std::vector<std::string> vec;
    for (const std::filesystem::path& path :
         {asGiven, std::filesystem::weakly_canonical(asGiven, ec)}) {
        // Three suffixes on two spellings of the path. Without links the spellings agree and names
        // repeat, which does no harm as they are only compared. The files need not exist.
        for (const char* szSuffix : {"-journal", "-wal", "-shm"}) {
            vec.push_back(path.string() + szSuffix);
        }
    }
    return vec;
}

}  // namespace

Input RecordingInput(const Recording& rec) {
    return {"the recording", rec.Path(), rec.Id(), BesideRecording(rec.Path())};
}

// For a recording known by its path and not opened here; the list is empty when there is no such
// file.
Inputs RecordingNamed(const std::string& strPath) {
    Inputs vecInputs = InputsNamed("the recording", {strPath});
    for (Input& input : vecInputs) input.vecBeside = BesideRecording(strPath);
    return vecInputs;
}

// Guards a path before it is written: first against the inputs themselves, then against the files
// SQLite keeps beside them. Both are a UsageError, thrown before the path is touched.
void RefuseAnInput(const std::string& strPath, const Inputs& vecInputs) {
    struct stat st {};
    const bool bThere = ::stat(strPath.c_str(), &st) == 0;
    if (const Input* pInput = bThere ? InputThatIs(st, vecInputs) : nullptr) {
        // A mistake of the command line: exit 2.
        throw UsageError(RefusalText(strPath + ":", *pInput, pInput->strPath != strPath));
    }
    std::error_code ec;
    const std::filesystem::path asGiven = std::filesystem::absolute(strPath, ec).lexically_normal();
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(asGiven, ec);
    for (const Input& input : vecInputs) {
        for (const std::string& strBeside : input.vecBeside) {
            struct stat beside {};
            // The names are compared as text first because a journal may not exist yet:
            // "run.db-wal" is refused while run.db is read, even with no such file there. The
            // identity test after it finds an existing one reached through another name.
            if (asGiven == strBeside || resolved == strBeside ||
                (bThere && ::stat(strBeside.c_str(), &beside) == 0 && beside.st_dev == st.st_dev &&
                 beside.st_ino == st.st_ino)) {
                throw UsageError(strPath + ": is where SQLite keeps a file of " + input.strWhat +
                                 " being read (" + input.strPath + "); choose another output");
            }
        }
    }
}

Inputs RecordingInputs(const std::vector<HostRecording>& vecHosts) {
    Inputs vecInputs;
    for (const HostRecording& host : vecHosts) vecInputs.push_back(RecordingInput(*host.pRec));
    return vecInputs;
}

Output::Output(const std::string& strPath, const Inputs& vecInputs)
    : m_strPath(strPath), m_nUncaught(std::uncaught_exceptions()) {
    struct stat st {};
    // An empty path and "-" both mean standard output. The shell has opened it already, so its
    // identity comes from the descriptor and not from a path.
    if (strPath.empty() || strPath == "-") {
        // "drtool export F >> F" would append to the recording while it is read.
        if (::fstat(STDOUT_FILENO, &st) == 0) {
            if (const Input* pInput = InputThatIs(st, vecInputs)) {
                throw UsageError(RefusalText("standard output", *pInput, false));
            }
        }
        return;
    }
    RefuseAnInput(strPath, vecInputs);
    if (::stat(strPath.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            // A device or a FIFO (/dev/null, a pipe) is written to; only a file is replaced.
            m_file.open(strPath, std::ios::binary);
            if (!m_file) throw Error("cannot write " + strPath);
            return;
        }
    }
    // Rows go to the AtomicFile's own path, and strPath gets its new content at Commit. Until then
    // an existing file there keeps its old content.
    m_pFile = std::make_unique<AtomicFile>(strPath);
    m_file.open(m_pFile->Path(), std::ios::binary | std::ios::trunc);
    if (!m_file) {
        m_pFile.reset();
        throw Error("cannot write " + strPath);
    }
}

Output::~Output() {
    if (!m_pFile) return;
    // Compared with the count at construction, not with zero. Built at 0 and left by an exception,
    // it sees 1 and drops the unfinished file; built and destroyed during cleanup for an older
    // exception, it sees 1 against 1 and commits.
    if (std::uncaught_exceptions() <= m_nUncaught) {
        try {
            Commit();
        } catch (const Error& e) {
            // A destructor must not throw, so a failure here is only printed. A verb whose exit
            // code must show it calls Commit itself, which is also what checks standard output.
            std::cerr << "drtool: " << TerminalLines(e.what()) << "\n";
        }
    }
    // Still set when the commit was skipped or failed. The stream is closed before the AtomicFile
    // is let go.
    if (!m_pFile) return;
    m_file.close();
    m_pFile.reset();
}

// After Commit the file is closed and this would return std::cout, so a verb must finish its
// writing before it commits.
std::ostream& Output::Stream() {
    return m_file.is_open() ? m_file : std::cout;
}

void Output::Commit() {
    if (!m_file.is_open()) {
        // Buffered text can fail as late as the flush, on a full disk for one, so the stream is
        // checked after it.
        std::cout.flush();
        CheckStream(std::cout);
        return;
    }
    // Closing writes what is still buffered, and the stream keeps failures of earlier writes too.
    // Testing here, before m_pFile->Commit(), keeps a cut-off file from replacing a good one.
    m_file.close();
    if (m_file.fail()) throw Error("writing " + m_strPath + " failed");
    if (!m_pFile) return;
    m_pFile->Commit();
    // Lets the destructor know that nothing is left to do.
    m_pFile.reset();
}

}  // namespace drtool
