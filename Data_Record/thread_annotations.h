// Clang's thread-safety attributes, under the names the recorder's headers use: which lock
// guards a member, which locks a function requires, takes or must not hold. Clang checks them
// with -Wthread-safety; other compilers see nothing.
#pragma once

#if defined(__clang__)
#define DR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DR_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) DR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) DR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) DR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) DR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS DR_THREAD_ANNOTATION(no_thread_safety_analysis)
