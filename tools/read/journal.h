// The rollback journal beside a recording whose write was cut off, read and checked before a
// single page of it is played back: a journal that another file left there, or one whose pages
// are garbage, would put pages of no use (or of another recording) in place of the file's own.
// It is played back by this code, onto a private copy only, never by SQLite beside the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace drtool {

class Journal {
  public:
    // Reads the journal at strJournal and checks it against the database file at strFile:
    // every header and every record (SQLite's checksum), the page size, and the first page,
    // when it restores it, against the file's own header. Why() says what does not fit.
    Journal(const std::string& strFile, const std::string& strJournal);

    // Empty when the journal may be played back onto the file; else why not.
    const std::string& Why() const { return m_strWhy; }
    // The database's size in pages before the write that the journal undoes.
    uint32_t Pages() const { return m_nPages; }
    // The pages it restores, within that size.
    const std::vector<uint32_t>& Restored() const { return m_vecPages; }

    // Writes the pages back into strCopy and cuts it to the size before the write. Only for a
    // journal that fits; throws Error when the copy cannot be written.
    void PlayBack(const std::string& strCopy) const;

  private:
    std::string m_strJournal, m_strWhy;
    uint32_t m_nPageSize = 0, m_nPages = 0;
    std::vector<uint32_t> m_vecPages;
    std::vector<uint64_t> m_vecOffsets;  // where each restored page's bytes are in the journal
};

}  // namespace drtool
