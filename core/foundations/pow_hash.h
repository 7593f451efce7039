// The X11 proof-of-work hash, from the shared library "libx11hash.so" exporting
// extern "C" void x11_hash(const unsigned char *input, unsigned char *output)
// (80 bytes in, 32 out). Looked for beside the running program, then through the
// dynamic loader's search path.
#pragma once

#include <string>

#include "core/foundations/bytes.h"
#include "core/foundations/errors.h"

namespace halvoren {

class PowHashUnavailable : public HalvorenError {
 public:
  PowHashUnavailable() : HalvorenError("Can not import x11_hash") {}
};

// Loads the library once (thread-safe); throws PowHashUnavailable when it cannot.
// The program calls this at start and refuses to run without it.
void load_pow_hash();

// Loads from an explicit file instead (tests); false when that fails. Has no effect
// once a library is loaded.
bool load_pow_hash_from(const std::string &path);

// X11 of an 80-byte header (std::invalid_argument for other sizes), 32 bytes.
Bytes PoWHash(const Bytes &header);

}  // namespace halvoren
