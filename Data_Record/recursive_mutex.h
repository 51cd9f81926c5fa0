// The recorder's locks: a std::recursive_mutex that clang's thread-safety analysis knows as a
// lock, and the scope that holds one.
//
// The analysis has no notion of taking a lock again on the thread that holds it: a function
// that needs a lock its callers may hold says REQUIRES, and only the interface's entry points
// take the lock. The one place that relies on the recursion is SQLite's busy handler, which
// runs on the thread waiting inside a statement and takes the database lock with TryLock: it
// succeeds where that thread is the recorder's own, holding the lock, and fails for any other.
#pragma once

#include <mutex>

#include "thread_annotations.h"

class CAPABILITY("mutex") CRecursiveMutex {
  public:
    CRecursiveMutex() = default;
    CRecursiveMutex(const CRecursiveMutex&) = delete;
    CRecursiveMutex& operator=(const CRecursiveMutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

    // The mutex itself, for white-box tests that hold it from outside; nothing the analysis
    // sees.
    std::recursive_mutex& Native() { return m_mutex; }

  private:
    std::recursive_mutex m_mutex;
};

// Holds the lock from construction to the end of the scope.
class SCOPED_CAPABILITY CRecursiveLock {
  public:
    explicit CRecursiveLock(CRecursiveMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) {
        m_mutex.lock();
    }
    ~CRecursiveLock() RELEASE() { m_mutex.unlock(); }
    CRecursiveLock(const CRecursiveLock&) = delete;
    CRecursiveLock& operator=(const CRecursiveLock&) = delete;

  private:
    CRecursiveMutex& m_mutex;
};
