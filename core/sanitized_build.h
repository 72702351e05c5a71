#pragma once

// QUILLMARK_SANITIZED is defined in builds under AddressSanitizer or
// ThreadSanitizer, which reserve terabytes of address space up front and
// run the code several times slower: limits on time and address space
// are set for them apart.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLMARK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILLMARK_SANITIZED 1
#endif
#endif

// ThreadSanitizer keeps its own record of the locks each thread holds, and
// a fork child inherits it. A lock the fork's prepare handler held, which
// the child makes anew rather than unlocks (glibc tells a writer's unlock
// by the thread id, which differs in the child), would stay held in that
// record: under ThreadSanitizer the child unlocks it first, so the record
// agrees, then makes it anew all the same.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
#else
inline constexpr bool kThreadSanitized = false;
#endif
