// Whether this build runs under AddressSanitizer: such builds reserve a huge
// address space and run slower, so tests that limit memory skip, and long tests
// run a smaller plan.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif
