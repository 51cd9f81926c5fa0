// The review page: one page that sums up a training from one or several hosts' recordings, for
// the review after it: the training, what each host recorded, the message rates over time, the
// delivery between hosts, chosen decoded fields and what check finds wrong with the files.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "read/hosts.h"
#include "read/message_catalogue.h"
#include "write/chart.h"

namespace drtool {

// How big a page may grow: charts have at most kReportBuckets buckets a line, and the tables
// of commands and of findings at most kReportRows rows a host.
inline constexpr size_t kReportBuckets = 240;
inline constexpr size_t kReportRows = 50;

struct ReportOptions {
    std::vector<std::string> vecFields;  // decoded fields to chart; they need the catalogue
    std::string strBy;  // with it, each field's chart has a line per value of this field
    const Catalogue* pCat = nullptr;
    std::string strCatalogue;      // the catalogue's files, for the page
    std::string strCatalogueFrom;  // how it was chosen: "--catalogue", "DRTOOL_CATALOGUE" ...
    // The kinds paired for delivery (DeliveryOptions::vecPairs); empty: the default pairs.
    std::vector<std::pair<int, int>> vecPairs;
    // Bookmarks of the training: listed, and marked on every chart.
    std::vector<ChartMark> vecMarks;
};

// The page of the hosts' recordings; vecPaths are their files, which check reads again.
void WriteReport(std::vector<HostRecording>& vecHosts, const ReportOptions& options,
                 std::ostream& out);

}  // namespace drtool
