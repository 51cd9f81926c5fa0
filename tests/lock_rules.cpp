// The recorder's lock annotations, on a small class of the recorder's shape: compiled by
// lock_rules_test.sh once as it stands, which must pass clang's -Wthread-safety, and once per
// FAULT, each a slip that the analysis must refuse.
#include "recursive_mutex.h"

class CLedger {
  public:
    void Add(int n) EXCLUDES(m_mutex) {
        CRecursiveLock lock(m_mutex);
        AddLocked(n);
#if FAULT == 4
        Add(n);  // the entry point again, from under its own lock
#endif
    }
    int Total() EXCLUDES(m_mutex) {
#if FAULT == 1
        return m_nTotal;  // a guarded member without its lock
#else
        CRecursiveLock lock(m_mutex);
        return m_nTotal;
#endif
    }
    void Reset() EXCLUDES(m_mutex) {
#if FAULT == 2
        AddLocked(-Total());  // a part that requires the lock, called without it
#else
        CRecursiveLock lock(m_mutex);
        m_nTotal = 0;
#endif
    }
    // As the busy handler: the lock only where it can be had at once.
    bool TryAdd(int n) EXCLUDES(m_mutex) {
#if FAULT == 3
        m_mutex.try_lock();  // the outcome not looked at
#else
        if (!m_mutex.try_lock()) return false;
#endif
        AddLocked(n);
        m_mutex.unlock();
        return true;
    }

  private:
    void AddLocked(int n) REQUIRES(m_mutex) {
        m_nTotal += n;
    }

    CRecursiveMutex m_mutex;
    int m_nTotal GUARDED_BY(m_mutex) = 0;
};

int main() {
    CLedger ledger;
    ledger.Add(2);
    ledger.TryAdd(3);
    ledger.Reset();
    return ledger.Total();
}
