// Feeding a buffer of any size to a routine that counts its input in a signed or unsigned
// 32-bit int: the buffer goes over in pieces, each below 2**31, never with a count cut to
// 32 bits. A test build sets ZV_FEED_PIECE small, so the piecing is seen without 2 GiB of
// memory.
#pragma once

#include "zv_port.h"

#ifndef ZV_FEED_PIECE
#define ZV_FEED_PIECE (1 << 30)
#endif

namespace zv {

inline constexpr Zv_ssize_t kFeedPiece = ZV_FEED_PIECE;
static_assert(kFeedPiece > 0 && kFeedPiece < (Zv_ssize_t{1} << 31), "a piece must fit a signed 32-bit count");

// Calls feed(pointer, count) over [p, p + n) in order; count is an int of at most kFeedPiece.
template <class Feed>
inline void feed_in_pieces(const unsigned char* p, Zv_ssize_t n, Feed feed) {
    while (n > 0) {
        int count = static_cast<int>(n < kFeedPiece ? n : kFeedPiece);
        feed(p, count);
        p += count;
        n -= count;
    }
}

}  // namespace zv
