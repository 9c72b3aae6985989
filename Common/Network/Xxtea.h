#pragma once
// XXTEA (the corrected Block TEA of Wheeler and Needham): a block cipher over n >= 2 little-endian
// 32-bit words with a 128-bit key of four little-endian words. Client frames are encrypted with it.
//
// Byte scheme of xxteaEncrypt, which its peers must follow:
//   plaintext   L bytes
//   padded      the L bytes, zero bytes up to the next multiple of 4, then L as a 32-bit little-endian
//               word; when that makes only 4 bytes (L = 0), 4 more zero bytes come first, so that the
//               cipher always sees at least two words
//   ciphertext  the padded bytes read as little-endian words, run through the block transform as one
//               block, written back little-endian
// The ciphertext is therefore ((L + 3) & ~3) + 4 bytes long, and 8 for L = 0. xxteaDecrypt undoes it and
// refuses input whose length is not a multiple of 4 or below 8, whose recorded length does not fit, or
// whose padding bytes are not zero (a wrong key or a damaged frame).
//
// The buffers returned come from the tagged allocator; release them with OFREE. Every function may be
// called from any thread.

#include <stddef.h>
#include <stdint.h>

// The block transform in place on n >= 2 words; n below 2 leaves the words unchanged.
void xxteaEncryptBlock(uint32_t* words, size_t n, const uint32_t key[4]);
void xxteaDecryptBlock(uint32_t* words, size_t n, const uint32_t key[4]);

// Encrypts len bytes under the 16-byte key into a new buffer and stores its length in *retlen. Null
// (and *retlen 0) for a null key or retlen, negative len, null data with len > 0, or a length whose
// ciphertext would not fit an int.
void* xxteaEncrypt(const void* data, int len, unsigned char* key, int* retlen);
// Decrypts what xxteaEncrypt made into a new buffer of *retlen bytes (a zero byte is kept after them, not
// counted). Null (and *retlen 0) on the refusals above or on bad arguments.
void* xxteaDecrypt(const void* data, int len, unsigned char* key, int* retlen);
