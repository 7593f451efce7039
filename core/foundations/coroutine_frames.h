// Included by every file that defines Boost.Asio coroutines: g++ 12 mistakes Asio's
// coroutine frame allocator for a mismatched new/delete once the frames are inlined;
// the pair is Asio's own and matches (AddressSanitizer checks real mismatches at run
// time). The pragma holds for the rest of the including file.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
