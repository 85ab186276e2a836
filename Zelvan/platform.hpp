// The platform layer: facts about the host that the rest of the system asks for by name
// instead of testing the operating system at each call site.
#pragma once

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>

namespace zv::platform {

// sys.platform and the plat-* library directory.
inline constexpr const char kName[] = "linux";

enum class ByteOrder { Little, Big };
inline constexpr ByteOrder kByteOrder =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ByteOrder::Little : ByteOrder::Big;
inline constexpr bool kLittleEndian = kByteOrder == ByteOrder::Little;
// sys.byteorder
inline constexpr const char* kByteOrderName = kLittleEndian ? "little" : "big";

// Longest path the system hands to the C library.
inline constexpr int kMaxPath = PATH_MAX;

// Highest signal number plus one (signal numbers come from <csignal>).
#ifdef _NSIG
inline constexpr int kSignalCount = _NSIG;
#else
inline constexpr int kSignalCount = 65;
#endif

}  // namespace zv::platform
