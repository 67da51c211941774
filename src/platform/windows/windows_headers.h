// <windows.h> as the Windows platform layer includes it: without the rarely used parts and
// without the min and max macros, which would break std::min and std::max.
#ifndef QARVEX_PLATFORM_WINDOWS_WINDOWS_HEADERS_H
#define QARVEX_PLATFORM_WINDOWS_WINDOWS_HEADERS_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#endif  // QARVEX_PLATFORM_WINDOWS_WINDOWS_HEADERS_H
