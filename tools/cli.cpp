#include "cli.h"

#include <cstdlib>
#include <iostream>
#include <tuple>

namespace drtool {

void FilterArgs::AddTo(CLI::App* pApp) {
    pApp->add_option("--kinds", vecKinds,
                     "kinds to take: 1-5 or tcp-in,udp-in,tcp-out,udp-out,udp-view")
        ->delimiter(',');
    pApp->add_option("--command", vecCommands, "command numbers to take, decimal or 0x hex")
        ->delimiter(',');
    pApp->add_option("--from", strFrom,
                     "from this time: HH:MM[:SS[.mmm]] or +SECONDS after the start");
    pApp->add_option("--until", strUntil, "up to this time, included; same forms as --from");
}

Filter FilterArgs::Make(Recording& rec) const {
    Filter filter;
    filter.setKinds = ParseKinds(vecKinds);
    for (const std::string& str : vecCommands) filter.setCommands.insert(ParseCommand(str));
    std::tie(filter.nFrom, filter.nUntil) = rec.ParseWindow(strFrom, strUntil);
    return filter;
}

namespace {

// True when the filter chooses at least one message; stops at the first.
bool ChoosesAny(Recording& rec, const Filter& filter) {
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

std::string WhyNothing(Recording& rec, const Filter& filter) {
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
    return "no chosen message lies in the window from " +
           FormatPoint(filter.nFrom.value_or(nStart)) + " to " +
           FormatPoint(filter.nUntil.value_or(nEnd));
}

void ZoneArgs::AddTo(CLI::App* pApp) {
    pApp->add_option("--tz", strZone,
                     "the time zone the recording was made in, as an IANA name "
                     "(Europe/Berlin); default: this machine's");
    pApp->add_flag("--utc", bUtc, "give the ISO 8601 times in UTC");
}

IsoClock ZoneArgs::Make() const {
    return IsoClock(strZone, bUtc);
}

CLI::Validator NonNegative() {
    return CLI::Validator(
        [](std::string& str) {
            char* pEnd = nullptr;
            const double d = std::strtod(str.c_str(), &pEnd);
            return pEnd != str.c_str() && *pEnd == '\0' && d >= 0
                       ? std::string()
                       : "must be 0 or more, not '" + str + "'";
        },
        "");
}

void SetExamples(CLI::App* pCommand, const std::vector<std::string>& vecExamples) {
    std::string strFooter = "Examples:";
    for (const std::string& str : vecExamples) strFooter += "\n  " + str;
    pCommand->footer(strFooter + "\n");
}

Output::Output(const std::string& strPath) {
    if (strPath.empty() || strPath == "-") return;
    m_file.open(strPath, std::ios::binary | std::ios::trunc);
    if (!m_file) throw Error("cannot write " + strPath);
}

std::ostream& Output::Stream() {
    return m_file.is_open() ? m_file : std::cout;
}

}  // namespace drtool
