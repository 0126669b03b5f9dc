// Annotations for Clang's thread-safety analysis (-Wthread-safety): which mutex
// guards a member, which a function needs held, which it takes or gives back.
// The clang build of the test command checks them; other compilers ignore them.
//
//   Mutex mutex_;
//   std::vector<Pending> queue_ GUARDED_BY(mutex_);
//   void schedule() REQUIRES(mutex_);
#pragma once

#if defined(__clang__)
#define QUILLMAP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUILLMAP_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUILLMAP_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUILLMAP_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUILLMAP_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUILLMAP_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QUILLMAP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QUILLMAP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUILLMAP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUILLMAP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUILLMAP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUILLMAP_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QUILLMAP_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUILLMAP_THREAD_ANNOTATION(no_thread_safety_analysis)
