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
