// The operating system and processor this program was built for, as the
// user agent and the installer name them ("linux", "x86_64").
#pragma once

namespace nv {

inline constexpr const char* kBuildOs =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "macos";
#elif defined(__linux__)
    "linux";
#elif defined(__FreeBSD__)
    "freebsd";
#elif defined(__OpenBSD__)
    "openbsd";
#elif defined(__NetBSD__)
    "netbsd";
#else
    "unknown";
#endif

inline constexpr const char* kBuildArch =
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    "x86";
#elif defined(__arm__)
    "arm";
#else
    "unknown";
#endif

}  // namespace nv
