// What drtool's verbs share on the command line: how a verb joins the program, the options
// that choose messages and how their values are read, the words that name options in
// messages, and where an output goes.
#pragma once

#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "read/decode.h"
#include "read/hosts.h"
#include "read/recording.h"

// The command-line library stays in cli.cpp: its header takes longer to compile than most
// verbs, so the verbs declare their options through Command.
namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace drtool {

// The exit code of a wrong command line.
inline constexpr int kMisuse = 2;

// Misuse of the command line: an unknown word, a value out of range or of the wrong form. Like
// the reading library's BadValue, it ends the program with kMisuse.
class UsageError : public BadValue {
  public:
    using BadValue::BadValue;
};

// An error as the person at the command line reads it: the library's words, and for an error
// that an option gets past, that option.
std::string ErrorText(const std::exception& e);

// For list and info when a file cannot be read: the words that point at check and recover,
// or nothing when there is no file to check (missing, a folder, empty) or the file is another
// program's database. A file that is not SQLite gets the words for a recording overwritten.
std::string RecoverHint(const std::string& strPath, const std::exception& e);

// --kinds: each kind by its code or name; empty: all five. Throws BadValue.
// "udp-out:udp-in", "4:2": an output kind and an input kind. Throws UsageError.
std::pair<int, int> ParsePair(const std::string& strText);
std::set<int> ParseKinds(const std::vector<std::string>& vecText);
// --command: each command number in decimal or 0x hex. Throws BadValue.
std::set<int64_t> ParseCommands(const std::vector<std::string>& vecText);

// A time option: "+S[.fff]" is seconds after the start; "HH:MM[:SS[.mmm]]" is a clock time of
// the training (Recording::ClockPoint). Throws UsageError.
int64_t ParseTimePoint(Recording& rec, const std::string& strText);
// --from and --until (either may be empty) read as a window of this training. A window that
// opens before the start opens at the start. One that lies wholly outside the training, or
// ends before it begins, throws Error giving the training's span.
std::pair<std::optional<int64_t>, std::optional<int64_t>> ParseWindow(Recording& rec,
                                                                      const std::string& strFrom,
                                                                      const std::string& strUntil);

// One host's recording as given on the command line: "NAME=PATH", or PATH alone, whose host
// is then the folder above its Record_Data folder (or the file's name outside one).
struct HostFile {
    std::string strHost, strPath;
};
HostFile ParseHostFile(const std::string& strArg);  // UsageError for an empty name or file
// Opens the recordings in their order; throws Error on a bad file, UsageError on a host named
// twice. With bCheckBeside, each open's quick_check runs on a thread of its own beside what
// follows (OpenOptions::bCheckBeside): the caller awaits them (AwaitChecks) before it gives
// out anything, and before it tells any error of its own.
std::vector<HostRecording> OpenHosts(const std::vector<HostFile>& vecFiles,
                                     bool bCheckBeside = false);
// The verdicts of the checks run beside, in the hosts' order: throws the error the first
// damaged file's open would have thrown.
void AwaitChecks(std::vector<HostRecording>& vecHosts);

// What --catalogue and --where ask of a verb that writes messages: no decoding without a
// catalogue, and --where without one is a UsageError. It keeps the catalogue that its decoding
// reads, so it stays where it is made.
class WhereDecoding {
  public:
    // strMessage: only messages of that layout (--message), or every one when empty.
    WhereDecoding(std::optional<Catalogue> cat, const std::vector<std::string>& vecWhere,
                  const std::string& strMessage = "");
    WhereDecoding(const WhereDecoding&) = delete;
    WhereDecoding& operator=(const WhereDecoding&) = delete;

    // Null without a catalogue.
    const Decoding* Get() const { return m_decoding ? &*m_decoding : nullptr; }
    Decoding* Get() { return m_decoding ? &*m_decoding : nullptr; }

  private:
    std::optional<Catalogue> m_cat;
    std::optional<Decoding> m_decoding;
};

// One verb's command line: its options, the examples of its --help, and the work it does.
class Command {
  public:
    // How a value option is taken, chained: cmd.Option(...).Required().Comma().
    class Setting {
      public:
        Setting& Required();
        // "--kinds a,b" as well as "--kinds a --kinds b".
        Setting& Comma();
        // The help gives the default value.
        Setting& ShowDefault();
        // A finite number that is 0 or more; the message names the value.
        Setting& NonNegative();
        // A number from dMin to dMax: no value converts past what the verb's arithmetic holds.
        Setting& Between(double dMin, double dMax);
        // The variable gives the value when the command line does not.
        Setting& Env(const std::string& strVariable);
        // The values the option takes, shown in --help as TEXT:{a,b,c}, the form the manual
        // pages and the bash completion take them from; the verb still checks what it gets.
        Setting& Values(const std::vector<std::string>& vecValues);
        // OUTPUT:INPUT pairs of the values, shown as TEXT:{a,b}:{a,b}.
        Setting& Pairs(const std::vector<std::string>& vecValues);
        // The five kinds' names, for Values and Pairs.
        static std::vector<std::string> KindNames();

      private:
        friend class Command;
        explicit Setting(CLI::Option* pOption) : m_pOption(pOption) {}
        CLI::Option* m_pOption;
    };

    // A value option ("--to", "-o,--output") or a positional ("FILE"). T is std::string,
    // std::vector<std::string>, double, std::optional<double>, size_t or
    // std::optional<int64_t>.
    template <typename T>
    Setting Option(const std::string& strNames, T& value, const std::string& strHelp);
    void Flag(const std::string& strNames, bool& bValue, const std::string& strHelp);
    // The examples that end the verb's --help, one "drtool ..." command a line.
    void Examples(const std::vector<std::string>& vecExamples);
    // The work, done once the command line is parsed; it returns the exit code. Errors it
    // throws go to the program's caller.
    void Runs(std::function<int()> fnRun);

  private:
    friend class Program;
    explicit Command(CLI::App* pApp) : m_pApp(pApp) {}
    CLI::App* m_pApp;
    std::function<int()> m_fnRun;
};

// The program: its verbs, and the command line that chooses one and runs it.
class Program {
  public:
    // strFooter ends the program's own --help.
    Program(const std::string& strAbout, const std::string& strVersion,
            const std::string& strFooter);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // A verb, in the order in which the help and the messages name them.
    Command& Add(const std::string& strName, const std::string& strAbout);
    // Parses the command line and runs the verb it chooses: the verb's exit code; 0 after
    // --help or --version; 2, with a message that names the wrong word, for a wrong command
    // line.
    int Run(int argc, char** argv);

  private:
    std::unique_ptr<CLI::App> m_pApp;
    std::vector<std::pair<std::string, std::unique_ptr<Command>>> m_vecVerbs;
};

// --kinds, --command, --from and --until.
struct FilterArgs {
    std::vector<std::string> vecKinds, vecCommands;
    std::string strFrom, strUntil;

    void AddTo(Command& cmd);
    // The filter these options choose in this recording; throws BadValue on a bad word and
    // Error on a window outside the training.
    Filter Make(Recording& rec) const;
};

// --lenient, and where the warnings of opening a recording go.
struct OpenArgs {
    bool bLenient = false;

    void AddTo(Command& cmd);
    OpenOptions Options() const;
};

// A file a command reads, which no output of it may replace: what it is, as the refusal names
// it ("the recording", "the catalogue (--catalogue)"), its path, and the file itself.
struct Input {
    std::string strWhat, strPath;
    FileId id;
    // Of a recording, the files SQLite keeps beside it (its journal, its WAL and the WAL's
    // index), by the names SQLite gives them: no output takes those names either.
    std::vector<std::string> vecBeside;
};
using Inputs = std::vector<Input>;
// The files the paths name now, each as strWhat; a path that names none is left out.
Inputs InputsNamed(const std::string& strWhat, const std::vector<std::string>& vecPaths);
// The recordings, as each was opened.
Inputs RecordingInputs(const std::vector<HostRecording>& vecHosts);
Input RecordingInput(const Recording& rec);
// The recording the path names now, to be opened by other means than Recording; none when
// the path names no file.
Inputs RecordingNamed(const std::string& strPath);
// Refuses, as a UsageError naming the input, an output at strPath that is one of the inputs or
// one of the files SQLite keeps beside one, under whatever path (a link, a hard link, "./" or
// "../"). Every output of a command is checked so, before anything is written (Output does).
void RefuseAnInput(const std::string& strPath, const Inputs& vecInputs);

// The catalogue a decoding verb reads, and where it came from.
struct ChosenCatalogue {
    std::optional<Catalogue> cat;  // none: no decoding
    std::string strFrom;           // "--catalogue", "DRTOOL_CATALOGUE" or "beside the recording"
    // Found, not asked for on the command line: it never turns a working command into an
    // error. A fault of its own is a warning, and the verb goes on without it.
    bool bFound = false;
    // "cat.json, sim.json (--catalogue)"; "none" without one.
    std::string Describe() const;
    // "cat.json, sim.json"; empty without one.
    std::string Files() const;
    // The catalogue files read, or tried and found faulty: inputs all the same.
    Inputs AsInputs() const;
    std::vector<std::string> vecFiles;
};

// --catalogue FILE, repeated; without it the list that DRTOOL_CATALOGUE holds (files parted by
// ':'); without either, the catalogue.json in the recording's own folder, the one drtool
// catalogue -o Record_Data/catalogue.json makes to travel with the recordings.
struct CatalogueArgs {
    std::vector<std::string> vecPaths;

    // The refusal of an option that decodes (--where, --field) when no catalogue is in use,
    // with the three ways to give one.
    static UsageError Needed(const std::string& strOption);

    // bBeside: the verb reads recordings, beside which a catalogue is looked for.
    void AddTo(Command& cmd, bool bBeside = true);
    // True when --catalogue or DRTOOL_CATALOGUE names catalogues: none is looked for.
    bool Given() const;
    // The catalogues merged; strRecording names the recording whose folder is looked in (empty:
    // none). Throws Error for a fault of a catalogue that --catalogue names.
    ChosenCatalogue Load(const std::string& strRecording) const;
};

// Before a CSV output: a selection of several layouts, which CSV cannot show as columns, is
// refused (UsageError) when the catalogue was asked for; with one that was only found, a note
// says so and the plain columns are written. Nothing without a decoding.
void ChooseCsvFields(Decoding* pDecoding, const Filter& filter, bool bFound,
                     const std::string& strCatalogue);

// Why a filter chose no message of the recording, in words for a note: the kinds, the command
// numbers or the time window.
std::string WhyNothing(Recording& rec, const Filter& filter);

// --tz ZONE and --utc: the zone in which the stored local times are shown as ISO 8601.
struct ZoneArgs {
    std::string strZone;
    bool bUtc = false;

    void AddTo(Command& cmd);
    IsoClock Make() const;
};

class AtomicFile;

// Standard output, or a file when one is named. A file is written as an AtomicFile and put in
// place by Commit, so that a failed run leaves what was there.
// An output that is one of the inputs is refused before anything is written (RefuseAnInput).
class Output {
  public:
    // Without Commit, an Output that ends other than by an exception still puts the file in
    // place, and says so on standard error if it cannot.
    explicit Output(const std::string& strPath, const Inputs& vecInputs = {});
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    std::ostream& Stream();
    // The whole output is written: it takes the place of the file named.
    void Commit();
    // Nothing reaches the file named before Commit, so the output can still be given up:
    // false for standard output, a device or a FIFO, which get each byte as it is written.
    bool Retractable() const { return m_pFile != nullptr; }

  private:
    std::string m_strPath;
    std::unique_ptr<AtomicFile> m_pFile;  // until it is put in place
    std::ofstream m_file;
    int m_nUncaught = 0;
};

}  // namespace drtool
