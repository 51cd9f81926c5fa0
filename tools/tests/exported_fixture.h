// What drtool's verb tests share: the rows of an export as a test reads them, the rows the
// recorder's own messages must give, and a training of every kind.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "recorded_fixture.h"
#include "write/rows.h"

namespace drtest {

using json = nlohmann::json;

inline std::vector<std::string> Lines(const std::string& strText) {
    std::vector<std::string> vec;
    std::stringstream ss(strText);
    for (std::string str; std::getline(ss, str);) vec.push_back(str);
    return vec;
}

inline std::vector<std::string> Split(const std::string& str, char c) {
    std::vector<std::string> vec;
    std::stringstream ss(str);
    for (std::string strItem; std::getline(ss, strItem, c);) vec.push_back(strItem);
    return vec;
}

inline std::string Hex(const std::string& strBytes) {
    std::string strOut;
    char sz[3];
    for (unsigned char c : strBytes) {
        std::snprintf(sz, sizeof sz, "%02x", c);
        strOut += sz;
    }
    return strOut;
}

// A stored time as a clock time, HH:MM:SS.mmm, and a stored date and time as ISO 8601 without
// the offset ("2026-12-22T17:04:17.139"), written here so that the export's own texts are
// checked against them and not against themselves.
inline std::string ClockText(int64_t nTimeMs) {
    const unsigned nMs = static_cast<unsigned>(nTimeMs);
    char sz[40];
    std::snprintf(sz, sizeof sz, "%02u:%02u:%02u.%03u", nMs / 3600000, nMs % 3600000 / 60000,
                  nMs % 60000 / 1000, nMs % 1000);
    return sz;
}
inline std::string IsoWall(int64_t nDate, int64_t nTimeMs) {
    const unsigned nDay = static_cast<unsigned>(nDate);
    char sz[40];
    std::snprintf(sz, sizeof sz, "%04u-%02u-%02uT", nDay / 10000, nDay / 100 % 100, nDay % 100);
    return sz + ClockText(nTimeMs);
}

// What an export line says, whatever its format.
struct Row {
    int64_t nDate = 0, nTimeMs = 0;
    int nKind = 0;
    int64_t nCommand = 0, nLength = 0;
    std::string strHex;
    bool operator==(const Row& o) const {
        return nDate == o.nDate && nTimeMs == o.nTimeMs && nKind == o.nKind &&
               nCommand == o.nCommand && nLength == o.nLength && strHex == o.strHex;
    }
};

inline std::vector<Row> ExportRows(drtool::Recording& rec, const drtool::Filter& filter,
                                   drtool::ExportFormat format) {
    std::ostringstream out;
    const int64_t nWritten = drtool::WriteExport(rec, filter, format, out);
    std::vector<std::string> vecLines = Lines(out.str());
    std::vector<Row> vecRows;
    if (format == drtool::ExportFormat::Csv) {
        EXPECT_EQ(vecLines.at(0),
                  "date,time,time_ms,kind,kind_name,command,length,payload,command_hex,iso_time");
        vecLines.erase(vecLines.begin());
        for (const std::string& strLine : vecLines) {
            const auto vecCells = Split(strLine, ',');
            EXPECT_EQ(vecCells.size(), 10u) << strLine;
            if (vecCells.size() != 10) continue;
            Row row{std::stoll(vecCells[0]), std::stoll(vecCells[2]), std::stoi(vecCells[3]),
                    std::stoll(vecCells[5]), std::stoll(vecCells[6]), vecCells[7]};
            EXPECT_EQ(vecCells[1], ClockText(row.nTimeMs));
            EXPECT_EQ(vecCells[4], drtool::Kind(row.nKind).szName);
            EXPECT_EQ(vecCells[8], drtool::FormatCommand(row.nCommand));
            EXPECT_EQ(vecCells[9].substr(0, 23), IsoWall(row.nDate, row.nTimeMs)) << strLine;
            vecRows.push_back(row);
        }
    } else {
        for (const std::string& strLine : vecLines) {
            const json line = json::parse(strLine);  // throws on a line that is not JSON
            vecRows.push_back({line.at("date"), line.at("time_ms"), line.at("kind"),
                               line.at("command"), line.at("length"), line.at("payload")});
            EXPECT_EQ(line.at("time"), ClockText(vecRows.back().nTimeMs));
            EXPECT_EQ(line.at("kind_name"), drtool::Kind(vecRows.back().nKind).szName);
            EXPECT_EQ(line.at("command_hex"), drtool::FormatCommand(vecRows.back().nCommand));
            EXPECT_EQ(line.at("iso_time").get<std::string>().substr(0, 23),
                      IsoWall(vecRows.back().nDate, vecRows.back().nTimeMs));
        }
    }
    EXPECT_EQ(static_cast<size_t>(nWritten), vecRows.size());
    return vecRows;
}

// The rows an export must give for these messages, in this order.
inline std::vector<Row> Expected(const Recorded& training,
                                 const std::vector<const Sent*>& vecSent) {
    std::map<int, std::vector<std::pair<int64_t, int64_t>>> mapTimes;
    std::map<int, size_t> mapNext;
    std::map<const Sent*, Row> mapRows;
    // The times come from the file; everything else from what was sent.
    for (const Sent& sent : training.SentMessages()) {
        if (mapTimes.count(sent.nKind) == 0) mapTimes[sent.nKind] = training.Times(sent.nKind);
        const auto& time = mapTimes[sent.nKind].at(mapNext[sent.nKind]++);
        mapRows[&sent] = {time.first,
                          time.second,
                          sent.nKind,
                          static_cast<int16_t>(static_cast<uint16_t>(sent.nCommand)),
                          static_cast<int64_t>(sent.Host().size()),
                          Hex(sent.strStored)};
    }
    std::vector<Row> vecRows;
    for (const Sent* pSent : vecSent) vecRows.push_back(mapRows.at(pSent));
    return vecRows;
}

inline std::vector<const Sent*> All(const Recorded& training) {
    std::vector<const Sent*> vec;
    for (const Sent& sent : training.SentMessages()) vec.push_back(&sent);
    return vec;
}

// A training of all five kinds whose messages lie at least a millisecond apart, so that the
// capture order can be told from the file.
inline std::vector<Planned> Mixed(int nCount) {
    static const Planned kPattern[] = {
        {1, 0x1001, 10},   {2, 0x2001, 100}, {2, 0x2002, 0},   {3, 0x3001, 991}, {4, 0x8000, 992},
        {5, 0x5001, 2000}, {1, 0x1002, 40},  {5, 0xFFFF, 300}, {4, 0x4001, 200}, {2, 0x2001, 160}};
    std::vector<Planned> vec;
    for (int i = 0; i < nCount; ++i) vec.push_back(kPattern[i % 10]);
    return vec;
}

}  // namespace drtest
