// A file that is never seen half-written: it is written under a name of its own beside its
// target (in the same folder, so that the rename cannot cross file systems) and put in the
// target's place only when whole, after its bytes are on the disk; the folder is synced after
// the rename, so a crash leaves the old file or the new one, never a part. Its mode is the
// replaced file's, or, for a new file, what the umask leaves of rw for everyone: as a file
// written in place would have.
#pragma once

#include <string>

namespace drtool {

class AtomicFile {
  public:
    // Makes the file, empty, beside strTarget. Throws Error when it cannot be made.
    explicit AtomicFile(const std::string& strTarget);
    // Removes the file unless it was put in place.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Where to write: the file under its own name until Commit.
    const std::string& Path() const { return m_strPath; }
    const std::string& Target() const { return m_strTarget; }
    // Syncs the file, renames it over the target and syncs the folder; throws Error when the
    // file cannot be synced or renamed, and then leaves the target as it was.
    void Commit();

  private:
    std::string m_strTarget, m_strPath;
    bool m_bCommitted = false;
};

}  // namespace drtool
