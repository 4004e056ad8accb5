// The token and password cipher: AES-CBC with Base64 text on the outside.
//
// The key text's bytes are the AES key (16, 24 or 32 bytes select AES-128,
// -192 or -256) and its first 16 bytes are also the initialisation vector, so
// the same plain text always gives the same cipher text under the same key;
// stored passwords are compared by their cipher texts and rely on that.
// Padding is PKCS#7 to the 16-byte block. Keys are never logged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace divi::utils {

// Sets AesKey, the process-wide key of AesEncrypt. An empty text selects the
// default key (settings::AesKey()). Called once at start-up.
void InitAes(std::string_view key);

// The current AesKey (empty before InitAes). Never log it.
std::string AesKey();

// Appends n bytes of value n, n = block_size - len % block_size (1..block_size).
// block_size must be 1..255; any other size returns the data unchanged.
std::string PKCS7Padding(std::string_view data, size_t block_size);

// Encrypts under AesKey, or under the default key when use_default_key is set.
// Returns the standard Base64 text of the cipher text.
Result<std::string> AesEncrypt(std::string_view plain, bool use_default_key = false);

// Encrypts under the given key (the page's side of AesDecryptByKey; tests).
Result<std::string> AesEncryptByKey(std::string_view plain, std::string_view key);

// Decrypts a Base64 cipher text under the default key (never AesKey).
Result<std::string> AesDecrypt(std::string_view cipher_text);

// Decrypts a Base64 cipher text under the given key.
Result<std::string> AesDecryptByKey(std::string_view cipher_text, std::string_view key);

// Standard Base64 with "=" padding (RFC 4648 section 4). The decoder skips
// CR and LF, and refuses any other character outside the alphabet, a length
// that is not a whole number of quads, and misplaced padding.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace divi::utils
