// The 64-bit CRC of the record table's string pools, and the 32-bit check value of a text
// derived from it.
//
// The CRC is the most-significant-bit-first CRC over polynomial 0x42F0E1EBA9EA3693, started
// with all ones and returned without a final XOR: the bitwise complement of CRC-64/WE. The table
// is computed by the compiler. Both functions are pure, thread-safe and allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The CRC of `length` bytes at `data`; 0xFFFFFFFFFFFFFFFF for no bytes. Cost: one table
// lookup per byte.
[[nodiscard]] uint64_t CalcCRC64(const void* data, size_t length);

// The check value of a text: 0 for the empty text; otherwise the low 32 bits of CalcCRC64 over
// the first n bytes of the text in the system code page (UTF-8), n being the text's length in
// UTF-16 code units. The UTF-8 form is never shorter than that, so all n bytes exist. Unpaired
// surrogates count as U+FFFD, as in every other conversion of the platform. Never fails.
// Cost: a text of ASCII characters only (file names, paths and times mostly are) goes eight
// code units at a time; any other one code point by code point.
[[nodiscard]] uint32_t qivTextHash(std::u16string_view text);
