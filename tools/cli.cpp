#include "cli.h"

#include <iostream>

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

Filter FilterArgs::Make(const Recording& rec) const {
    Filter filter;
    filter.setKinds = ParseKinds(vecKinds);
    for (const std::string& str : vecCommands) filter.setCommands.insert(ParseCommand(str));
    if (!strFrom.empty()) filter.nFrom = rec.ParseTimePoint(strFrom);
    if (!strUntil.empty()) filter.nUntil = rec.ParseTimePoint(strUntil);
    return filter;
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
